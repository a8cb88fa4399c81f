// Parsing of listen addresses: "host:port", "[v6]:port", ":port".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tq::http {

struct ListenAddress {
  std::string host;  // without brackets; empty means every address
  uint16_t port = 0;
};

// Errors are plain texts ("missing port", "invalid port \"x\""); the
// caller adds "listen on <addr>: ".
Result<ListenAddress> parseListenAddress(std::string_view addr);

}  // namespace tq::http
