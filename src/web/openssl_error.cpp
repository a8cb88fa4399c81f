/*
 * Turns the first queued OpenSSL error into text and empties the queue afterwards.
 */
#include "web/openssl_error.h"

#include <openssl/err.h>

namespace tq {

std::string opensslError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace tq
