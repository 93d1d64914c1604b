/*
 * Checks the settings layer in two ways: ParseLeadingNumber is fed short texts and compared with
 * expected integers, and LoadGatewaySettings is run against values written with SETREGVALUE plus
 * files placed in a credentials folder named by an environment variable. Flat turns each loaded
 * record into one pipe-joined text, so a single comparison covers every field. Each case writes
 * its stored values, then makes the folder and sets the variable before the load, and clears the
 * variable afterwards.
 */
#include "store/settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <limits>
#include <map>
#include <vector>

#include "store/registry.h"
#include "tests/store/store_test_support.h"

namespace brenvik {
namespace {

// Leading spaces, tabs and line feeds are skipped but a carriage return is not, so "\r25" gives 0.
// A sign is not a digit, so "-5" and "+5" give 0. Reading stops at the first non-digit, so "1 2"
// gives 1. Leading zeros drop, and an overflowing run is held at the int32 maximum.
TEST(ParseLeadingNumber, TakesTheDigitsAfterBlanksTabsAndLineFeeds) {
  struct Case {
    const char* text;
    std::int32_t number;
  } cases[] = {
      {"25", 25},  {" \t\n 2525", 2525}, {"8025abc", 8025}, {"", 0},   {"abc", 0},   {"-5", 0},
      {"+5", 0},   {"\r25", 0},          {"1 2", 1},        {"007", 7},
      {"99999999999", std::numeric_limits<std::int32_t>::max()},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseLeadingNumber(c.text), c.number) << '"' << c.text << '"';
}

// The record as one text, field by field in the order of the loader.
std::string Flat(const GatewaySettings& s) {
  // Fields are joined with '|', so an empty text field shows as two bars in a row in the expected
  // texts.
  return std::to_string(s.RecvPort) + "|" + s.RecvHost + "|" + std::to_string(s.SendPort) + "|" + s.SendHost +
         "|" + std::to_string(s.Logging) + "|" + s.WorkDir + "|" + std::to_string(s.GarbageCollector) + "|" +
         std::to_string(s.CheckBadMailAdr) + "|" + s.StatusMail + "|" + std::to_string(s.LogDB) + "|" +
         std::to_string(s.AcceptPause) + "|" + std::to_string(s.DataPause) + "|" + s.TlsCertificate + "|" +
         s.TlsKey + "|" + std::to_string(s.MaxSessions) + "|" + std::to_string(s.MaxSessionsPerClient) + "|" +
         s.BlocklistDnsServer + "|" + std::to_string(s.NormalizeSender) + "|" + std::to_string(s.MinRetryDelay) + "|" +
         std::to_string(s.PassedExpiryDays);
}

// A stored WorkDir gains a trailing slash, so "x" loads as "x/" and "/opt/brenvik/" as
// "/opt/brenvik//". A number keeps its leading digits after blanks, so " 20ms" is 20. AcceptPause
// "0" stays 0, but port 0 and a per-client limit of 0 load their defaults. Caps from the fourth
// case: AcceptPause 60000, MaxSessions 100000, MinRetryDelay 18000, PassedExpiryDays 36500.
// DataPause "-1" and NormalizeSender "off" load their defaults.
TEST(LoadGatewaySettings, ParsesStoredValuesAndAppliesTheDefaults) {
  struct Case {
    std::map<std::string, std::string> stored;
    std::string loaded;  // "~" stands for the credentials folder
    std::vector<std::string> credentials = {};  // files in $CREDENTIALS_DIRECTORY
  } cases[] = {
      {{}, "25|localhost|25|localhost|0|/|0|0||0|500|500|||1000|10||1|0|0"},
      {{{"RecvPort", "2525x"}, {"RecvHost", "0.0.0.0"}, {"SendPort", " 587"}, {"SendHost", "mail.example.com"},
        {"Logging", "2"}, {"WorkDir", "/opt/brenvik/"}, {"GarbageCollector", "1"}, {"CheckBadMailAdr", "2"},
        {"StatusMail", "admin@example.com"}, {"LogDB", "1"}, {"AcceptPause", "0"}, {"DataPause", " 20ms"},
        {"TlsCertificate", "/etc/ssl/mx.pem"}, {"TlsKey", "/etc/ssl/mx.key"}, {"MaxSessions", "200"},
        {"MaxSessionsPerClient", " 3 "}, {"BlocklistDnsServer", "127.0.0.1:5353"}, {"NormalizeSender", "0"},
        {"MinRetryDelay", "300"}, {"PassedExpiryDays", " 35"}},
       "2525|0.0.0.0|587|mail.example.com|2|/opt/brenvik//|1|2|admin@example.com|1|0|20|/etc/ssl/mx.pem|/etc/ssl/mx.key|"
       "200|3|127.0.0.1:5353|0|300|35"},
      // A pause that is empty or no number is the designed 500 ms; a huge one is cut.
      {{{"RecvPort", "0"}, {"SendPort", "smtp"}, {"WorkDir", "x"}, {"RecvHost", ""}, {"AcceptPause", ""},
        {"DataPause", "fast"}, {"MaxSessions", "many"}, {"MaxSessionsPerClient", ""}, {"NormalizeSender", ""}},
       "25|localhost|25|localhost|0|x/|0|0||0|500|500|||1000|10||1|0|0"},
      // A limit of 0 would refuse everyone: the default; a huge one is cut.
      {{{"AcceptPause", "99999999999"}, {"DataPause", "-1"}, {"MaxSessions", "99999999999"},
        {"MaxSessionsPerClient", "0"}, {"NormalizeSender", "off"}, {"MinRetryDelay", "99999999999"},
        {"PassedExpiryDays", "99999999"}},
       "25|localhost|25|localhost|0|/|0|0||0|60000|500|||100000|10||1|18000|36500"},
      // Files the service manager handed over win, each on its own.
      {{{"TlsCertificate", "/etc/ssl/mx.pem"}, {"TlsKey", "/etc/ssl/mx.key"}},
       "25|localhost|25|localhost|0|/|0|0||0|500|500|/etc/ssl/mx.pem|~/TlsKey|1000|10||1|0|0",
       {"TlsKey", "tlskey"}},
      {{},
       "25|localhost|25|localhost|0|/|0|0||0|500|500|~/TlsCertificate|~/TlsKey|1000|10||1|0|0",
       {"TlsCertificate", "TlsKey"}},
      // systemd could not read the file: the unit's default stands in, the path is read.
      {{{"TlsKey", "/etc/ssl/mx.key"}},
       "25|localhost|25|localhost|0|/|0|0||0|500|500|~/TlsCertificate|/etc/ssl/mx.key|1000|10||1|0|0",
       {"TlsCertificate", "TlsKey=not-loaded"}},
  };
  for (const Case& c : cases) {
    // The root is declared inside the loop, so each case builds its own root and credentials
    // folder.
    testing_support::ScratchRoot root;
    for (const auto& [name, text] : c.stored) ASSERT_TRUE(SETREGVALUE(HKEY_LOCAL_MACHINE, kSettingsKey, name, text));
    const std::string folder = root.path() + "/credentials";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // A bare name gets the content "PEM". Names match exactly, so the file "tlskey" in the fifth
    // case leaves the stored TlsCertificate path in place. The content "not-loaded" makes the
    // loader read the stored TlsKey path instead of the file.
    for (const std::string& entry : c.credentials) {  // name or name=content
      const std::size_t equals = entry.find('=');
      std::ofstream(folder + "/" + entry.substr(0, equals))
          << (equals == std::string::npos ? "PEM" : entry.substr(equals + 1));
    }
    setenv(kCredentialsFolderVariable, folder.c_str(), 1);
    std::string expected = c.loaded;
    // Every "~" is replaced here because the real folder is only known once the root exists.
    for (std::size_t at; (at = expected.find('~')) != std::string::npos;) expected.replace(at, 1, folder);
    EXPECT_EQ(Flat(LoadGatewaySettings()), expected);
    // The variable is cleared so later cases and tests do not see this case's folder.
    unsetenv(kCredentialsFolderVariable);
  }
}

}  // namespace
}  // namespace brenvik
