/*
 * Parses, converts and prints IPv4 and IPv6 addresses and prefix ranges. Parse tries IPv4 first.
 * An IPv6 literal is routed through FromSocketAddress, so a mapped literal becomes plain IPv4 by
 * the same path an accepted socket address takes. Masked is the shared tool: IsUnspecified,
 * IpRange::Contains, ParseIpRange and ClientNetwork all build or compare addresses by masking to a
 * prefix length. Equality compares the family and all 16 bytes, so the 12 unused bytes of an IPv4
 * address stay zero; no code here writes past byte 3 for IPv4.
 */
#include "net/ip_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace brenvik {

namespace {

// The first 12 bytes of ::ffff:0:0/96; a 16-byte address that starts with them carries an IPv4
// address in its last 4 bytes.
constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr int kMappedPrefixBits = 96;
constexpr int kClientNetworkBits = 64;  // an IPv6 site's network, one client

// Compares only the first 12 bytes; the caller passes all 16.
bool IsMapped(const std::uint8_t* v6) { return std::memcmp(v6, kMappedPrefix.data(), kMappedPrefix.size()) == 0; }

}  // namespace

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  // INET6_ADDRSTRLEN is a buffer size that counts the terminating NUL, so text of that length or
  // more cannot be a literal of either family.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string copy(text);  // NUL-terminated; an inner NUL makes it fail
  if (copy.find('\0') != std::string::npos) return std::nullopt;
  IpAddress address;
  // inet_pton writes 4 bytes at the start of the default, zeroed bytes_, which leaves the family
  // V4 and the other 12 bytes zero.
  if (inet_pton(AF_INET, copy.c_str(), address.bytes_.data()) == 1) return address;
  in6_addr v6{};
  if (inet_pton(AF_INET6, copy.c_str(), &v6) != 1) return std::nullopt;
  sockaddr_in6 socket_address{};
  socket_address.sin6_family = AF_INET6;
  socket_address.sin6_addr = v6;
  return FromSocketAddress(reinterpret_cast<const sockaddr*>(&socket_address), sizeof socket_address);
}

std::optional<IpAddress> IpAddress::FromSocketAddress(const sockaddr* address, socklen_t length) {
  IpAddress result;
  if (address == nullptr) return std::nullopt;
  // IPv4 is accepted only when length covers a whole sockaddr_in; the port is not kept.
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    std::memcpy(result.bytes_.data(), &v4->sin_addr, 4);
    return result;
  }
  // Any other family, or an IPv6 address shorter than sockaddr_in6, gives nullopt.
  if (address->sa_family != AF_INET6 || length < static_cast<socklen_t>(sizeof(sockaddr_in6))) return std::nullopt;
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr;
  // Mapped: bytes 12 to 15 become the IPv4 address and the family stays V4.
  if (IsMapped(v6)) {
    std::memcpy(result.bytes_.data(), v6 + kMappedPrefix.size(), 4);
  } else {
    result.family_ = IpFamily::V6;
    std::memcpy(result.bytes_.data(), v6, 16);
  }
  return result;
}

std::string IpAddress::Text() const {
  // Zeroed, so the result is an empty string if inet_ntop writes nothing.
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family_ == IpFamily::V4 ? AF_INET : AF_INET6, bytes_.data(), text, sizeof text);
  return text;
}

bool IpAddress::IsUnspecified() const { return *this == Masked(0); }

bool IpAddress::IsLoopback() const {
  if (family_ == IpFamily::V4) return bytes_[0] == 127;
  return *this == *Parse("::1");
}

IpAddress IpAddress::Masked(int bits) const {
  IpAddress masked = *this;
  const int width = Width();
  // Negative counts mask everything and counts over the width keep everything.
  bits = std::clamp(bits, 0, width);
  for (int i = 0; i < width / 8; ++i) {
    // Bits kept in byte i. For example, with bits 20 the bytes keep 8, 8, 4 and 0.
    const int keep = std::clamp(bits - i * 8, 0, 8);
    masked.bytes_[i] &= static_cast<std::uint8_t>(0xff00 >> keep);
  }
  return masked;
}

socklen_t IpAddress::ToSocketAddress(std::uint16_t port, sockaddr_storage& out) const {
  // Clearing the whole storage zeroes the IPv6 flow and scope fields and any padding; the returned
  // length is the one to pass with it.
  out = {};
  if (family_ == IpFamily::V4) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    std::memcpy(&v4->sin_addr, bytes_.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port);
  std::memcpy(&v6->sin6_addr, bytes_.data(), 16);
  return sizeof(sockaddr_in6);
}

bool IpRange::Contains(const IpAddress& address) const {
  return address.Family() == base.Family() && address.Masked(bits) == base;
}

std::string IpRange::Text() const {
  return bits == base.Width() ? base.Text() : base.Text() + "/" + std::to_string(bits);
}

std::optional<IpRange> ParseIpRange(std::string_view text) {
  const std::size_t slash = text.find('/');
  // With no slash, find gives npos and the substring is the whole text.
  const std::string_view address_text = text.substr(0, slash);
  const auto address = IpAddress::Parse(address_text);
  if (!address) return std::nullopt;
  // A mapped literal is held as IPv4: its prefix counts from the mapped part.
  const bool written_v6 = address_text.find(':') != std::string_view::npos;
  int bits = written_v6 ? 128 : 32;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    const char* end = digits.data() + digits.size();
    const int most = bits;
    // The leading-digit test stops from_chars from accepting a minus sign, and the end check
    // rejects trailing text. So "/-8" and "/24x" fail, while "/024" is 24.
    if (digits.empty() || digits.size() > 3 || digits[0] < '0' || digits[0] > '9' ||
        std::from_chars(digits.data(), end, bits).ptr != end || bits > most)
      return std::nullopt;
  }
  if (written_v6 && address->Family() == IpFamily::V4) bits = std::max(bits - kMappedPrefixBits, 0);
  return IpRange{address->Masked(bits), bits};
}

std::string ClientNetwork(std::string_view client_ip) {
  const auto address = IpAddress::Parse(client_ip);
  if (!address || address->Family() != IpFamily::V6) return std::string(client_ip);
  // For example, 2001:db8:1:2:a:b:c:d gives "2001:db8:1:2::/64".
  return address->Masked(kClientNetworkBits).Text() + "/" + std::to_string(kClientNetworkBits);
}

}  // namespace brenvik
