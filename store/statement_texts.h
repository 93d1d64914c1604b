#pragma once
// Statement texts that more than one program sends: each has one home here,
// so the gateway and the tool cannot come to read different rows. The texts
// are the system's own, in its dialect, byte for byte.
#include <string_view>

namespace brenvik::texts {

// The accepted mail domains and the relay addresses: read by the gateway at
// start and shown by the configuration tool.
inline constexpr std::string_view kSelectDomains = "SELECT * FROM SpamSystem WHERE Typ = 1;";
inline constexpr std::string_view kSelectRelays = "SELECT * FROM SpamSystem WHERE Typ = 2;";
// The column of those rows that holds the domain or address.
inline constexpr std::string_view kListValueColumn = "what";

}  // namespace brenvik::texts
