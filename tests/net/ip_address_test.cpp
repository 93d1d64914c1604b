// Address texts and ranges as the relay list, the limits and the logs use them.
#include "net/ip_address.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace brenvik {
namespace {

// Each row pairs an accepted literal with the text Text() must give back for it.
TEST(IpAddress, LiteralsReadAndShowCanonically) {
  // RFC 5952: lower case, longest zero run shortened (the first of equals),
  // a single zero field kept; IPv4-mapped shown as IPv4.
  const std::pair<const char*, const char*> rows[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"::FFFF:c000:0201", "192.0.2.1"},
      {"::", "::"},
      {"::1", "::1"},
  };
  // ASSERT_TRUE ends the test at the first literal that fails to parse, so the later dereference
  // of address never touches an empty optional.
  for (auto [text, canonical] : rows) {
    const auto address = IpAddress::Parse(text);
    ASSERT_TRUE(address.has_value()) << text;
    EXPECT_EQ(address->Text(), canonical) << text;
  }
  // These texts are each refused: surrounding spaces, three octets, an octet above 255, a zone
  // suffix, two "::" runs, a host name, a prefix length and nine fields.
  for (const char* bad : {"", " 192.0.2.1", "192.0.2.1 ", "192.0.2", "256.0.0.1", "fe80::1%lo", "2001:db8::1::2",
                          "mail.example.org", "192.0.2.1/32", "1:2:3:4:5:6:7:8:9"})
    EXPECT_FALSE(IpAddress::Parse(bad).has_value()) << bad;
  // The explicit length of 11 keeps the NUL and the trailing 'x' in the text, so Parse must see
  // the whole string and refuse it rather than stop at the NUL.
  EXPECT_FALSE(IpAddress::Parse(std::string("192.0.2.1\0x", 11)).has_value());
}

// Each row gives a range entry, a client literal and whether Contains must report the client
// inside.
TEST(IpRange, EntriesMatchTheirClientsOnly) {
  struct Row {
    const char* entry;
    const char* client;
    bool inside;
  };
  const Row rows[] = {
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"192.0.2.0/24", "192.0.2.254", true},
      {"192.0.2.7/24", "192.0.2.1", true},  // host bits ignored
      {"192.0.2.0/24", "192.0.3.1", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // one family never matches the other
      {"192.0.2.0/24", "::ffff:192.0.2.9", true},  // a mapped client is its IPv4 address
      {"::ffff:192.0.2.0/120", "192.0.2.9", true},
      {"2001:db8::/48", "2001:db8:0:ffff::1", true},
      {"2001:db8::/48", "2001:db8:1::1", false},
      {"2001:DB8::1", "2001:db8::1", true},
      {"2001:db8::1/128", "2001:db8::2", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"::/0", "2001:db8::1", true},
  };
  // Every client text here is a valid literal, so its parse is dereferenced directly; only the
  // entry is checked.
  for (const Row& row : rows) {
    const auto range = ParseIpRange(row.entry);
    ASSERT_TRUE(range.has_value()) << row.entry;
    EXPECT_EQ(range->Contains(*IpAddress::Parse(row.client)), row.inside) << row.entry << " " << row.client;
  }
  // The text a range is stored as.
  for (auto [entry, text] : {std::pair{"2001:DB8:0::/48", "2001:db8::/48"}, {"192.0.2.7/24", "192.0.2.0/24"},
                             {"192.0.2.7/32", "192.0.2.7"}, {"::ffff:192.0.2.0/120", "192.0.2.0/24"},
                             {"::/0", "::/0"}})
    EXPECT_EQ(ParseIpRange(entry)->Text(), text) << entry;
  // These entries are each refused: an empty or missing length, a length past the family's width,
  // a sign, leading zeros, trailing characters, no address, surrounding spaces and a host name.
  for (const char* bad : {"", "192.0.2.0/", "192.0.2.0/33", "2001:db8::/129", "192.0.2.0/-1", "192.0.2.0/+8",
                          "192.0.2.0/24x", "192.0.2.0/0024", "/24", " 192.0.2.1", "192.0.2.1 ", "example.org/24"})
    EXPECT_FALSE(ParseIpRange(bad).has_value()) << bad;
}

TEST(IpAddress, MaskingKeepsTheNetwork) {
  EXPECT_EQ(IpAddress::Parse("2001:db8:1:2:aaaa:bbbb:cccc:dddd")->Masked(64).Text(), "2001:db8:1:2::");
  EXPECT_EQ(IpAddress::Parse("192.0.2.255")->Masked(25).Text(), "192.0.2.128");
  EXPECT_EQ(IpAddress::Parse("192.0.2.255")->Masked(200).Text(), "192.0.2.255");
  EXPECT_TRUE(IpAddress::Parse("::")->IsUnspecified());
  EXPECT_FALSE(IpAddress::Parse("::1")->IsUnspecified());
  EXPECT_TRUE(IpAddress::Parse("127.0.0.2")->IsLoopback());
  EXPECT_TRUE(IpAddress::Parse("::1")->IsLoopback());
  EXPECT_FALSE(IpAddress::Parse("::2")->IsLoopback());
}

}  // namespace
}  // namespace brenvik
