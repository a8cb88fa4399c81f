#include "util/error.h"

#include <cstring>

namespace tq {

bool Error::isUser() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->user_) return true;
  }
  return false;
}

int Error::sysErrno() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

Error Error::wrap(std::string_view context) const { return wrapAs(fmt::format("{}: {}", context, text_)); }

Error Error::wrapAs(std::string text) const {
  Error outer(std::move(text));
  outer.cause_ = std::make_shared<const Error>(*this);
  return outer;
}

Error userError(std::string message) {
  Error e(std::move(message));
  e.user_ = true;
  return e;
}

Error sysError(std::string_view context, int err) {
  // strerror_r's GNU form may return a static string instead of filling buf.
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  Error e(context.empty() ? std::string(text) : fmt::format("{}: {}", context, text));
  e.errno_ = err;
  return e;
}

Error joinErrors(const std::vector<Error>& errs) {
  std::string text;
  for (const Error& e : errs) {
    if (!text.empty()) text += '\n';
    text += e.message();
  }
  Error joined(std::move(text));
  // The first failure stays reachable, so isUser and sysErrno still see it.
  if (!errs.empty()) joined.cause_ = std::make_shared<const Error>(errs.front());
  return joined;
}

}  // namespace tq
