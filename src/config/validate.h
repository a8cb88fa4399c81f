// The rules a stored configuration must satisfy.
//
// Each failure's text is written for the administrator and names the first
// broken rule, in a fixed order (server, client defaults, log, stats, decoy,
// TLS, users, tokens, peers); names and values in messages are quoted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "util/error.h"

namespace tq {

// Nothing, or the first broken rule.
Status validate(const Config& cfg);

// 1 to 32 of ASCII letters, digits, ".", "@", "_", "-", not starting with
// "-" or ".".
Status validateUsername(std::string_view name);

// The user-name characters, then: not only digits, not starting with "-"
// or ".", and not "server".
Status validatePeerName(std::string_view name);

// Every entry an IP address (an IPv6 zone allowed), or, with networks set,
// every entry a network in CIDR form (host bits may be set). The message
// names the label and the first bad entry.
Status validateHostList(const std::vector<std::string>& entries, std::string_view label, bool networks);

}  // namespace tq
