// Errors as values.
//
// Every fallible operation returns `Result<T>` (or `Status` when there is no
// value): either the value or an `Error`. Nothing is thrown across module
// boundaries.
//
// An `Error` is a message plus an optional wrapped cause. Wrapping adds
// context in front of the cause's text ("open log: permission denied"),
// keeps the cause reachable, and keeps two facts that callers branch on:
//  - whether a user error is anywhere in the chain (`isUser`): its text was
//    written for the person who caused it; the HTTP layer answers it with
//    400 and every other error with 500;
//  - the operating-system error number, if one is anywhere in the chain
//    (`sysErrno`), so callers can tell "file not found" from other failures.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tq {

class Error {
 public:
  // A plain (internal) error with the given text.
  explicit Error(std::string message) : text_(std::move(message)) {}

  // The full text: the contexts added by wrapping, then the innermost cause.
  const std::string& message() const { return text_; }

  // True when this error or any error it wraps is a user error.
  bool isUser() const;

  // The errno value of the first system error in the chain, or 0.
  int sysErrno() const;

  // The wrapped cause, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // A new error reading "<context>: <this error's text>" that wraps this one.
  Error wrap(std::string_view context) const;

  // A new error with exactly `text` that wraps this one, for messages that
  // put the cause elsewhere than at the end ("create wg0: <cause> (hint)").
  Error wrapAs(std::string text) const;

 private:
  friend Error userError(std::string message);
  friend Error sysError(std::string_view context, int err);
  friend Error joinErrors(const std::vector<Error>& errs);

  std::string text_;
  bool user_ = false;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// `return fail(err);` from a function returning Result<T> or Status.
inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// An error whose text is shown to the caller unchanged (HTTP status 400).
Error userError(std::string message);

// "<context>: <strerror(err)>", remembering err for sysErrno().
Error sysError(std::string_view context, int err);

// Several independent failures as one error, one cause per line.
// Precondition: errs is not empty.
Error joinErrors(const std::vector<Error>& errs);

// A user error with a formatted text.
template <class... Args>
Error badRequest(fmt::format_string<Args...> format, Args&&... args) {
  return userError(fmt::format(format, std::forward<Args>(args)...));
}

// A plain error with a formatted text.
template <class... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// `cause` wrapped in a formatted context: wrapf(err, "open {}", path).
template <class... Args>
Error wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return cause.wrap(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace tq
