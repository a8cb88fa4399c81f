#include "monitor/stats_file.h"

#include <cmath>
#include <expected>
#include <limits>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "util/json.h"
#include "util/strings.h"

namespace tq {
namespace json = boost::json;
namespace {

// How a field is written. Every field is read, whatever its mark.
enum class Write {
  always,
  unlessEmpty,    // left out when equal to its zero value
  nullWhenEmpty,  // a list written as null rather than []
};

template <class R>
struct Tag {};

// The records' fields with their keys in file order; one list per record
// drives both directions: f(key, member, write mark).

template <class V>
void describe(V& f, Tag<bucket>) {
  f("t", &bucket::t);
  f("rx", &bucket::rx);
  f("tx", &bucket::tx);
}

template <class V>
void describe(V& f, Tag<GeoInfo>) {
  f("country", &GeoInfo::country, Write::unlessEmpty);
  f("countryName", &GeoInfo::countryName, Write::unlessEmpty);
  f("asn", &GeoInfo::asn, Write::unlessEmpty);
  f("network", &GeoInfo::network, Write::unlessEmpty);
}

template <class V>
void describe(V& f, Tag<connSession>) {
  f("start", &connSession::start);
  f("end", &connSession::end);
  f("open", &connSession::open, Write::unlessEmpty);
  f("endpoint", &connSession::endpoint);
  f("rx", &connSession::rx);
  f("tx", &connSession::tx);
  f("geo", &connSession::geo, Write::unlessEmpty);
}

template <class V>
void describe(V& f, Tag<latBucket>) {
  f("t", &latBucket::t);
  f("sent", &latBucket::sent);
  f("lost", &latBucket::lost);
  f("min", &latBucket::min, Write::unlessEmpty);
  f("med", &latBucket::med, Write::unlessEmpty);
  f("max", &latBucket::max, Write::unlessEmpty);
  f("rtts", &latBucket::rtts, Write::unlessEmpty);
}

template <class V>
void describe(V& f, Tag<peerStats>) {
  f("lastRx", &peerStats::lastRx);
  f("lastTx", &peerStats::lastTx);
  f("totalRx", &peerStats::totalRx);
  f("totalTx", &peerStats::totalTx);
  f("lastHandshake", &peerStats::lastHandshake);
  f("endpoint", &peerStats::endpoint);
  f("hourly", &peerStats::hourly, Write::nullWhenEmpty);
  f("daily", &peerStats::daily, Write::nullWhenEmpty);
  f("sessions", &peerStats::sessions, Write::unlessEmpty);
  f("latency", &peerStats::latency, Write::unlessEmpty);
}

// ---- encoding ----

json::value encodeValue(const std::string& s) { return json::string(s); }
json::value encodeValue(bool b) { return b; }
json::value encodeValue(int64_t n) { return n; }
json::value encodeValue(uint32_t n) { return static_cast<int64_t>(n); }
json::value encodeValue(double d) { return d; }
json::value encodeValue(const Time& t) {
  // "Never" must read the same on every host, so the zero instant is not
  // shifted into the local zone (where year 1 has an odd mean-time offset).
  return json::string(t.isZero() ? t.rfc3339() : t.rfc3339Local());
}
template <class T>
json::value encodeValue(const std::vector<T>& list);
template <class T>
json::value encodeValue(const std::optional<T>& opt);
template <class R>
json::value encodeValue(const R& record);

template <class T>
json::value encodeValue(const std::vector<T>& list) {
  json::array out;
  out.reserve(list.size());
  for (const T& elem : list) out.push_back(encodeValue(elem));
  return out;
}

template <class T>
json::value encodeValue(const std::optional<T>& opt) {
  return opt ? encodeValue(*opt) : json::value(nullptr);
}

template <class T>
bool isEmpty(const T& value) {
  return value == T{};
}

template <class R>
struct FieldEncoder {
  const R& record;
  json::object& out;

  template <class T>
  void operator()(std::string_view key, T R::*member, Write write = Write::always) {
    const T& value = record.*member;
    if (write == Write::unlessEmpty && isEmpty(value)) return;
    if (write == Write::nullWhenEmpty && isEmpty(value)) {
      out.emplace(key, nullptr);
      return;
    }
    out.emplace(key, encodeValue(value));
  }
};

template <class R>
json::value encodeValue(const R& record) {
  json::object out;
  FieldEncoder<R> encoder{record, out};
  describe(encoder, Tag<R>{});
  return out;
}

// ---- decoding ----

// A decoding failure and where it happened. The path grows at the front
// while the failure travels up, so the success path builds no texts.
struct Problem {
  std::string path;  // "rx", "[2].rx", "hourly[2].rx"
  std::string what;

  Problem&& underKey(std::string_view key) && {
    if (path.empty()) {
      path = key;
    } else if (path.front() == '[') {
      path.insert(0, key);
    } else {
      path.insert(0, fmt::format("{}.", key));
    }
    return std::move(*this);
  }

  Problem&& underIndex(std::size_t i) && {
    // An index follows its list without a dot, also when the path so far
    // starts with a key: "[2]" + "rx" is "[2].rx".
    path.insert(0, path.empty() || path.front() == '[' ? fmt::format("[{}]", i) : fmt::format("[{}].", i));
    return std::move(*this);
  }

  std::string text() const { return path.empty() ? what : fmt::format("{}: {}", path, what); }
};

using Decoded = std::expected<void, Problem>;

std::unexpected<Problem> problem(std::string what) { return std::unexpected<Problem>(Problem{{}, std::move(what)}); }

std::string_view kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "a boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "a number";
    case json::kind::string: return "a string";
    case json::kind::array: return "an array";
    case json::kind::object: return "an object";
  }
  return "an unknown value";
}

std::unexpected<Problem> wrongType(std::string_view want, const json::value& got) {
  return problem(fmt::format("expected {}, got {}", want, kindName(got)));
}

template <class Int>
Decoded decodeInteger(const json::value& v, Int& out) {
  const auto outOfRange = [](auto n) {
    return problem(fmt::format("integer {} out of range {} to {}", n, std::numeric_limits<Int>::min(),
                               std::numeric_limits<Int>::max()));
  };
  if (v.is_int64()) {
    if (!std::in_range<Int>(v.get_int64())) return outOfRange(v.get_int64());
    out = static_cast<Int>(v.get_int64());
    return {};
  }
  if (v.is_uint64()) {
    if (!std::in_range<Int>(v.get_uint64())) return outOfRange(v.get_uint64());
    out = static_cast<Int>(v.get_uint64());
    return {};
  }
  if (v.is_double()) {
    // "1.0", "1e3" and integers beyond 64 bits arrive as doubles; none is
    // an integer as this file writes them.
    std::string text = fmt::format("{}", v.get_double());
    if (std::isfinite(v.get_double()) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return problem(fmt::format("expected an integer, got {}", text));
  }
  return wrongType("an integer", v);
}

Decoded decodeValue(const json::value& v, int64_t& out) { return decodeInteger(v, out); }
Decoded decodeValue(const json::value& v, uint32_t& out) { return decodeInteger(v, out); }

Decoded decodeValue(const json::value& v, double& out) {
  if (v.is_double()) {
    out = v.get_double();
  } else if (v.is_int64()) {
    out = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    out = static_cast<double>(v.get_uint64());
  } else {
    return wrongType("a number", v);
  }
  return {};
}

Decoded decodeValue(const json::value& v, std::string& out) {
  const json::string* s = v.if_string();
  if (s == nullptr) return wrongType("a string", v);
  out.assign(s->data(), s->size());
  return {};
}

Decoded decodeValue(const json::value& v, bool& out) {
  const bool* b = v.if_bool();
  if (b == nullptr) return wrongType("a boolean", v);
  out = *b;
  return {};
}

Decoded decodeValue(const json::value& v, Time& out) {
  const json::string* s = v.if_string();
  if (s == nullptr) return wrongType("an RFC 3339 time text", v);
  Result<Time> t = Time::parseRFC3339(std::string_view(s->data(), s->size()));
  if (!t) return problem(t.error().message());
  out = *t;
  return {};
}

template <class T>
Decoded decodeValue(const json::value& v, std::vector<T>& out);
template <class T>
Decoded decodeValue(const json::value& v, std::optional<T>& out);
template <class R>
Decoded decodeValue(const json::value& v, R& out);

// A member or element: null means the zero value (no value for optionals).
template <class T>
Decoded decodeField(const json::value& v, T& out) {
  if (v.is_null()) {
    out = T{};
    return {};
  }
  return decodeValue(v, out);
}

template <class T>
Decoded decodeValue(const json::value& v, std::vector<T>& out) {
  const json::array* arr = v.if_array();
  if (arr == nullptr) return wrongType("an array", v);
  out.clear();
  out.reserve(arr->size());
  for (std::size_t i = 0; i < arr->size(); ++i) {
    T elem{};
    if (Decoded r = decodeField((*arr)[i], elem); !r) {
      return std::unexpected(std::move(r.error()).underIndex(i));
    }
    out.push_back(std::move(elem));
  }
  return {};
}

template <class T>
Decoded decodeValue(const json::value& v, std::optional<T>& out) {
  if (!out) out.emplace();
  return decodeValue(v, *out);
}

// Applies one member of a JSON object to the field whose key matches it.
template <class R>
struct FieldDecoder {
  std::string_view key;
  const json::value& value;
  R& record;
  bool matched = false;
  Decoded result{};

  template <class T>
  void operator()(std::string_view name, T R::*member, Write = Write::always) {
    if (matched || !equalFoldASCII(name, key)) return;
    matched = true;
    if (Decoded r = decodeField(value, record.*member); !r) {
      result = std::unexpected(std::move(r.error()).underKey(name));
    }
  }
};

// Members are applied in document order, so of two spellings of one key
// the later wins.
template <class R>
Decoded decodeValue(const json::value& v, R& out) {
  const json::object* obj = v.if_object();
  if (obj == nullptr) return wrongType("an object", v);
  for (const json::key_value_pair& member : *obj) {
    FieldDecoder<R> decoder{member.key(), member.value(), out};
    describe(decoder, Tag<R>{});
    if (!decoder.result) return decoder.result;
  }
  return {};
}

// Peer ids are map keys, matched exactly: two ids differing in case are two
// peers. A null peer is one with no history yet.
Decoded decodePeers(const json::value& v, std::map<std::string, peerStats>& out) {
  out.clear();
  if (v.is_null()) return {};
  const json::object* obj = v.if_object();
  if (obj == nullptr) return wrongType("an object", v);
  for (const json::key_value_pair& member : *obj) {
    const std::string id(member.key());
    peerStats peer;
    if (Decoded r = decodeField(member.value(), peer); !r) {
      return std::unexpected(std::move(r.error()).underKey(id));
    }
    out.insert_or_assign(id, std::move(peer));
  }
  return {};
}

Decoded decodeFile(const json::value& v, statsFile& out) {
  const json::object* obj = v.if_object();
  if (obj == nullptr) return wrongType("an object", v);
  for (const json::key_value_pair& member : *obj) {
    if (equalFoldASCII(member.key(), "version")) {
      // null, like a missing key, leaves the version this code writes.
      if (member.value().is_null()) continue;
      if (Decoded r = decodeValue(member.value(), out.version); !r) {
        return std::unexpected(std::move(r.error()).underKey("version"));
      }
    } else if (equalFoldASCII(member.key(), "peers")) {
      if (Decoded r = decodePeers(member.value(), out.peers); !r) {
        return std::unexpected(std::move(r.error()).underKey("peers"));
      }
    }
  }
  return {};
}

}  // namespace

std::string encodeStatsFile(const statsFile& data) {
  json::object peers;
  peers.reserve(data.peers.size());
  for (const auto& [id, peer] : data.peers) peers.emplace(id, encodeValue(peer));
  json::object file;
  file.emplace("version", kStatsFileVersion);
  file.emplace("peers", std::move(peers));
  std::string text = compactJSON(file);
  text.push_back('\n');
  return text;
}

Result<statsFile> decodeStatsFile(std::string_view text) {
  Result<json::value> json = parseJSON(text);
  if (!json) return fail(json.error());
  statsFile data;
  if (Decoded r = decodeFile(*json, data); !r) return fail(Error(r.error().text()));
  return data;
}

}  // namespace tq
