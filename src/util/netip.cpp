#include "util/netip.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

namespace tq {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four decimal fields of 0..255 separated by dots. A leading zero is
// refused because some parsers read "010" as octal 8: accepting it would
// let the same text mean different addresses to us and to other tools.
std::optional<std::array<uint8_t, 4>> parseDotted(std::string_view s) {
  std::array<uint8_t, 4> out{};
  std::size_t pos = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (pos >= s.size() || s[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    int value = 0;
    while (pos < s.size() && isDigit(s[pos]) && pos - start < 3) {
      value = value * 10 + (s[pos] - '0');
      ++pos;
    }
    const std::size_t len = pos - start;
    if (len == 0 || value > 255) return std::nullopt;
    if (len > 1 && s[start] == '0') return std::nullopt;
    out[static_cast<std::size_t>(field)] = static_cast<uint8_t>(value);
  }
  if (pos != s.size()) return std::nullopt;
  return out;
}

// RFC 4291 text form without zone: up to eight groups of one to four hex
// digits, at most one "::" standing for one or more zero groups, and an
// optional dotted IPv4 tail in place of the last two groups.
std::optional<std::array<uint8_t, 16>> parseIPv6(std::string_view s) {
  std::array<uint8_t, 16> out{};
  std::size_t i = 0;  // bytes written
  int ellipsis = -1;  // byte position of "::"
  std::size_t pos = 0;

  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    pos = 2;
    if (pos == s.size()) return out;  // "::"
  }
  while (i < 16) {
    const std::size_t start = pos;
    unsigned value = 0;
    while (pos < s.size() && hexValue(s[pos]) >= 0) {
      if (pos - start >= 4) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(hexValue(s[pos]));
      ++pos;
    }
    if (pos == start) return std::nullopt;  // empty group

    if (pos < s.size() && s[pos] == '.') {
      // The IPv4 tail: it must end the text and fill exactly the last four
      // bytes, unless "::" makes room.
      if (ellipsis < 0 && i != 12) return std::nullopt;
      if (i + 4 > 16) return std::nullopt;
      auto v4 = parseDotted(s.substr(start));
      if (!v4) return std::nullopt;
      for (std::size_t k = 0; k < 4; ++k) out[i + k] = (*v4)[k];
      i += 4;
      pos = s.size();
      break;
    }

    out[i] = static_cast<uint8_t>(value >> 8);
    out[i + 1] = static_cast<uint8_t>(value & 0xff);
    i += 2;

    if (pos == s.size()) break;
    if (s[pos] != ':') return std::nullopt;
    ++pos;
    if (pos == s.size()) return std::nullopt;  // trailing single colon
    if (s[pos] == ':') {
      if (ellipsis >= 0) return std::nullopt;  // second "::"
      ellipsis = static_cast<int>(i);
      ++pos;
      if (pos == s.size()) break;
    }
  }
  if (pos != s.size()) return std::nullopt;  // more than eight groups

  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;  // too few groups
    const std::size_t gap = 16 - i;
    const auto e = static_cast<std::size_t>(ellipsis);
    for (std::size_t k = i; k-- > e;) out[k + gap] = out[k];
    for (std::size_t k = e; k < e + gap; ++k) out[k] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one zero group
  }
  return out;
}

std::optional<int> parseBits(std::string_view s) {
  // Decimal without sign or leading zeros, so every prefix length has one
  // spelling; three digits are enough for 128.
  if (s.empty() || s.size() > 3) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

uint32_t last32(const std::array<uint8_t, 16>& b) {
  return (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | uint32_t{b[15]};
}

[[noreturn]] void brokenPrecondition(const char* what) {
  std::fprintf(stderr, "netip: broken precondition: %s\n", what);
  std::abort();
}

}  // namespace

IPAddr IPAddr::v4(uint32_t value) {
  IPAddr a;
  a.is4_ = true;
  a.bytes_[10] = 0xff;
  a.bytes_[11] = 0xff;
  a.bytes_[12] = static_cast<uint8_t>(value >> 24);
  a.bytes_[13] = static_cast<uint8_t>(value >> 16);
  a.bytes_[14] = static_cast<uint8_t>(value >> 8);
  a.bytes_[15] = static_cast<uint8_t>(value);
  return a;
}

IPAddr IPAddr::v6(const std::array<uint8_t, 16>& bytes) {
  IPAddr a;
  a.is4_ = false;
  a.bytes_ = bytes;
  return a;
}

std::optional<IPAddr> IPAddr::parse(std::string_view text, bool allowZone) {
  if (text.find(':') == std::string_view::npos) {
    auto v4 = parseDotted(text);
    if (!v4) return std::nullopt;
    return IPAddr::v4((uint32_t{(*v4)[0]} << 24) | (uint32_t{(*v4)[1]} << 16) |
                      (uint32_t{(*v4)[2]} << 8) | uint32_t{(*v4)[3]});
  }
  std::string_view zone;
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    zone = text.substr(pct + 1);
    text = text.substr(0, pct);
    if (!allowZone || zone.empty()) return std::nullopt;
  }
  auto bytes = parseIPv6(text);
  if (!bytes) return std::nullopt;
  IPAddr a = IPAddr::v6(*bytes);
  a.zone_ = std::string(zone);
  return a;
}

bool IPAddr::is4In6() const {
  if (is4_) return false;
  for (std::size_t k = 0; k < 10; ++k) {
    if (bytes_[k] != 0) return false;
  }
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

uint32_t IPAddr::v4Value() const {
  if (!is4_) brokenPrecondition("v4Value of an IPv6 address");
  return last32(bytes_);
}

IPAddr IPAddr::withoutZone() const {
  IPAddr a = *this;
  a.zone_.clear();
  return a;
}

// The classification helpers look through the IPv4-mapped form, as the
// kernel does when it routes such an address.
bool IPAddr::isLoopback() const {
  if (is4_ || is4In6()) return bytes_[12] == 127;
  for (std::size_t k = 0; k < 15; ++k) {
    if (bytes_[k] != 0) return false;
  }
  return bytes_[15] == 1;
}

bool IPAddr::isLinkLocalUnicast() const {
  if (is4_ || is4In6()) return bytes_[12] == 169 && bytes_[13] == 254;
  return bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

bool IPAddr::isGlobalUnicast() const {
  if (is4_ || is4In6()) {
    const uint32_t v = last32(bytes_);
    if (v == 0 || v == 0xffffffffu) return false;  // unspecified, broadcast
    if ((v >> 24) == 127) return false;
    if ((v >> 16) == 0xa9fe) return false;
    if ((v >> 28) == 0xe) return false;  // multicast 224.0.0.0/4
    return true;
  }
  bool unspecified = true;
  for (uint8_t b : bytes_) {
    if (b != 0) unspecified = false;
  }
  if (unspecified || isLoopback() || isLinkLocalUnicast()) return false;
  return bytes_[0] != 0xff;  // multicast ff00::/8
}

std::string IPAddr::str() const {
  if (is4_) {
    return fmt::format("{}.{}.{}.{}", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  }
  std::string out;
  if (is4In6()) {
    out = fmt::format("::ffff:{}.{}.{}.{}", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  } else {
    std::array<unsigned, 8> groups{};
    for (std::size_t g = 0; g < 8; ++g) groups[g] = (unsigned{bytes_[2 * g]} << 8) | bytes_[2 * g + 1];
    // The longest run of at least two zero groups, the first on a tie
    // (RFC 5952 section 4.2).
    int bestStart = -1;
    int bestLen = 1;
    for (int g = 0; g < 8;) {
      if (groups[static_cast<std::size_t>(g)] != 0) {
        ++g;
        continue;
      }
      int end = g;
      while (end < 8 && groups[static_cast<std::size_t>(end)] == 0) ++end;
      if (end - g > bestLen) {
        bestStart = g;
        bestLen = end - g;
      }
      g = end;
    }
    for (int g = 0; g < 8; ++g) {
      if (g == bestStart) {
        out += "::";
        g += bestLen - 1;
        continue;
      }
      if (!out.empty() && out.back() != ':') out += ':';
      out += fmt::format("{:x}", groups[static_cast<std::size_t>(g)]);
    }
  }
  if (!zone_.empty()) {
    out += '%';
    out += zone_;
  }
  return out;
}

IPPrefix::IPPrefix(IPAddr addr, int bits) : addr_(std::move(addr)), bits_(bits) {
  if (bits < 0 || bits > addr_.bitLen()) brokenPrecondition("prefix length out of range");
  if (!addr_.zone().empty()) brokenPrecondition("prefix address with zone");
}

std::optional<IPPrefix> IPPrefix::parse(std::string_view text) {
  const auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = IPAddr::parse(text.substr(0, slash), false);
  if (!addr) return std::nullopt;
  auto bits = parseBits(text.substr(slash + 1));
  if (!bits || *bits > addr->bitLen()) return std::nullopt;
  return IPPrefix(std::move(*addr), *bits);
}

IPPrefix IPPrefix::masked() const {
  std::array<uint8_t, 16> b = addr_.bytes16();
  // IPv4 lives in the last four bytes; the mapped head is never masked.
  const int offset = addr_.is4() ? 96 : 0;
  for (int bit = offset + bits_; bit < 128; ++bit) {
    b[static_cast<std::size_t>(bit / 8)] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
  }
  if (addr_.is4()) {
    return IPPrefix(IPAddr::v4(last32(b)), bits_);
  }
  return IPPrefix(IPAddr::v6(b), bits_);
}

bool IPPrefix::contains(const IPAddr& ip) const {
  // A zoned address belongs to one link, a prefix to none: never inside.
  if (ip.is4() != addr_.is4() || !ip.zone().empty()) return false;
  return IPPrefix(ip, bits_).masked().addr() == masked().addr();
}

bool IPPrefix::overlaps(const IPPrefix& other) const {
  if (addr_.is4() != other.addr_.is4()) return false;
  const int bits = std::min(bits_, other.bits_);
  return IPPrefix(addr_, bits).masked() == IPPrefix(other.addr_, bits).masked();
}

std::string IPPrefix::str() const { return fmt::format("{}/{}", addr_.str(), bits_); }

std::optional<HostPort> splitHostPort(std::string_view text) {
  std::string_view host;
  std::size_t colon;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    colon = close + 1;
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  } else {
    colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  const std::string_view port = text.substr(colon + 1);
  if (host.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  return HostPort{host, port};
}

std::string_view endpointHost(std::string_view endpoint) {
  if (auto hp = splitHostPort(endpoint)) return hp->host;
  return endpoint;
}

}  // namespace tq
