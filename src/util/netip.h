// IP addresses and networks as plain values.
//
// Parsing is strict: IPv4 only in four-part dotted decimal without leading
// zeros, IPv6 in RFC 4291 text form (an embedded dotted IPv4 tail allowed).
// An IPv4-mapped IPv6 address ("::ffff:10.0.0.1") stays an IPv6 address:
// it is never equal to, nor inside a network of, the plain IPv4 address.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tq {

class IPAddr {
 public:
  // An IPv4 address from its 32-bit value (host byte order).
  static IPAddr v4(uint32_t value);
  // An IPv6 address from its 16 bytes.
  static IPAddr v6(const std::array<uint8_t, 16>& bytes);

  // Parses an IPv4 or IPv6 address; with allowZone an IPv6 address may end
  // in "%zone" (non-empty). Returns nothing for anything else.
  static std::optional<IPAddr> parse(std::string_view text, bool allowZone = false);

  bool is4() const { return is4_; }
  bool is6() const { return !is4_; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool is4In6() const;
  // The address as a 32-bit value; precondition: is4().
  uint32_t v4Value() const;
  // 16 bytes; an IPv4 address gives its IPv4-mapped form.
  const std::array<uint8_t, 16>& bytes16() const { return bytes_; }
  const std::string& zone() const { return zone_; }
  // The same address without its zone.
  IPAddr withoutZone() const;
  // Bits in the address: 32 or 128.
  int bitLen() const { return is4_ ? 32 : 128; }

  bool isLoopback() const;
  bool isLinkLocalUnicast() const;
  // A unicast address that is not unspecified, loopback, link-local or multicast.
  bool isGlobalUnicast() const;

  // Canonical text: dotted decimal, or RFC 5952 for IPv6 (lower case,
  // longest run of two or more zero groups as "::", IPv4-mapped addresses
  // as ::ffff:a.b.c.d), followed by "%zone" when there is a zone.
  std::string str() const;

  friend auto operator<=>(const IPAddr&, const IPAddr&) = default;
  friend bool operator==(const IPAddr&, const IPAddr&) = default;

 private:
  IPAddr() = default;
  bool is4_ = true;
  std::array<uint8_t, 16> bytes_{};  // IPv4 kept in mapped form
  std::string zone_;
};

class IPPrefix {
 public:
  // Precondition: 0 <= bits <= addr.bitLen(); addr has no zone.
  IPPrefix(IPAddr addr, int bits);

  // Parses "address/bits": no zone, bits in decimal without sign or leading
  // zeros, at most 32 for IPv4 and 128 for IPv6. Host bits may be set.
  static std::optional<IPPrefix> parse(std::string_view text);

  const IPAddr& addr() const { return addr_; }
  int bits() const { return bits_; }
  // The same prefix with the host bits cleared.
  IPPrefix masked() const;
  bool isMasked() const { return masked() == *this; }
  // True when ip is of the same family and inside the network.
  bool contains(const IPAddr& ip) const;
  // True when one network contains the other; different families never overlap.
  bool overlaps(const IPPrefix& other) const;

  // "address/bits" with the address as stored (host bits kept).
  std::string str() const;

  friend auto operator<=>(const IPPrefix&, const IPPrefix&) = default;
  friend bool operator==(const IPPrefix&, const IPPrefix&) = default;

 private:
  IPAddr addr_;
  int bits_;
};

// Splits "host:port" or "[host]:port" (brackets removed from the host).
// Nothing when the text has no port separator, stray brackets, or a bare
// IPv6 address's extra colons outside brackets. The port may be empty and
// is not checked.
struct HostPort {
  std::string_view host;
  std::string_view port;
};
std::optional<HostPort> splitHostPort(std::string_view text);

// The host of an endpoint text: the host part when it splits, else the
// whole text. Two endpoints of the same host compare equal by this.
std::string_view endpointHost(std::string_view endpoint);

}  // namespace tq
