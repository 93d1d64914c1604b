// Greylisting against a real spam.mdb in a temporary folder (rows read back
// straight from the file), and blocklist decisions with an injected
// resolver: no test touches the DNS.
#include "gateway/greylist.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "gateway/blocklist.h"
#include "store/database.h"
#include "store/sql.h"
#include "tests/support/scratch.h"

namespace brenvik {
namespace {

using Lines = std::vector<std::string>;

// Each line's key as sent, and with sender streams on (null: the same key).
TEST(SenderKey, KeysOfMailLines) {
  struct Case {
    std::string line;
    std::string key;
    const char* stream = nullptr;
  };
  const std::vector<Case> cases = {
      {"MAIL FROM:<john@example.org> SIZE=123456 BODY=8BITMIME", "JOHN@EXAMPLE.ORG"},
      {"MAIL FROM:<> SIZE=100", "<>@[192.0.2.9]"},
      {"MAIL FROM: <  john@example.org  >", "JOHN@EXAMPLE.ORG"},
      // Only ASCII letters change: ü and Ü (UTF-8), ä and å stay apart.
      {"mail from:<m\x81ller@Example.De>", "M\x81LLER@EXAMPLE.DE"},
      {"MAIL FROM:<m\xC3\xBCller@x.de>", "M\xC3\xBCLLER@X.DE"},
      {"MAIL FROM:<M\xC3\x9CLLER@x.de>", "M\xC3\x9CLLER@X.DE"},
      {"MAIL FROM:<b\xC3\xA5""cker@x.de>", "B\xC3\xA5""CKER@X.DE"},
      // Without a bracketed path: upper case, markers removed, blanks trimmed.
      {"   mail from:   john@example.org   ", "JOHN@EXAMPLE.ORG"},
      {"MAIL FROM: john@example.org SIZE=10", "JOHN@EXAMPLE.ORG SIZE=10"},
      {"XMAIL FROM:MAIL FROM:a@example.org", "XA@EXAMPLE.ORG"},
      {"MAIL FROM:>john@example.org<", "JOHN@EXAMPLE.ORG"},
      {"MAIL FROM:<user2024@mail.example.org> SIZE=10", "USER2024@MAIL.EXAMPLE.ORG", "USER#@MAIL.EXAMPLE.ORG"},
      {"MAIL FROM: user2024@example.org", "USER2024@EXAMPLE.ORG"},
      {"", ""},
      // Quotes stay; a ">" inside a quoted local part does not end the path.
      {"MAIL FROM:<o'brien@example.org>", "O'BRIEN@EXAMPLE.ORG"},
      {"MAIL FROM:<\"a>b\"@example.org> SIZE=5", "\"A>B\"@EXAMPLE.ORG"},
      {"MAIL FROM:<@relay.example:j@example.org>", "@RELAY.EXAMPLE:J@EXAMPLE.ORG"},
      // Only MAIL has a reverse-path: any other line keys as text.
      {"RCPT TO:<j@example.org>", "RCPT TO:J@EXAMPLE.ORG"},
      // Envelope senders as bulk senders, forwarders and lists write them.
      // BATV: the tag goes.
      {"MAIL FROM:<prvs=0123456789=news@shop.example>", "PRVS=0123456789=NEWS@SHOP.EXAMPLE", "NEWS@SHOP.EXAMPLE"},
      {"MAIL FROM:<prvs=1234a5b6c7=Info@Bank.example> SIZE=1000", "PRVS=1234A5B6C7=INFO@BANK.EXAMPLE",
       "INFO@BANK.EXAMPLE"},
      {"MAIL FROM:<PRVS=9876543210=Sales@Shop.Example>", "PRVS=9876543210=SALES@SHOP.EXAMPLE", "SALES@SHOP.EXAMPLE"},
      {"MAIL FROM:<msprvs1=19283Abcd123=bounces-1234@mail.outlook.example>",
       "MSPRVS1=19283ABCD123=BOUNCES-1234@MAIL.OUTLOOK.EXAMPLE", "BOUNCES-#@MAIL.OUTLOOK.EXAMPLE"},
      {"MAIL FROM:<btv1==0f3a9c2d1e4==alerts@monitor.example>", "BTV1==0F3A9C2D1E4==ALERTS@MONITOR.EXAMPLE",
       "ALERTS@MONITOR.EXAMPLE"},
      // Incomplete tags are no tags; only the digit runs fold.
      {"MAIL FROM:<prvs=abc@x.example>", "PRVS=ABC@X.EXAMPLE", "PRVS=ABC@X.EXAMPLE"},
      {"MAIL FROM:<btv1=x@a.example>", "BTV1=X@A.EXAMPLE", "BTV#=X@A.EXAMPLE"},
      // SRS0 and SRS1: the original sender (and its own BATV tag) comes back.
      {"MAIL FROM:<SRS0=HHH=TT=orig.example=user@forwarder.example>",
       "SRS0=HHH=TT=ORIG.EXAMPLE=USER@FORWARDER.EXAMPLE", "USER@ORIG.EXAMPLE"},
      {"MAIL FROM:<SRS0=a1b2=5X=example.com=john.doe@fwd.example.net>",
       "SRS0=A1B2=5X=EXAMPLE.COM=JOHN.DOE@FWD.EXAMPLE.NET", "JOHN.DOE@EXAMPLE.COM"},
      {"MAIL FROM:<srs0+xyz=AB=mail2.example=someone@lists.example>", "SRS0+XYZ=AB=MAIL2.EXAMPLE=SOMEONE@LISTS.EXAMPLE",
       "SOMEONE@MAIL2.EXAMPLE"},
      {"MAIL FROM:<SRS1=HHH=fwd1.example==HHH=TT=orig.example=user@fwd2.example>",
       "SRS1=HHH=FWD1.EXAMPLE==HHH=TT=ORIG.EXAMPLE=USER@FWD2.EXAMPLE", "USER@ORIG.EXAMPLE"},
      {"MAIL FROM:<SRS1=x9Zq=first.example=+a1b2=QW=orig.example=jane7@second.example>",
       "SRS1=X9ZQ=FIRST.EXAMPLE=+A1B2=QW=ORIG.EXAMPLE=JANE7@SECOND.EXAMPLE", "JANE#@ORIG.EXAMPLE"},
      {"MAIL FROM:<SRS0=h4sh=TT=shop.example=prvs=0123456789=news@fwd.example>",
       "SRS0=H4SH=TT=SHOP.EXAMPLE=PRVS=0123456789=NEWS@FWD.EXAMPLE", "NEWS@SHOP.EXAMPLE"},
      {"MAIL FROM:<SRS0=h=tt=orig.example=a=b@fwd.example>", "SRS0=H=TT=ORIG.EXAMPLE=A=B@FWD.EXAMPLE",
       "A=B@ORIG.EXAMPLE"},
      {"MAIL FROM:<SRS0=broken@fwd.example>", "SRS0=BROKEN@FWD.EXAMPLE", "SRS#=BROKEN@FWD.EXAMPLE"},
      {"MAIL FROM:<SRS0=HASH=TT=orig.example=@fwd.example>", "SRS0=HASH=TT=ORIG.EXAMPLE=@FWD.EXAMPLE",
       "SRS#=HASH=TT=ORIG.EXAMPLE=@FWD.EXAMPLE"},
      {"MAIL FROM:<SRS0=HASH=TT==user@fwd.example>", "SRS0=HASH=TT==USER@FWD.EXAMPLE", "SRS#=HASH=TT==USER@FWD.EXAMPLE"},
      // VERP and counters: each digit run is one "#"; the domain keeps its digits.
      {"MAIL FROM:<bounce-4711-bob=company.example@lists.example>", "BOUNCE-4711-BOB=COMPANY.EXAMPLE@LISTS.EXAMPLE",
       "BOUNCE-#-BOB=COMPANY.EXAMPLE@LISTS.EXAMPLE"},
      {"MAIL FROM:<owner-list+M12345@lists.example.org>", "OWNER-LIST+M12345@LISTS.EXAMPLE.ORG",
       "OWNER-LIST+M#@LISTS.EXAMPLE.ORG"},
      {"MAIL FROM:<bounces+1234567-abcd-user=example.com@sendgrid.example>",
       "BOUNCES+1234567-ABCD-USER=EXAMPLE.COM@SENDGRID.EXAMPLE", "BOUNCES+#-ABCD-USER=EXAMPLE.COM@SENDGRID.EXAMPLE"},
      {"MAIL FROM:<0100018c5f3e-1a2b3c4d-5e6f-7a8b-9c0d-1e2f3a4b5c6d-000000@amazonses.example>",
       "0100018C5F3E-1A2B3C4D-5E6F-7A8B-9C0D-1E2F3A4B5C6D-000000@AMAZONSES.EXAMPLE",
       "#C#F#E-#A#B#C#D-#E#F-#A#B-#C#D-#E#F#A#B#C#D-#@AMAZONSES.EXAMPLE"},
      {"MAIL FROM:<bounce-mc.us5_12345678.987654-abc=example.com@mail123.mcsv.example>",
       "BOUNCE-MC.US5_12345678.987654-ABC=EXAMPLE.COM@MAIL123.MCSV.EXAMPLE",
       "BOUNCE-MC.US#_#.#-ABC=EXAMPLE.COM@MAIL123.MCSV.EXAMPLE"},
      {"MAIL FROM:<noreply+123@accounts.example>", "NOREPLY+123@ACCOUNTS.EXAMPLE", "NOREPLY+#@ACCOUNTS.EXAMPLE"},
      {"MAIL FROM:<msgid-20261211.004512.99@list.example>", "MSGID-20261211.004512.99@LIST.EXAMPLE",
       "MSGID-#.#.#@LIST.EXAMPLE"},
      {"MAIL FROM:<1234@example.org>", "1234@EXAMPLE.ORG", "#@EXAMPLE.ORG"},
      {"MAIL FROM:<newsletter=123=x@example.org>", "NEWSLETTER=123=X@EXAMPLE.ORG", "NEWSLETTER=#=X@EXAMPLE.ORG"},
      {"MAIL FROM:<m\xC3\xBCller99@x.de>", "M\xC3\xBCLLER99@X.DE", "M\xC3\xBCLLER#@X.DE"},
      // Plain senders, digits in the domain: unchanged.
      {"MAIL FROM:<john.smith@mail2.example.com>", "JOHN.SMITH@MAIL2.EXAMPLE.COM"},
      {"MAIL FROM:<info@123reg.example>", "INFO@123REG.EXAMPLE"},
      {"MAIL FROM:<mailer-daemon@mx01.example.net>", "MAILER-DAEMON@MX01.EXAMPLE.NET"},
      {"MAIL FROM:<user@[192.0.2.1]>", "USER@[192.0.2.1]"},
      // A quoted local part or a source route is kept as it is.
      {"MAIL FROM:<\"prvs=123=x\"@example.org>", "\"PRVS=123=X\"@EXAMPLE.ORG"},
      {"MAIL FROM:<@relay.example:prvs=1234567890=a@b.example>", "@RELAY.EXAMPLE:PRVS=1234567890=A@B.EXAMPLE"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SenderKey(ParseCommand(c.line), "192.0.2.9"), c.key) << c.line;
    EXPECT_EQ(SenderKey(ParseCommand(c.line), "192.0.2.9", true), c.stream ? c.stream : c.key) << c.line;
  }
}

// One spam.mdb for the whole suite, as the gateway has one database
// connection per process, and a second, direct reader of the file.
class GreylistTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<test::ScratchDir>();
    SQL_Initialize(0, 0, 0, 0, 0, 0, 0, 0);
    ASSERT_TRUE(OpenDatabase(folder_->Slash(), "spam.mdb"));
    ASSERT_EQ(sqlite3_open((folder_->Slash() + "spam.mdb").c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  static void TearDownTestSuite() {
    sqlite3_close(db_);
    SQL_CloseDB();
    SQL_Shutdown();
    folder_.reset();
  }
  void SetUp() override {
    Exec("DELETE FROM Liste");
    SetBlocklistResolver([this](const std::string& name, std::uint32_t& address) {
      std::lock_guard lock(mutex_);
      queries_.push_back(name);
      address = answer_;
      return found_;
    });
  }
  void TearDown() override { SetBlocklistResolver(nullptr); }

  void Listed(bool listed) { Answer(listed, "127.0.0.2"); }
  void Answer(bool found, const char* address) {
    std::lock_guard lock(mutex_);
    found_ = found;
    inet_pton(AF_INET, address, &answer_);
  }
  Lines Queries() {
    std::lock_guard lock(mutex_);
    return queries_;
  }

  static void Exec(const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
  }
  // Rows of Liste as "Email|WieOft|IpAdresse|FirstMail|SecondMail|LastEdit|SenderBadMail", "-" for null.
  static Lines Rows() {
    Lines rows;
    const char* sql =
        "SELECT ifnull(Email,'-')||'|'||ifnull(WieOft,'-')||'|'||ifnull(IpAdresse,'-')||'|'||"
        "ifnull(FirstMail,'-')||'|'||ifnull(SecondMail,'-')||'|'||ifnull(LastEdit,'-')||'|'||"
        "ifnull(SenderBadMail,'-') FROM Liste ORDER BY rowid";
    const auto add = [](void* out, int, char** values, char**) {
      static_cast<Lines*>(out)->emplace_back(values[0]);
      return 0;
    };
    EXPECT_EQ(sqlite3_exec(db_, sql, add, &rows, nullptr), SQLITE_OK);
    return rows;
  }
  static LocalTime At(int hour, int minute, int second) { return {2026, 3, 4, hour, minute, second, 0}; }
  // Whether the greylist lets `line` from `ip` through at `now`.
  static bool Passes(std::string_view line, std::string_view ip, bool check_blocklist, const LocalTime& now) {
    return Accepts(DecideSender(ParseCommand(line), ip, check_blocklist, &now).decision);
  }

  static inline std::unique_ptr<test::ScratchDir> folder_;
  static inline sqlite3* db_ = nullptr;
  std::mutex mutex_;
  Lines queries_;  // names asked of the resolver
  bool found_ = false;
  std::uint32_t answer_ = 0;
};

TEST_F(GreylistTest, RowPassesThroughNewDeferredAccepted) {
  const std::string line = "MAIL FROM:<John@Example.org>";
  EXPECT_FALSE(Passes(line, "192.0.2.7", true, At(5, 6, 7)));
  EXPECT_EQ(Rows(), Lines{"JOHN@EXAMPLE.ORG|1|192.0.2.7|2026-03-04 05:06:07|-|2026-03-04 05:06:07|-"});
  EXPECT_TRUE(Queries().empty());
  // The retry, from another address and now with ESMTP parameters, passes
  // after one blocklist query of the retrying client.
  EXPECT_TRUE(Passes(line + " SIZE=2048 BODY=8BITMIME", "198.51.100.9", true, At(5, 6, 8)));
  EXPECT_EQ(Rows(), Lines{"JOHN@EXAMPLE.ORG|2|192.0.2.7|2026-03-04 05:06:07|2026-03-04 05:06:08|"
                          "2026-03-04 05:06:08|-"});
  EXPECT_EQ(Queries(), Lines{"9.100.51.198.bl.spamcop.net"});
  // Accepted senders are counted without asking the blocklist again.
  Listed(true);
  EXPECT_TRUE(Passes(line, "198.51.100.9", true, At(6, 0, 0)));
  EXPECT_EQ(Rows(), Lines{"JOHN@EXAMPLE.ORG|3|192.0.2.7|2026-03-04 05:06:07|2026-03-04 05:06:08|"
                          "2026-03-04 06:00:00|-"});
  EXPECT_EQ(Queries().size(), 1u);
}

TEST_F(GreylistTest, ListedRetryStaysDeferredUntilNoLongerListed) {
  const std::string line = "MAIL FROM:<spam@example.net>";
  EXPECT_FALSE(Passes(line, "192.0.2.66", true, At(10, 0, 0)));
  Listed(true);
  EXPECT_FALSE(Passes(line, "192.0.2.66", true, At(10, 5, 0)));
  EXPECT_EQ(Rows(), Lines{"SPAM@EXAMPLE.NET|1|192.0.2.66|2026-03-04 10:00:00|-|2026-03-04 10:05:00|1"});
  Listed(false);
  EXPECT_TRUE(Passes(line, "192.0.2.66", true, At(10, 9, 0)));
  EXPECT_TRUE(Rows().at(0).starts_with("SPAM@EXAMPLE.NET|2|192.0.2.66|2026-03-04 10:00:00|2026-03-04 10:09:00|")) << Rows().at(0);
  // With the blocklist switched off nobody is asked.
  Listed(true);
  EXPECT_FALSE(Passes("MAIL FROM:<x@example.com>", "192.0.2.1", false, At(1, 0, 0)));
  EXPECT_TRUE(Passes("MAIL FROM:<x@example.com>", "192.0.2.1", false, At(1, 0, 1)));
  EXPECT_EQ(Queries().size(), 2u);
}

TEST_F(GreylistTest, NullSenderIsGreylistedByTheClientAddress) {
  EXPECT_FALSE(Passes("MAIL FROM:<>", "192.0.2.1", true, At(1, 0, 0)));
  EXPECT_TRUE(Passes("MAIL FROM:<> SIZE=10", "192.0.2.1", true, At(1, 0, 1)));
  EXPECT_FALSE(Passes("MAIL FROM:<>", "192.0.2.2", true, At(1, 0, 2)));
  EXPECT_EQ(Rows(), (Lines{"<>@[192.0.2.1]|2|192.0.2.1|2026-03-04 01:00:00|2026-03-04 01:00:01|2026-03-04 01:00:01|-",
                           "<>@[192.0.2.2]|1|192.0.2.2|2026-03-04 01:00:02|-|2026-03-04 01:00:02|-"}));
  EXPECT_EQ(SenderKey(ParseCommand("mail from:<>"), "192.0.2.9"), "<>@[192.0.2.9]");
  // An IPv6 client by its /64: its retry may come from another address of it.
  EXPECT_FALSE(Passes("MAIL FROM:<>", "2001:db8:1:2::a", true, At(1, 0, 4)));
  EXPECT_TRUE(Passes("MAIL FROM:<>", "2001:db8:1:2::b", true, At(1, 0, 5)));
  EXPECT_EQ(Rows().at(2), "<>@[2001:db8:1:2::/64]|2|2001:db8:1:2::a|2026-03-04 01:00:04|2026-03-04 01:00:05|"
                          "2026-03-04 01:00:05|-");
  // A line without any sender is still deferred and not stored.
  EXPECT_FALSE(Passes("MAIL FROM:  ", "192.0.2.1", true, At(1, 0, 3)));
  EXPECT_EQ(Rows().size(), 3u);
}

TEST_F(GreylistTest, WhitelistedDomainsPassAtOnce) {
  Exec("INSERT INTO Liste (Email) VALUES ('@example.org'), ('@a.b'), ('@ab.c'), ('@')");  // as typed in the tool
  EXPECT_TRUE(Passes("MAIL FROM:<Anna@EXAMPLE.org> SIZE=100", "192.0.2.1", true, At(1, 0, 0)));
  EXPECT_TRUE(Passes("MAIL FROM:<x@ab.c>", "192.0.2.1", true, At(1, 0, 0)));
  // "@" + domain of 4 characters or fewer is never looked up; neither are a
  // subdomain, a lookalike or a key without "@".
  // Nor is a sender with a second "@" outside quotes, nor the domain inside
  // a quoted local part.
  for (const char* line : {"MAIL FROM:<x@a.b>", "MAIL FROM:<c@mail.example.org>", "MAIL FROM:<c@example.org.evil>",
                           "MAIL FROM:<postmaster>", "MAIL FROM:<@example.org:c@evil.example>",
                           "MAIL FROM:<\"c@example.org\"@evil.example>"})
    EXPECT_FALSE(Passes(line, "192.0.2.1", true, At(1, 0, 0))) << line;
  const Lines rows = Rows();
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[0], "@example.org|-|-|-|-|-|-");
  EXPECT_TRUE(rows[4].starts_with("X@A.B|1")) << rows[4];
  EXPECT_TRUE(Queries().empty());
}

TEST_F(GreylistTest, SenderStreamsShareOneRowAndKeepRowsOfExactAddresses) {
  const auto decide = [](std::string_view line, bool streams, const LocalTime& now) {
    return DecideSender(ParseCommand(line), "192.0.2.7", GreylistPolicy{.sender_streams = streams}, &now).decision;
  };
  // Three messages of one BATV stream: deferred once.
  EXPECT_EQ(decide("MAIL FROM:<prvs=0123456789=news@shop.example>", true, At(1, 0, 0)), SenderDecision::Greylisted);
  EXPECT_EQ(decide("MAIL FROM:<prvs=1111111111=news@shop.example>", true, At(1, 0, 1)), SenderDecision::PassedOnRetry);
  EXPECT_EQ(decide("MAIL FROM:<prvs=2222222222=News@shop.example>", true, At(1, 0, 2)), SenderDecision::PassedOnRetry);
  // Switched off, every tag is a sender of its own, as before.
  EXPECT_EQ(decide("MAIL FROM:<prvs=3333333333=news@shop.example>", false, At(1, 0, 3)), SenderDecision::Greylisted);
  // The whitelist sees the address as sent: the forwarder's domain, not the original's.
  Exec("INSERT INTO Liste (Email) VALUES ('@forwarder.example'), ('@orig.example')");
  EXPECT_EQ(decide("MAIL FROM:<SRS0=HHH=TT=other.example=user@forwarder.example>", true, At(1, 0, 4)),
            SenderDecision::Whitelisted);
  EXPECT_EQ(decide("MAIL FROM:<SRS0=HHH=TT=orig.example=user@fwd.example>", true, At(1, 0, 5)),
            SenderDecision::Greylisted);
  // A row stored under the exact address before the upgrade still counts;
  // the stream's other addresses get the stream's own row.
  EXPECT_EQ(decide("MAIL FROM:<bounce-4711-bob@lists.example>", false, At(1, 0, 6)), SenderDecision::Greylisted);
  const LocalTime retry = At(1, 0, 7);
  const SenderVerdict upgraded = DecideSender(ParseCommand("MAIL FROM:<bounce-4711-bob@lists.example>"), "192.0.2.7",
                                              GreylistPolicy{.sender_streams = true}, &retry);
  EXPECT_EQ(upgraded.decision, SenderDecision::PassedOnRetry);
  EXPECT_EQ(upgraded.key, "BOUNCE-#-BOB@LISTS.EXAMPLE");
  EXPECT_EQ(upgraded.reason, "retry of a deferred first attempt (row of the address as sent)");
  EXPECT_EQ(decide("MAIL FROM:<bounce-4712-bob@lists.example>", true, At(1, 0, 8)), SenderDecision::Greylisted);
  EXPECT_EQ(Rows(), (Lines{"NEWS@SHOP.EXAMPLE|3|192.0.2.7|2026-03-04 01:00:00|2026-03-04 01:00:01|2026-03-04 01:00:02|-",
                           "PRVS=3333333333=NEWS@SHOP.EXAMPLE|1|192.0.2.7|2026-03-04 01:00:03|-|2026-03-04 01:00:03|-",
                           "@forwarder.example|-|-|-|-|-|-", "@orig.example|-|-|-|-|-|-",
                           "USER@ORIG.EXAMPLE|1|192.0.2.7|2026-03-04 01:00:05|-|2026-03-04 01:00:05|-",
                           "BOUNCE-4711-BOB@LISTS.EXAMPLE|2|192.0.2.7|2026-03-04 01:00:06|2026-03-04 01:00:07|"
                           "2026-03-04 01:00:07|-",
                           "BOUNCE-#-BOB@LISTS.EXAMPLE|1|192.0.2.7|2026-03-04 01:00:08|-|2026-03-04 01:00:08|-"}));
}

TEST_F(GreylistTest, QuotesAndSqlInTheAddressAreStoredUnchanged) {
  const std::string line = "MAIL FROM:<o'brien'); DELETE FROM Liste; --@example.org>";
  EXPECT_FALSE(Passes(line, "192.0.2.1", true, At(2, 0, 0)));
  EXPECT_TRUE(Passes(line, "192.0.2.1", true, At(2, 0, 1)));
  Lines rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].starts_with("O'BRIEN'); DELETE FROM LISTE; --@EXAMPLE.ORG|2")) << rows[0];
  // A quote in a domain is no domain: never looked up, and nothing breaks.
  Exec("INSERT INTO Liste (Email) VALUES ('@x''or''1''=''1')");
  EXPECT_FALSE(Passes("MAIL FROM:<a@x'or'1'='1>", "192.0.2.1", true, At(2, 0, 2)));
  EXPECT_FALSE(Passes("MAIL FROM:<a@y' OR '1'='1>", "192.0.2.1", true, At(2, 0, 2)));
  EXPECT_EQ(Rows().size(), 4u);
}

TEST_F(GreylistTest, BlocklistQueryNamesAndListings) {
  EXPECT_EQ(BlocklistQueryName("10.20.30.40"), "40.30.20.10.bl.spamcop.net");
  // RFC 5782 2.4: 32 nibbles, lowest first; a mapped client as IPv4.
  EXPECT_EQ(BlocklistQueryName("2001:db8::1"),
            "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.bl.spamcop.net");
  EXPECT_EQ(BlocklistQueryName("2001:DB8:ABCD:12::F"),
            "f.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.2.1.0.0.d.c.b.a.8.b.d.0.1.0.0.2.bl.spamcop.net");
  EXPECT_EQ(BlocklistQueryName("::ffff:192.0.2.1"), "1.2.0.192.bl.spamcop.net");
  for (const char* ip : {"", "192.0.2", "192.0.2.1.5", "192.0.2.", "192..0.2", "256.0.2.1", "1.2.3.1000",
                         "2001:db8::1::1", "fe80::1%lo", " 192.0.2.1", "192.0.2.1\n", "192.0.2.-1", "mail.example.org"})
    EXPECT_EQ(BlocklistQueryName(ip), "") << "client: '" << ip << "'";
  // Only 127.0.0.0/8 but 127.0.0.1 is a listing; an error answer
  // (127.255.255.0/24), a parked zone's address and no answer are none.
  for (auto [address, listed] : {std::pair{"127.0.0.2", true}, {"127.0.0.10", true}, {"203.0.113.4", false},
                                 {"127.255.255.254", false}, {"127.0.0.1", false}, {"0.0.0.0", false}}) {
    Answer(true, address);
    EXPECT_EQ(CheckBlocklist("192.0.2.1", true), listed) << address;
  }
  Answer(false, "127.0.0.2");
  EXPECT_FALSE(CheckBlocklist("192.0.2.1", true));
  EXPECT_EQ(Queries(), Lines(7, "1.2.0.192.bl.spamcop.net"));
  // Nothing is asked when switched off or for a client that is no address.
  EXPECT_FALSE(CheckBlocklist("192.0.2.1", false));
  EXPECT_FALSE(CheckBlocklist("not-an-address", true));
  EXPECT_EQ(Queries().size(), 7u);
}

using GreylistThreadedTest = GreylistTest;

// Many sessions making the first attempt of one sender at the same moment.
TEST_F(GreylistThreadedTest, SimultaneousAttemptsOfOneKeyKeepOneRow) {
  constexpr int kThreads = 16;
  std::atomic<int> ready{0}, deferred{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      if (!Passes("MAIL FROM:<burst@example.org>", "192.0.2.5", false, At(3, 0, 0))) deferred.fetch_add(1);
    });
  }
  for (std::thread& t : threads) t.join();
  const Lines rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].starts_with("BURST@EXAMPLE.ORG|16")) << rows[0];
  EXPECT_EQ(deferred.load(), 1);
}

// A retry waiting on a slow blocklist answer holds up only its own key.
TEST_F(GreylistThreadedTest, SlowBlocklistLookupDoesNotHoldUpOtherSenders) {
  EXPECT_FALSE(Passes("MAIL FROM:<slow@example.org>", "192.0.2.9", true, At(4, 0, 0)));
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> waited_out{false};
  SetBlocklistResolver([&](const std::string&, std::uint32_t& address) {
    entered.set_value();
    waited_out = released.wait_for(std::chrono::seconds(20)) != std::future_status::ready;
    address = 0;
    return false;
  });
  std::thread retry([] { Passes("MAIL FROM:<slow@example.org>", "192.0.2.9", true, At(4, 0, 1)); });
  entered.get_future().wait();
  EXPECT_FALSE(Passes("MAIL FROM:<other@example.org>", "192.0.2.10", true, At(4, 0, 2)));
  release.set_value();
  retry.join();
  EXPECT_FALSE(waited_out);
  EXPECT_EQ(Rows().size(), 2u);
}

}  // namespace
}  // namespace brenvik
