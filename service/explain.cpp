// "brenvik --explain": one decision looked at, nothing written.
#include "service/explain.h"

#include <unistd.h>

#include "gateway/blocklist.h"
#include "gateway/gateway_state.h"
#include "gateway/relay_session.h"
#include "gateway/smtp_command.h"
#include "gateway/worker.h"
#include "service/service_texts.h"
#include "store/database.h"
#include "store/settings.h"
#include "store/sql.h"

namespace brenvik {
namespace {


// The label carries its own ": ", so the value follows it directly.
std::string Line(std::string_view label, std::string_view value) {
  return std::string(label).append(value).append("\n");
}

// Empty fields print as "none", so no line ends blank.
std::string OrNone(const std::string& text) { return text.empty() ? std::string(kExplainNone) : text; }

// An empty row_key means there is no greylist row, and the whole row prints as none. Otherwise the
// key and its fields share one line, each labelled with its column name, with SenderBadMail as 1
// or 0.
std::string RowText(const SenderReasons& r) {
  if (r.row_key.empty()) return std::string(kExplainNone);
  return r.row_key + ", WieOft " + std::to_string(r.attempts) + ", FirstMail " + OrNone(r.first_mail) +
         ", SecondMail " + OrNone(r.second_mail) + ", LastEdit " + OrNone(r.last_edit) + ", SenderBadMail " +
         (r.bad_mail ? "1" : "0");
}

std::string_view BlocklistText(SenderReasons::Blocklist answer) {
  switch (answer) {
    case SenderReasons::Blocklist::Listed: return kExplainListed;
    case SenderReasons::Blocklist::NotListed: return kExplainNotListed;
    case SenderReasons::Blocklist::NotAsked: return kExplainNotAsked;
  }
  // Reached only for a value outside the three enumerators, which prints as not asked.
  return kExplainNotAsked;
}

// The database as the worker opens it; false (with the reason printed) when
// it cannot be, or when the file engine's file is missing (opening would
// create it).
bool OpenForExplain(const GatewaySettings& s, std::FILE* err) {
  // A plain concatenation, so the path is right only when WorkDir ends with a separator.
  const std::string file = s.WorkDir + std::string(kGatewayDatabaseFile);
  // Only the file engine has a file to check; with a server the name is handed on as it stands.
  // This check comes before SQL_Initialize, so this failure leaves nothing to shut down.
  if (s.DatabaseServer.empty() && access(file.c_str(), F_OK) != 0) {
    std::fprintf(err, "%s%s\n", std::string(kExplainNoDatabaseFile).c_str(), file.c_str());
    return false;
  }
  // The same initialisation call RunService makes before its worker starts.
  SQL_Initialize(2, 2, 150, 3, 3, 0, 0, 0);
  SetSqlStatementTimeout(s.DatabaseTimeout);
  if (OpenDatabase(s.WorkDir, kGatewayDatabaseFile, s.DatabaseServer)) return true;
  std::fprintf(err, "%s%s\n", std::string(kExplainNoDatabase).c_str(), SQL_ErrorText().c_str());
  return false;
}

}  // namespace

std::string ExplainMailLine(const std::string& sender) {
  // Both brackets must be present to count as bracketed. "a@b" gives "MAIL FROM:<a@b>", "<>" stays
  // the null path, an empty sender also becomes "<>", and "<a@b" becomes "<<a@b>".
  const bool bracketed = sender.size() >= 2 && sender.front() == '<' && sender.back() == '>';
  return "MAIL FROM:" + (bracketed ? sender : "<" + sender + ">");
}

std::string ExplainText(const std::string& sender, const std::string& client, const GreylistPolicy& policy,
                        const SenderVerdict& verdict, const SenderReasons& reasons) {
  std::string text = Line(kExplainSender, sender);
  // A missing client prints "(none given)" instead of "none", unlike the other empty fields.
  text += Line(kExplainClient, client.empty() ? kExplainNoClient : client);
  text += Line(kExplainKey, OrNone(verdict.key));
  text += Line(kExplainWhitelist, OrNone(reasons.whitelist));
  text += Line(kExplainRow, RowText(reasons));
  // This line appears only when a minimum retry delay is configured, so the number of lines
  // varies.
  if (policy.min_retry_delay > 0) text += Line(kExplainDelay, std::to_string(reasons.delay_left) + " s");
  text += Line(kExplainBlocklist, BlocklistText(reasons.blocklist));
  text += Line(kExplainDecision, std::string(DecisionName(verdict.decision)) + " (" + verdict.reason + ")");
  return text;
}

int RunExplain(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err) {
  // Wrong argument counts print the usage and exit with 2 before settings or the database are
  // touched.
  if (arguments.empty() || arguments.size() > 2) {
    std::fputs(std::string(kExplainUsage).c_str(), err);
    return 2;
  }
  const std::string& sender = arguments[0];
  const std::string client = arguments.size() > 1 ? arguments[1] : std::string();
  const GatewaySettings s = LoadGatewaySettings();
  // The database is opened before the relay list is loaded; on failure nothing else runs and the
  // status is 1.
  if (!OpenForExplain(s, err)) return 1;
  LoadGatewayList(GatewayList::Relays, RelayAddresses);
  // RelayRanges is rebuilt from RelayAddresses. Entries that are neither an address nor a range
  // are dropped without a message, so they never match.
  RelayRanges.clear();
  for (const std::string& entry : RelayAddresses)
    if (const auto range = ParseIpRange(entry)) RelayRanges.push_back(*range);
  // The DNS server is set only when blocklist checks are on, matching check_blocklist below.
  if (s.CheckBadMailAdr != 0) SetBlocklistDnsServer(s.BlocklistDnsServer);
  const std::string line = ExplainMailLine(sender);
  // The sender is judged as the text of a MAIL command line, not as a bare address.
  const SmtpCommand command = ParseCommand(line);
  const GreylistPolicy policy{.check_blocklist = s.CheckBadMailAdr != 0,
                              .sender_streams = s.NormalizeSender != 0,
                              .min_retry_delay = s.MinRetryDelay};
  std::string text;
  // Order matters: a relay-listed client is reported first, without any syntax check of the
  // sender. The relay test needs a client address.
  if (!client.empty() && IsRelayAllowed(client, s.RecvHost)) {
    text = Line(kExplainSender, sender) + Line(kExplainClient, client) + Line(kExplainDecision, kExplainRelayAllowed);
  } else if (command.path.form != MailPath::Form::Mailbox && command.path.form != MailPath::Form::Null) {
    text = Line(kExplainSender, sender) + Line(kExplainDecision, kExplainBadSyntax);
  } else {
    SenderReasons reasons;
    // The verdict is taken at the local time now; reasons is filled in as it is reached.
    const SenderVerdict verdict = ExplainSender(command, client, policy, ReadLocalClock(), reasons);
    text = ExplainText(sender, client, policy, verdict, reasons);
  }
  // The exit status is 0 whatever the decision; only the printed text differs.
  std::fputs(text.c_str(), out);
  // Closing comes before shutting down the SQL layer.
  SQL_CloseDB();
  SQL_Shutdown();
  return 0;
}

}  // namespace brenvik
