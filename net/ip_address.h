#pragma once
// IPv4 and IPv6 addresses and ranges as the gateway compares, counts and
// shows them. An IPv4-mapped IPv6 address (::ffff:a.b.c.d, as a dual-stack
// listener sees an IPv4 client) is held as the plain IPv4 address, so it
// prints, compares and matches as one.
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brenvik {

enum class IpFamily {
  V4,  // 4 bytes
  V6,  // 16 bytes
};

class IpAddress {
 public:
  IpAddress() = default;  // 0.0.0.0
  // A literal address ("192.0.2.1", "2001:db8::1"); no names, no scope,
  // no surrounding blanks.
  static std::optional<IpAddress> Parse(std::string_view text);
  // The address of a socket address of either family; nullopt for others.
  static std::optional<IpAddress> FromSocketAddress(const sockaddr* address, socklen_t length);

  IpFamily Family() const { return family_; }
  // Canonical text: dotted IPv4, IPv6 as RFC 5952 (inet_ntop).
  std::string Text() const;
  // 0.0.0.0 or ::, the address that stands for every local one.
  bool IsUnspecified() const;
  bool IsLoopback() const;
  // The address with only its first `bits` bits kept (clamped to its width).
  IpAddress Masked(int bits) const;
  // Socket address with `port`, for bind and connect.
  socklen_t ToSocketAddress(std::uint16_t port, sockaddr_storage& out) const;
  // Network order; an IPv4 address in the first 4 bytes, the rest zero.
  const std::array<std::uint8_t, 16>& Bytes() const { return bytes_; }
  int Width() const { return family_ == IpFamily::V4 ? 32 : 128; }

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  IpFamily family_ = IpFamily::V4;      // which of the two
  std::array<std::uint8_t, 16> bytes_{};  // network order; IPv4 in the first 4
};

// An address with a prefix length: "192.0.2.0/24", "2001:db8::/48", or a
// single address (its full width).
struct IpRange {
  IpAddress base;  // masked to `bits`
  int bits = 32;   // prefix length, 0 .. base's width

  bool Contains(const IpAddress& address) const;
  // "192.0.2.0/24", "2001:db8::/48"; a single address without a prefix.
  std::string Text() const;
};

// nullopt for a text that is neither an address nor address/prefix (the
// prefix in decimal, not above the family's width). Host bits set in the
// address are ignored ("192.0.2.7/24" is 192.0.2.0/24). A range in
// ::ffff:0:0/96 is taken as the IPv4 range it maps.
std::optional<IpRange> ParseIpRange(std::string_view text);

// The text a client is counted and recognised by: an IPv6 client by its
// /64 ("2001:db8:1:2::/64"; a site's machines and a host's temporary
// addresses share it), any other text as given.
std::string ClientNetwork(std::string_view client_ip);

}  // namespace brenvik
