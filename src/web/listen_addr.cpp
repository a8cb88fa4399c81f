/*
 * Splits a listen address into a host and a numeric port. A bracketed host is taken between "["
 * and "]", and the port must follow a single ":". An unbracketed address is split at its last
 * colon, and its host may be empty (":8080" means every address). The port must be all decimal
 * digits and at most 65535; 0 passes.
 */
#include "web/listen_addr.h"

#include <charconv>

#include "util/strings.h"

namespace tq::http {

Result<ListenAddress> parseListenAddress(std::string_view addr) {
  ListenAddress out;
  std::string_view portText;
  if (addr.starts_with("[")) {
    std::size_t close = addr.find(']');
    // "[::1]" with no closing bracket, and "[::1]" with nothing after it, both fail here or on the
    // next check.
    if (close == std::string_view::npos) return fail(errorf("missing ']' in address"));
    out.host = std::string(addr.substr(1, close - 1));
    std::string_view rest = addr.substr(close + 1);
    // "[::1]8080" fails because a ":" must come straight after "]".
    if (!rest.starts_with(":")) return fail(errorf("missing port"));
    portText = rest.substr(1);
    if (out.host.empty()) return fail(errorf("empty host in brackets"));
  } else {
    std::size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return fail(errorf("missing port"));
    std::string_view host = addr.substr(0, colon);
    // A bare IPv6 literal ("::1:8443") is ambiguous; demand brackets.
    if (host.find(':') != std::string_view::npos) {
      return fail(errorf("too many colons in address (IPv6 needs [brackets])"));
    }
    out.host = std::string(host);
    portText = addr.substr(colon + 1);
  }
  unsigned value = 0;
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
  // from_chars with an unsigned type rejects a sign, and the end-pointer test rejects trailing
  // text: "80x" and "-1" both fail, and "70000" fails the range check.
  if (portText.empty() || ec != std::errc() || p != portText.data() + portText.size() || value > 65535) {
    return fail(errorf("invalid port {}", quote(portText)));
  }
  out.port = static_cast<uint16_t>(value);
  return out;
}

}  // namespace tq::http
