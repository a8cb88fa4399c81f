// The pieces of the server settings endpoints that do not need an App:
// moving the peers into a new IPv4 network and asking an echo service for
// this host's public address.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "config/config.h"
#include "util/error.h"

namespace tq::api {

// The longest the public-address lookup may take, connection included.
inline constexpr std::chrono::milliseconds kDetectIPTimeout{5000};

// Moves every peer of cfg from the network `previous` to cfg.server.ipv4,
// keeping its offset from the network address; cfg.server.ipv4 is stored
// with its host bits cleared. Errors: the parse error of `previous`
// (unchanged), the user errors "IPv4 network must be an IPv4 CIDR" and
// "<network> is too small for the existing peers" (an offset that would
// reach the new broadcast address). On error cfg may be half-changed; the
// caller works on a copy.
Status renumberPeers(Config& cfg, std::string_view previous);

// One HTTPS GET of url (trusting only the authorities in caFile when it is
// not empty) whose answer is this host's public address as plain text.
// Returns the address in canonical form. Errors: "could not detect the
// public IP: <transport error>" and "unexpected answer from the IP
// service", both user errors.
Result<std::string> detectPublicIP(const std::string& url, const std::string& caFile,
                                   std::chrono::milliseconds timeout = kDetectIPTimeout);

}  // namespace tq::api
