// Setting a user's password from the command line.
#pragma once

#include <string>
#include <string_view>

#include "cli/cli.h"
#include "util/error.h"

namespace tq {

// Opens the store at configPath (creating a complete file when there is
// none), picks the user (the first one when user is empty, else the first
// whose name matches ignoring case), reads the new password, checks the
// password rule, hashes it and saves it. On a terminal the password is read
// twice without echo; from a pipe it is read once and must end with a line
// feed. Any failure leaves the stored hash as it was.
Status setPassword(const std::string& configPath, const std::string& user, Console& console);

// Writes prompt to the error stream and reads one line: without echo from a
// terminal, else up to and including the first line feed (trailing CR and
// LF removed). Input that ends before a line feed is an error, so a
// truncated pipe never sets a truncated password.
Result<std::string> readSecret(std::string_view prompt, Console& console);

}  // namespace tq
