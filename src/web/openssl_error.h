// OpenSSL's error queue as text.
#pragma once

#include <string>

namespace tq {

// The oldest queued OpenSSL error as text; clears the queue so the next
// failure does not report a stale cause.
std::string opensslError();

}  // namespace tq
