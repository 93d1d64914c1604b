// Relay-list entries and client addresses: whatever the text, a range that
// is read prints as a text that reads back as the same range and holds its
// own base; an address prints as a text that reads back as itself; its
// blocklist name is the IPv4 or the IPv6 form.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gateway/blocklist.h"
#include "net/ip_address.h"

namespace {
void Check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (const auto range = brenvik::ParseIpRange(text)) {
    Check(range->bits >= 0 && range->bits <= range->base.Width());
    Check(range->Contains(range->base));
    const auto again = brenvik::ParseIpRange(range->Text());
    Check(again && again->base == range->base && again->bits == range->bits);
  }
  if (const auto address = brenvik::IpAddress::Parse(text)) {
    Check(brenvik::IpAddress::Parse(address->Text()) == address);
    const std::string name = brenvik::BlocklistQueryName(text);
    const std::size_t labels = address->Family() == brenvik::IpFamily::V4 ? 4 : 32;
    std::size_t dots = 0;
    for (char c : name) dots += c == '.';
    Check(dots == labels + 2);  // the labels, then the zone's two dots
  }
  return 0;
}
