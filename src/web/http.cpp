/*
 * Implements the header list and query helpers behind Request and Response. Headers keeps its
 * fields as an ordered vector, and each lookup scans it, comparing names without regard to ASCII
 * case. Query lookups split the raw query on "&" and percent-decode each pair before comparing.
 */
#include "web/http.h"

#include <algorithm>

#include "util/strings.h"

namespace tq::http {

// Linear scan, so the earliest matching field wins, even when later repeats exist.
std::string_view Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalFoldASCII(k, name)) return v;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return equalFoldASCII(f.first, name); });
}

void Headers::set(std::string_view name, std::string value) {
  // Keep the first occurrence's position so a rewritten header stays where
  // the handler first put it.
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const auto& f) { return equalFoldASCII(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::move(value));
    return;
  }
  it->second = std::move(value);
  // Later duplicates are dropped, and the first field keeps the case it was stored with: [A:1,
  // B:2, a:3] after set("A", "x") becomes [A:x, B:2].
  fields_.erase(std::remove_if(std::next(it), fields_.end(),
                               [&](const auto& f) { return equalFoldASCII(f.first, name); }),
                fields_.end());
}

void Headers::add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const auto& f) { return equalFoldASCII(f.first, name); }),
                fields_.end());
}

namespace {

// Returns -1 for anything that is not a hex digit, which percentDecode treats as a malformed
// escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls fn(key, value) for each well-formed "key=value" pair, decoded, in
// order; fn returns false to stop. Pairs with a malformed escape are
// skipped, as browsers and most servers do, rather than failing the lookup.
template <class Fn>
void forEachQueryPair(std::string_view query, Fn&& fn) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // An empty pair, from "a=1&&b=2" or a trailing "&", is skipped without a call.
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq), true);
    // A key with no "=" gets an empty value, so "flag" decodes as key "flag", value "".
    auto value = percentDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    if (!fn(*key, *value)) return;
  }
}

}  // namespace

std::string Request::queryValue(std::string_view key) const {
  std::string out;
  // The value is moved out of the decoded pair, which is discarded after the callback.
  forEachQueryPair(query, [&](const std::string& k, std::string& v) {
    if (k != key) return true;
    out = std::move(v);
    return false;
  });
  return out;
}

bool Request::hasQuery(std::string_view key) const {
  bool found = false;
  forEachQueryPair(query, [&](const std::string& k, const std::string&) {
    found = k == key;
    // Returning !found stops the scan at the first pair whose key matches.
    return !found;
  });
  return found;
}

std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two characters after "%": "%4" at the end of the text fails rather than
      // being copied as is.
      if (s.size() - i < 3) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" becomes "/", so a decoded path can gain separators that the raw path did not have.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace tq::http
