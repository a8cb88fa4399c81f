/*
 * Sets one configured user's password hash. setPassword picks the user, reads the password through
 * readSecret (twice on a terminal), checks the rule, hashes it and writes it through the store's
 * Update. On a terminal, readSecret reads with echo off.
 */
#include "cli/password.h"

#include <cerrno>
#include <ostream>

#include <termios.h>
#include <unistd.h>

#include "auth/secrets.h"
#include "config/store.h"
#include "util/product.h"
#include "util/strings.h"

namespace tq {
namespace {

// Reads bytes one at a time up to and including the first line feed, so
// nothing after the line is consumed. Returns whether a line feed was seen.
Result<bool> readLine(int fd, std::string& line) {
  for (;;) {
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    // Interrupted reads are retried; any other failure ends the read with an error.
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read password", errno));
    }
    if (n == 0) return false;
    line += c;
    if (c == '\n') return true;
  }
}

// Echo stays off only while reading; the old terminal settings come back
// on every path out.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Canonical mode is set so the terminal hands over the line only after Enter.
    quiet.c_lflag |= ICANON;
    // active_ is true only if the change took effect, so the destructor restores nothing when fd
    // is not a terminal or the change failed.
    active_ = ::tcsetattr(fd_, TCSANOW, &quiet) == 0;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

void stripLineEnd(std::string& s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
}

}  // namespace

Result<std::string> readSecret(std::string_view prompt, Console& console) {
  console.err << prompt << std::flush;
  std::string line;
  if (::isatty(console.in)) {
    Result<bool> complete;
    {
      EchoOff quiet(console.in);
      complete = readLine(console.in, line);
    }
    // The typed line feed was not echoed, so one is written to keep later output on its own line.
    console.err << '\n' << std::flush;
    if (!complete) return fail(complete.error());
    stripLineEnd(line);
    // On a terminal, text cut off by end of input still counts; only an empty end of input fails.
    if (!*complete && line.empty()) return fail(Error("read password: end of input"));
    return line;
  }
  Result<bool> complete = readLine(console.in, line);
  if (!complete) return fail(complete.error());
  // Piped input must end with a line feed; e.g. "secret" with no newline is rejected.
  if (!*complete) return fail(Error("read password: input ended without a line feed"));
  stripLineEnd(line);
  return line;
}

Status setPassword(const std::string& configPath, const std::string& user, Console& console) {
  Result<std::unique_ptr<Store>> store = openStore(configPath);
  if (!store) return fail(store.error());
  const Config cfg = (*store)->Get();

  const User* chosen = nullptr;
  if (user.empty()) {
    chosen = &cfg.users.front();  // a valid configuration always has a user
  } else {
    for (const User& u : cfg.users) {
      if (equalFold(u.username, user)) {
        chosen = &u;
        break;
      }
    }
  }
  if (chosen == nullptr) {
    std::vector<std::string> names;
    for (const User& u : cfg.users) names.push_back(u.username);
    return fail(errorf("no user {}; users: {}", quote(user), join(names, ", ")));
  }

  Result<std::string> password = readSecret(fmt::format("New password for {}: ", quote(chosen->username)), console);
  if (!password) return fail(password.error());
  // The rule is checked before the repeat prompt, so a rejected password is typed only once.
  if (Status rule = checkPasswordRule(*password); !rule) return rule;
  if (::isatty(console.in)) {
    Result<std::string> again = readSecret("Repeat password: ", console);
    if (!again) return fail(again.error());
    if (*again != *password) return fail(Error("passwords do not match"));
  }

  Result<std::string> hash = hashPassword(*password);
  if (!hash) return fail(hash.error());
  // The id is copied so the lambda finds the user in the configuration Update hands it, not in the
  // copy cfg.
  const std::string id = chosen->id;
  Status saved = (*store)->Update([&](Config& c) -> Status {
    for (User& u : c.users) {
      if (u.id == id) {
        u.passwordHash = *hash;
        u.mustChangePassword = false;
        return {};
      }
    }
    return fail(errorf("user {} disappeared", quote(chosen->username)));
  });
  if (!saved) return saved;
  console.err << fmt::format("Password for {} saved.\n", quote(chosen->username));
  return {};
}

}  // namespace tq
