/*
 * Runs one relayed SMTP connection from start to end. RelaySession builds an SmtpRelay whose Run
 * sets the session deadline, finds the client's address and relay right, opens the transcript and
 * connects the backend, then alternates between the command handler and the data phase until the
 * state is Ended. Each ...OrAbort step closes both sides and sets Ended when it fails, so callers
 * only check its result. The destructor then writes the summary and closes the transcript,
 * whatever path ended the session.
 */
#include "gateway/relay_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <string>

#include "gateway/gateway_state.h"
#include "gateway/relay_session_internal.h"
#include "gateway/relay_session_texts.h"
#include "log/event_log.h"

namespace brenvik {

// Exact text equality with the receive address or an entry of RelayAddresses; nothing here matches
// by prefix or range.
bool IsRelayAllowed(const std::string& client_ip, const std::string& recv_host) {
  return client_ip == recv_host ||
         std::find(RelayAddresses.begin(), RelayAddresses.end(), client_ip) != RelayAddresses.end();
}

// Only an IPv4 peer is turned into text; a getpeername failure logs errno, any other family logs
// EAFNOSUPPORT, and both return "".
std::string GetPeerAddress(int socket) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
    EventLogError(std::string(relay_text::kPeerNameFailed) + std::to_string(errno));
    return {};
  }
  char text[INET_ADDRSTRLEN] = {};
  if (peer.sin_family != AF_INET || inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) == nullptr) {
    EventLogError(std::string(relay_text::kPeerNameFailed) + std::to_string(EAFNOSUPPORT));
    return {};
  }
  return text;
}

void RelaySession(Connection client, const GatewaySettings& settings, const SessionTiming& timing,
                  const TlsServerContext* tls) {
  try {
    SmtpRelay session(std::move(client), settings, timing, tls);
    session.Run();
  } catch (...) {
    // Exhaustion only; the session's destructor has closed what it opened.
  }
}

SmtpRelay::SmtpRelay(Connection client, const GatewaySettings& settings, const SessionTiming& timing,
                     const TlsServerContext* tls)
    : client_(std::move(client)), settings_(settings), timing_(timing), tls_(tls), logging_(settings.Logging == 1) {}

// Closing comes first so before_client_close has run and summary_.end is final before the session
// line is written.
SmtpRelay::~SmtpRelay() {
  CloseBoth();
  WriteSessionLog(summary_);
  if (logging_) CloseConnectionLog(log_);
}

void SmtpRelay::Run() {
  session_deadline_ = Connection::Clock::now() + std::chrono::milliseconds(timing_.session_limit_ms);
  client_.SetDeadline(session_deadline_);
  client_ip_ = GetPeerAddress(client_.Socket());
  summary_.client = client_ip_;
  relay_allowed_ = IsRelayAllowed(client_ip_, settings_.RecvHost);
  if (logging_) log_ = OpenConnectionLog(settings_.WorkDir);
  // An unreachable or silent backend ends the session before any client line is read; the client
  // has already had the refusal.
  if (!ConnectBackend()) return;
  while (state_ != SessionState::Ended) {
    if (state_ == SessionState::Data) {
      DataPhase();
    } else {
      HandleCommand();
    }
  }
}

// Connects, takes in the greeting and hands it to the client.
bool SmtpRelay::ConnectBackend() {
  // Only the client is closed here, as the backend never opened; the greeting failure below closes
  // both.
  if (!OpenConnection(settings_.SendHost, settings_.SendPort, timing_.backend_timeout_ms, backend_)) {
    RefuseClient(backend_.FailureText());
    summary_.end = std::string(relay_text::kEndBackend).append(backend_.FailureText());
    CloseConnection(client_);
    Log(relay_text::kBackendOpenFailed);
    return false;
  }
  SmtpReply greeting;
  std::string_view failure;
  if (!ReceiveBackendReply(greeting, failure)) {
    RefuseClient(failure);
    summary_.end = std::string(relay_text::kEndBackend).append(failure);
    CloseBoth();
    Log(relay_text::kBackendGreetingFailed);
    return false;
  }
  return SendReplyOrAbort(greeting);
}

void SmtpRelay::RefuseClient(std::string_view failure) {
  std::string text(relay_text::kBackendFailure);
  text.append(failure).append(relay_text::kLineEnd);
  SendText(client_, text);  // the session ends either way
}

// A backend that closes instead of answering fails like a broken connection.
bool SmtpRelay::ReceiveBackendReply(SmtpReply& reply, std::string_view& failure) {
  if (!ReadSmtpReply(backend_, reply)) {
    failure = backend_.FailureText();
    return false;
  }
  // An empty reply counts as a failure only when the backend has also closed, so it is never
  // relayed as a real answer.
  if ((reply.lines.empty() || reply.FinalLine().empty()) && PeerClosed(backend_)) {
    failure = DescribeFailure(NetFailure::IoError);
    return false;
  }
  return true;
}

bool SmtpRelay::ReceiveReplyOrAbort(SmtpReply& reply) {
  std::string_view failure;
  if (ReceiveBackendReply(reply, failure)) return true;
  Abort(failure);
  return false;
}

bool SmtpRelay::SendReplyOrAbort(const SmtpReply& reply) {
  std::string text;
  for (const std::string& line : reply.lines) text.append(line).append(relay_text::kLineEnd);
  return SendToClientOrAbort(text);
}

bool SmtpRelay::SendToBackendOrAbort(std::string_view text) {
  if (SendText(backend_, text)) return true;
  Abort(backend_.FailureText());
  return false;
}

bool SmtpRelay::SendToClientOrAbort(std::string_view text) {
  if (SendText(client_, text)) return true;
  Abort(client_.FailureText());
  return false;
}

void SmtpRelay::Abort(std::string_view failure) {
  std::string entry(relay_text::kAbort);
  entry.append(failure);
  // The summary gets the bare failure, the transcript the same text after kAbort; Ended stops the
  // Run loop.
  summary_.end = failure;
  CloseBoth();
  Log(entry);
  state_ = SessionState::Ended;
}

void SmtpRelay::AbortClientRead() {
  // Only time-outs are told apart. In the data phase a deadline is reported as too slow data when
  // data_deadline_ fell before the session deadline: data due 300 s after the start of a 7200 s
  // session gives kEndDataRate, otherwise kEndSessionLimit.
  if (client_.Failure() != NetFailure::Timeout) return Abort(client_.FailureText());
  switch (client_.LastWaitLimit()) {
    case WaitLimit::Idle: return Abort(client_.FailureText());
    case WaitLimit::LineDeadline: return EndAtDeadline(relay_text::kEndLineDeadline);
    case WaitLimit::Deadline:
      return EndAtDeadline(state_ == SessionState::Data && data_deadline_ < session_deadline_
                               ? relay_text::kEndDataRate
                               : relay_text::kEndSessionLimit);
  }
}

// The client may still read: it is told why before the close. The backend
// gets no end of data, so a message cut short is never delivered.
void SmtpRelay::EndAtDeadline(std::string_view why) {
  client_.SetTimeoutMs(0);
  // The send result is ignored: the session ends whether or not the client reads it.
  SendText(client_, std::string(relay_text::kDeadlineReply).append(relay_text::kLineEnd));
  Log(relay_text::kDeadlineReply);
  summary_.end = why;
  CloseBoth();
  Log(std::string(relay_text::kAbort).append(why));
  state_ = SessionState::Ended;
}

void SmtpRelay::CloseBoth() {
  // The callback runs only while client_.IsOpen() reports the client open, just before its close.
  if (client_.IsOpen() && timing_.before_client_close) timing_.before_client_close();
  CloseConnection(client_);
  CloseConnection(backend_);
}

void SmtpRelay::Log(std::string_view text) {
  if (logging_) WriteConnectionLog(log_, text);
}

void SmtpRelay::LogRow(std::string_view key, std::string_view decision) {
  if (settings_.LogDB != 1) return;
  InsertLogRow(key, decision, client_ip_);
}

}  // namespace brenvik
