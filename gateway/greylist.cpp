// Greylisting on the Liste table: the first attempt of an unknown sender key
// is deferred, a retry lifts the deferral unless the client is blocklisted,
// whitelisted sender domains pass at once.
#include "gateway/greylist.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>

#include "gateway/blocklist.h"
#include "gateway/domain_name.h"
#include "gateway/greylist_texts.h"
#include "gateway/sender_stream.h"
#include "gateway/smtp_command.h"
#include "net/ip_address.h"
#include "store/ascii_case.h"
#include "store/sql.h"
#include "store/sql_quote.h"

namespace brenvik {
namespace {

// Statement pieces; with quote-free values the joined texts read exactly
// "SELECT * FROM Liste WHERE Email = '<domain>';" and so on.
constexpr std::string_view kSelectWhitelist = "SELECT * FROM Liste WHERE Email = ";
constexpr std::string_view kSelectKey = "SELECT * FROM LISTE WHERE Email = ";
constexpr std::string_view kInsertFirst =
    "INSERT INTO Liste (Email, WieOft, IpAdresse, LastEdit, FirstMail) SELECT ";
constexpr std::string_view kUpdateCount = "UPDATE Liste SET WieOft = ";
constexpr std::string_view kUpdateBadMail = "UPDATE Liste SET SenderBadMail = 1, LastEdit = ";
constexpr std::string_view kLastEditPart = ", LastEdit = ";
constexpr std::string_view kSecondMailPart = ", SecondMail = ";
constexpr std::string_view kWherePart = " WHERE Email = ";
constexpr std::string_view kEnd = ";";

constexpr std::string_view kMailFrom = "MAIL FROM:";
// The null reverse path is greylisted by the client address: "<>@[" + IP + "]".
constexpr std::string_view kNullSenderKey = "<>@[";
// "@" + domain of at most this many characters is never looked up in the
// whitelist.
constexpr std::size_t kMaxUncheckedDomainLength = 4;

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (std::string_view part : parts) text += part;
  return text;
}

void EraseAll(std::string& text, std::string_view what) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at))
    text.erase(at, what.size());
}

std::string TrimBlanks(std::string_view text) {
  std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(' ');
  return std::string(text.substr(first, last - first + 1));
}

// Keys whose check is running; a second attempt of the same key waits, so
// that a lookup and the insert that follows it are one step per key. Other
// keys never wait, not even behind a slow blocklist lookup.
class KeysInProgress {
 public:
  class Hold {
   public:
    // Waits at most `patience` for the key; held() says whether it got it.
    Hold(KeysInProgress& table, std::string key, std::chrono::steady_clock::duration patience)
        : table_(table), key_(std::move(key)) {
      std::unique_lock lock(table_.mutex_);
      held_ = table_.released_.wait_for(lock, patience, [&] { return !table_.keys_.contains(key_); });
      if (held_) table_.keys_.insert(key_);
    }
    ~Hold() {
      if (!held_) return;
      {
        std::lock_guard lock(table_.mutex_);
        table_.keys_.erase(key_);
      }
      table_.released_.notify_all();
    }
    bool held() const { return held_; }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    KeysInProgress& table_;
    std::string key_;
    bool held_ = false;
  };

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::set<std::string> keys_;  // at most one entry per running check
};

KeysInProgress& InProgress() {
  static KeysInProgress* table = new KeysInProgress;  // outlives detached sessions
  return *table;
}

bool WhitelistHolds(const std::string& entry) {
  SQL_Stmt(3, Join({kSelectWhitelist, SqlQuote(entry), kEnd}));
  SQL_Fetch(0);
  return SQL_Eod() == 0;
}

// The reverse-path of a MAIL command; Invalid for any other line.
const MailPath& ReversePath(const SmtpCommand& mail) {
  static const MailPath kNoPath;
  return mail.verb == "MAIL" ? mail.path : kNoPath;
}

// The whitelist entry that holds for the path; "" none. Only a mailbox with
// one "@" outside quotes (no source route) is looked up: "@" + its domain,
// in A-label and in U-label form, since the administrator may have typed
// either; a domain that does not convert is never whitelisted.
std::string WhitelistEntry(const MailPath& path) {
  if (path.form != MailPath::Form::Mailbox || !path.route.empty()) return {};
  const auto key = DomainKey(path.domain);
  if (!key) return {};
  const std::string domain = "@" + *key;
  if (domain.size() <= kMaxUncheckedDomainLength) return {};
  if (WhitelistHolds(domain)) return domain;
  const std::string unicode = "@" + DomainUnicodeForm(*key);
  return unicode != domain && WhitelistHolds(unicode) ? unicode : std::string();
}

void InsertFirstAttempt(const std::string& key, std::string_view ip, const std::string& now) {
  std::string quoted_now = SqlQuote(now);
  SQL_Stmt(3, Join({kInsertFirst, SqlQuote(key), ", 1, ", SqlQuote(ip), ",", quoted_now, ",",
                    quoted_now, kEnd}));
}

void UpdateCount(const std::string& key, int count, const std::string& now, bool second_mail) {
  std::string quoted_now = SqlQuote(now);
  std::string statement = Join({kUpdateCount, " ", std::to_string(count), kLastEditPart, quoted_now});
  if (second_mail) statement += Join({kSecondMailPart, quoted_now});
  statement += Join({kWherePart, SqlQuote(key), kEnd});
  SQL_Stmt(3, statement);
}

void MarkBadMail(const std::string& key, const std::string& now) {
  SQL_Stmt(3, Join({kUpdateBadMail, SqlQuote(now), kWherePart, SqlQuote(key), kEnd}));
}

// Seconds since the epoch of a local time; nullopt for none.
std::optional<std::time_t> SecondsOf(const LocalTime& t) {
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  tm.tm_isdst = -1;  // local time as the clock showed it, summer or winter
  const std::time_t seconds = std::mktime(&tm);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return seconds;
}

// Seconds left before a retry counts: the selected row's first attempt
// ("YYYY-MM-DD HH:MM:SS", as both engines give a stored time) plus `delay`
// minus `now`; 0 when that has passed or the row holds no such time.
int DelayLeft(int delay, const LocalTime& now) {
  if (delay <= 0) return 0;
  const std::string text = SQL_ResColText(SQL_ResColNumber("FirstMail"));
  LocalTime first;
  char end = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &first.year, &first.month, &first.day, &first.hour,
                  &first.minute, &first.second, &end) != 6)
    return 0;
  const auto then = SecondsOf(first);
  const auto at = SecondsOf(now);
  if (!then || !at || *at - *then >= delay) return 0;
  return static_cast<int>(delay - (*at - *then));
}

// The selected row's columns that only an explanation shows.
void ReadRowTimes(SenderReasons& reasons) {
  reasons.first_mail = SQL_ResColText(SQL_ResColNumber("FirstMail"));
  reasons.second_mail = SQL_ResColText(SQL_ResColNumber("SecondMail"));
  reasons.last_edit = SQL_ResColText(SQL_ResColNumber("LastEdit"));
  reasons.bad_mail = SQL_ResColSInt(SQL_ResColNumber("SenderBadMail")) == 1;
}

// One check's inputs: whether it records the attempt, and what it found.
struct Check {
  const GreylistPolicy& policy;
  const LocalTime* fixed_now;  // the time of all its writes; null: the clock's after the lookup
  bool write = true;           // false: only look ("--explain")
  SenderReasons& reasons;      // filled as far as the check went
};

// Selects the row of `key`; true when there is one, its columns then readable.
bool SelectRow(const std::string& key) {
  SQL_Stmt(3, Join({kSelectKey, SqlQuote(key), kEnd}));
  SQL_Fetch(0);
  return SQL_Eod() == 0;
}

// Looks the key's row up (else the row of `exact_key`, the address as sent,
// stored before sender streams); true when there is one, selected.
bool FindRow(const std::string& key, const std::string& exact_key, SenderReasons& reasons) {
  if (SelectRow(key)) {
    reasons.row_key = key;
  } else if (exact_key != key && SelectRow(exact_key)) {
    reasons.row_key = exact_key;
  } else {
    return false;
  }
  reasons.attempts = SQL_ResColSInt(SQL_ResColNumber("WieOft"));
  return true;
}

// Records this attempt on the key's row (see FindRow): stores a first one
// under `key`, counts a retry, marks the retry of a listed client; only
// looks when check.write is false. The caller holds the key.
SenderDecision RecordAttempt(const std::string& key, const std::string& exact_key, std::string_view client_ip,
                             Check& check) {
  SenderReasons& r = check.reasons;
  const bool found = FindRow(key, exact_key, r);
  const LocalTime when = check.fixed_now ? *check.fixed_now : ReadLocalClock();
  const std::string now = DayFirstText(when);
  if (!found) {
    if (check.write) InsertFirstAttempt(key, client_ip, now);
    return SenderDecision::Greylisted;
  }
  if (!check.write) ReadRowTimes(r);
  if (r.attempts > 1) {
    if (check.write) UpdateCount(r.row_key, r.attempts + 1, now, false);
    return SenderDecision::PassedOnRetry;
  }
  r.delay_left = DelayLeft(check.policy.min_retry_delay, when);
  if (r.delay_left > 0) return SenderDecision::TooSoon;
  const bool listed = CheckBlocklist(client_ip, check.policy.check_blocklist);
  if (check.policy.check_blocklist)
    r.blocklist = listed ? SenderReasons::Blocklist::Listed : SenderReasons::Blocklist::NotListed;
  if (listed) {
    if (check.write) MarkBadMail(r.row_key, now);
    return SenderDecision::Blocklisted;
  }
  if (check.write) UpdateCount(r.row_key, r.attempts + 1, now, true);
  return SenderDecision::PassedOnRetry;
}

// The reason text of a decision on what the check found.
std::string ReasonText(SenderDecision decision, const SenderReasons& r, const std::string& key) {
  namespace t = greylist_text;
  std::string text;
  switch (decision) {
    case SenderDecision::NoSender: return std::string(t::kNoSender);
    case SenderDecision::Whitelisted: return std::string(t::kWhitelist) + r.whitelist;
    case SenderDecision::Greylisted:
      return std::string(r.key_busy ? t::kKeyBusy : t::kFirstAttempt);
    case SenderDecision::PassedOnRetry:
      text = r.attempts > 1 ? std::string(t::kPassedBefore) + std::to_string(r.attempts) : std::string(t::kRetry);
      break;
    case SenderDecision::TooSoon:
      text = std::string(t::kTooSoonBefore) + std::to_string(r.delay_left) + std::string(t::kTooSoonAfter);
      break;
    case SenderDecision::Blocklisted: text = std::string(t::kListed); break;
  }
  if (!r.row_key.empty() && r.row_key != key) text += t::kExactRow;
  return text;
}

// The decision on a non-empty key: the whitelist, else the key's row.
SenderDecision DecideKey(const SmtpCommand& mail, std::string_view client_ip, const std::string& key,
                         Check& check) {
  check.reasons.whitelist = WhitelistEntry(ReversePath(mail));
  if (!check.reasons.whitelist.empty()) return SenderDecision::Whitelisted;
  // A key held by a check that waits on a silent server is waited for as
  // long as the database itself would be; then the sender is deferred.
  const auto start = std::chrono::steady_clock::now();
  KeysInProgress::Hold hold(InProgress(), key, SqlSharedDeadline::Left());
  SqlSharedDeadline::Spend(std::chrono::steady_clock::now() - start);
  check.reasons.key_busy = !hold.held();
  if (!hold.held()) return SenderDecision::Greylisted;
  // With streams the row of the address as sent (stored before) also counts.
  const std::string exact_key = check.policy.sender_streams ? SenderKey(mail, client_ip) : key;
  return RecordAttempt(key, exact_key, client_ip, check);
}

// DecideSender and ExplainSender: the same steps, writing or only looking.
SenderVerdict Decide(const SmtpCommand& mail, std::string_view client_ip, Check& check) {
  SenderVerdict verdict{SenderDecision::NoSender, SenderKey(mail, client_ip, check.policy.sender_streams), {}};
  if (!verdict.key.empty()) verdict.decision = DecideKey(mail, client_ip, verdict.key, check);
  verdict.reason = ReasonText(verdict.decision, check.reasons, verdict.key);
  return verdict;
}

// The key of a line without a readable reverse-path, as it has always been
// stored: upper case, markers removed, blanks trimmed.
std::string KeyOfUnreadLine(std::string_view line) {
  std::string text = AsciiUpper(line);
  EraseAll(text, kMailFrom);
  EraseAll(text, "<");
  EraseAll(text, ">");
  return TrimBlanks(text);
}

}  // namespace

std::string SenderKey(const SmtpCommand& mail, std::string_view client_ip, bool streams) {
  const MailPath& path = ReversePath(mail);
  switch (path.form) {
    case MailPath::Form::Null: return std::string(kNullSenderKey).append(ClientNetwork(client_ip)).append("]");
    case MailPath::Form::Mailbox: return streams ? StreamKey(AsciiUpper(path.text)) : AsciiUpper(path.text);
    default: return KeyOfUnreadLine(mail.line);
  }
}

bool Accepts(SenderDecision decision) {
  return decision == SenderDecision::Whitelisted || decision == SenderDecision::PassedOnRetry;
}

std::string_view DecisionName(SenderDecision decision) {
  switch (decision) {
    case SenderDecision::NoSender: return "no-sender";
    case SenderDecision::Whitelisted: return "whitelisted";
    case SenderDecision::Greylisted: return "greylisted";
    case SenderDecision::PassedOnRetry: return "passed-on-retry";
    case SenderDecision::Blocklisted: return "blocklisted";
    case SenderDecision::TooSoon: return "retried-too-soon";
  }
  return "";
}

SenderVerdict DecideSender(const SmtpCommand& mail, std::string_view client_ip, bool check_blocklist,
                           const LocalTime* fixed_now) {
  return DecideSender(mail, client_ip, GreylistPolicy{.check_blocklist = check_blocklist}, fixed_now);
}

SenderVerdict DecideSender(const SmtpCommand& mail, std::string_view client_ip, const GreylistPolicy& policy,
                           const LocalTime* fixed_now) {
  SenderReasons reasons;
  Check check{policy, fixed_now, true, reasons};
  return Decide(mail, client_ip, check);
}

SenderVerdict ExplainSender(const SmtpCommand& mail, std::string_view client_ip, const GreylistPolicy& policy,
                            const LocalTime& now, SenderReasons& reasons) {
  Check check{policy, &now, false, reasons};
  return Decide(mail, client_ip, check);
}

}  // namespace brenvik
