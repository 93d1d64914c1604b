#pragma once
// Greylisting decision on the Liste table.
//
// The key is the sender alone: the reverse-path as written, ASCII letters
// upper-cased, nothing else changed (with sender streams on, its stream key). Not the classic triple of client
// address, sender and recipient: the decision falls at MAIL, before any
// recipient is known, and a sending farm retries from another address of
// its pool, which a key with the address would defer again at each one.
// Only ASCII folds, as both engines fold it alike; Unicode case rules or an
// A-label form of the domain would merge senders the stored rows keep
// apart. The null reverse path "<>" is keyed by the client address
// ("<>@[ip]"), since one bounce that passed would otherwise open the door
// for every host's bounces. A line without a readable path (refused before
// any decision, but named in a relay-allowed client's session line) keys
// as the older textual form (see SenderKey).
#include <string>
#include <string_view>

#include "gateway/smtp_command.h"
#include "store/local_time.h"

namespace brenvik {

// The greylist key (and log-table e-mail) of a MAIL command: the upper-case
// path between the brackets when the command parser read one, for "<>"
// "<>@[" + client_ip + "]" (an IPv6 client by its /64, "<>@[2001:db8:1:2::/64]":
// a retry may come from another address of it); for any other line AsciiUpper of the whole line
// with every "MAIL FROM:", "<" and ">" removed and blanks trimmed at both
// ends. Only ASCII letters change: keys that differ in any other byte are
// different senders.
// With `streams` a mailbox's key is its StreamKey (see sender_stream.h).
std::string SenderKey(const SmtpCommand& mail, std::string_view client_ip, bool streams = false);

// The registry values the decision follows.
struct GreylistPolicy {
  bool check_blocklist = false;  // CheckBadMailAdr non-zero
  bool sender_streams = false;   // NormalizeSender non-zero: keys are stream keys
  int min_retry_delay = 0;       // MinRetryDelay: seconds a retry must wait after the first attempt
};

// How the greylist decided on a sender (names as the session log gives them).
enum class SenderDecision {
  NoSender,       // no key: deferred, nothing stored
  Whitelisted,    // accepted at once, nothing stored
  Greylisted,     // first attempt: stored, deferred
  PassedOnRetry,  // a later attempt: counted, accepted
  Blocklisted,    // a retry from a listed client: deferred again
  TooSoon,        // a retry before MinRetryDelay: deferred, not counted
};
bool Accepts(SenderDecision decision);
std::string_view DecisionName(SenderDecision decision);

// A decision with the key it was taken on, which the session line and the
// log rows give as they are.
struct SenderVerdict {
  SenderDecision decision = SenderDecision::NoSender;
  std::string key;     // SenderKey of the command; "" with NoSender
  std::string reason;  // why, in a few words (greylist_texts.h)
};

// What a check found, beside its verdict ("brenvik --explain").
struct SenderReasons {
  enum class Blocklist { NotAsked, Listed, NotListed };
  std::string whitelist;      // the whitelist entry that matched; "" none
  std::string row_key;        // Email of the Liste row found; "" none
  int attempts = 0;           // its WieOft
  std::string first_mail;     // its FirstMail as stored; "" null
  std::string second_mail;    // its SecondMail as stored; "" null
  std::string last_edit;      // its LastEdit as stored; "" null
  bool bad_mail = false;      // its SenderBadMail is 1
  int delay_left = 0;         // seconds before a retry counts; 0 none
  Blocklist blocklist = Blocklist::NotAsked;  // the client's blocklist answer
  bool key_busy = false;      // another check held the key past the deadline
};

// The greylist's decision on one MAIL command; Accepts(decision) lets it
// through, anything else is answered "451 Try later...". Only a mailbox
// without source route is looked up in the whitelist, always as sent.
// Simultaneous first attempts of one key are serialised. The rows get
// `fixed_now` as their time when given, else the clock's when they are
// written. With sender streams a row stored under the exact address (before
// streams were switched on) still counts as that sender's row.
SenderVerdict DecideSender(const SmtpCommand& mail, std::string_view client_ip, const GreylistPolicy& policy,
                           const LocalTime* fixed_now = nullptr);
// The decision DecideSender would take at `now`, with what it rests on,
// writing nothing (the blocklist is asked as the check would ask it).
SenderVerdict ExplainSender(const SmtpCommand& mail, std::string_view client_ip, const GreylistPolicy& policy,
                            const LocalTime& now, SenderReasons& reasons);
// The same with only the blocklist switch (CheckBadMailAdr) set.
SenderVerdict DecideSender(const SmtpCommand& mail, std::string_view client_ip, bool check_blocklist,
                           const LocalTime* fixed_now = nullptr);

}  // namespace brenvik
