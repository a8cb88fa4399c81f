// Records <-> JSON, driven by one field list per record.
//
// A file format lists each record's fields once, as an overload in
// namespace tq::jsonrec:
//
//   template <class V>
//   void describe(V& f, Tag<bucket>) {
//     f("t", &bucket::t);
//     f("rx", &bucket::rx, Write::unlessEmpty);
//   }
//
// and the same list drives both directions. Encoding writes the members in
// list order, honouring the Write marks; times are written by the format's
// style (Encoder<Style>). Decoding follows the files' reading rules:
//  - members apply in document order and match keys ignoring ASCII case,
//    so of two spellings of one key the later wins; unknown keys are
//    ignored;
//  - a missing member keeps the field's value, null gives its zero value
//    (no value for optionals);
//  - a value of the wrong type fails the decode with a Problem naming the
//    path ("peers[3].listenPort: expected an integer, got a string");
//    integers must be written without fraction or exponent and fit;
//  - times are RFC 3339 texts, byte strings standard Base64 with padding.
// Supported field types: std::string, bool, int64_t, uint32_t, uint64_t,
// double, Time, Bytes, std::vector and std::optional of those, and
// described records.
#pragma once

#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "util/codec.h"
#include "util/strings.h"
#include "util/time.h"

namespace tq::jsonrec {

namespace json = boost::json;

// How a field is written. Every field is read, whatever its mark.
enum class Write {
  always,         // even when empty: [] for an empty list, null for no value
  unlessEmpty,    // left out when equal to its zero value (false, 0, "", [], no value, zero time)
  nullWhenEmpty,  // a list written as null rather than [] when empty
  never,          // read (for migration), never written
};

template <class R>
struct Tag {};

// ---- encoding ----------------------------------------------------------

// Style supplies `static std::string time(const Time&)`.
template <class Style>
struct Encoder {
  static json::value value(const std::string& s) { return json::string(s); }
  static json::value value(bool b) { return b; }
  static json::value value(int64_t n) { return n; }
  static json::value value(uint32_t n) { return static_cast<int64_t>(n); }
  static json::value value(uint64_t n) { return n; }
  static json::value value(double d) { return d; }
  static json::value value(const Time& t) { return json::string(Style::time(t)); }
  static json::value value(const Bytes& b) { return json::string(base64Encode(b)); }

  template <class T>
  static json::value value(const std::vector<T>& list) {
    json::array out;
    out.reserve(list.size());
    for (const T& elem : list) out.push_back(value(elem));
    return out;
  }

  template <class T>
  static json::value value(const std::optional<T>& opt) {
    return opt ? value(*opt) : json::value(nullptr);
  }

  template <class R>
  struct Fields {
    const R& record;
    json::object& out;

    template <class T>
    void operator()(std::string_view key, T R::*member, Write write = Write::always) {
      const T& v = record.*member;
      if (write == Write::never) return;
      if (write != Write::always && v == T{}) {
        if (write == Write::nullWhenEmpty) out.emplace(key, nullptr);
        return;
      }
      out.emplace(key, value(v));
    }
  };

  template <class R>
  static json::value value(const R& record) {
    json::object out;
    Fields<R> fields{record, out};
    describe(fields, Tag<R>{});
    return out;
  }
};

// ---- decoding ----------------------------------------------------------

// A decoding failure and where it happened. The path grows at the front
// while the failure travels up, so the success path builds no texts.
struct Problem {
  std::string path;  // "listenPort", "[3].name", "peers[3].name"
  std::string what;

  // step: a key ("server") or an index ("[3]").
  Problem&& under(std::string_view step) && {
    if (path.empty()) {
      path = step;
    } else if (path.front() == '[') {
      path.insert(0, step);
    } else {
      path.insert(0, fmt::format("{}.", step));
    }
    return std::move(*this);
  }

  std::string text() const { return path.empty() ? what : fmt::format("{}: {}", path, what); }
};

using Decoded = std::expected<void, Problem>;

inline std::unexpected<Problem> problem(std::string what) {
  return std::unexpected<Problem>(Problem{{}, std::move(what)});
}

inline std::string_view kindName(const json::value& v) {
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

inline std::unexpected<Problem> wrongType(std::string_view want, const json::value& got) {
  return problem(fmt::format("expected {}, got {}", want, kindName(got)));
}

struct Decoder {
  template <class Int>
  static Decoded integer(const json::value& v, Int& out) {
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
      // The parser keeps "1.0", "1e3" and integers beyond 64 bits as
      // doubles; none of them is an integer as these files write them.
      std::string text = fmt::format("{}", v.get_double());
      if (std::isfinite(v.get_double()) && text.find_first_of(".e") == std::string::npos) text += ".0";
      return problem(fmt::format("expected an integer, got {}", text));
    }
    return wrongType("an integer", v);
  }

  static Decoded value(const json::value& v, int64_t& out) { return integer(v, out); }
  static Decoded value(const json::value& v, uint32_t& out) { return integer(v, out); }
  static Decoded value(const json::value& v, uint64_t& out) { return integer(v, out); }

  static Decoded value(const json::value& v, double& out) {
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

  static Decoded value(const json::value& v, std::string& out) {
    const json::string* s = v.if_string();
    if (s == nullptr) return wrongType("a string", v);
    out.assign(s->data(), s->size());
    return {};
  }

  static Decoded value(const json::value& v, bool& out) {
    const bool* b = v.if_bool();
    if (b == nullptr) return wrongType("a boolean", v);
    out = *b;
    return {};
  }

  static Decoded value(const json::value& v, Time& out) {
    const json::string* s = v.if_string();
    if (s == nullptr) return wrongType("an RFC 3339 time text", v);
    Result<Time> t = Time::parseRFC3339(std::string_view(s->data(), s->size()));
    if (!t) return problem(t.error().message());
    out = *t;
    return {};
  }

  static Decoded value(const json::value& v, Bytes& out) {
    const json::string* s = v.if_string();
    if (s == nullptr) return wrongType("a Base64 text", v);
    std::optional<Bytes> bytes = base64Decode(std::string_view(s->data(), s->size()));
    if (!bytes) return problem(fmt::format("invalid standard Base64 text {}", quote(std::string_view(*s))));
    out = std::move(*bytes);
    return {};
  }

  // A member or element: null means the zero value (no value for optionals).
  template <class T>
  static Decoded field(const json::value& v, T& out) {
    if (v.is_null()) {
      out = T{};
      return {};
    }
    return value(v, out);
  }

  template <class T>
  static Decoded value(const json::value& v, std::vector<T>& out) {
    const json::array* arr = v.if_array();
    if (arr == nullptr) return wrongType("an array", v);
    out.clear();
    out.reserve(arr->size());
    for (std::size_t i = 0; i < arr->size(); ++i) {
      T elem{};
      if (Decoded r = field((*arr)[i], elem); !r) {
        return std::unexpected(std::move(r.error()).under(fmt::format("[{}]", i)));
      }
      out.push_back(std::move(elem));
    }
    return {};
  }

  template <class T>
  static Decoded value(const json::value& v, std::optional<T>& out) {
    if (!out) out.emplace();
    return value(v, *out);
  }

  // Applies one member of a JSON object to the field whose key matches it.
  template <class R>
  struct Fields {
    std::string_view key;
    const json::value& got;
    R& record;
    bool matched = false;
    Decoded result{};

    template <class T>
    void operator()(std::string_view name, T R::*member, Write = Write::always) {
      if (matched || !equalFoldASCII(name, key)) return;
      matched = true;
      if (Decoded r = field(got, record.*member); !r) result = std::unexpected(std::move(r.error()).under(name));
    }
  };

  // Members are applied in document order, so when two spellings of a key
  // appear the later one wins; a record met twice is merged, as a later
  // member only overwrites the fields it names.
  template <class R>
  static Decoded value(const json::value& v, R& out) {
    const json::object* obj = v.if_object();
    if (obj == nullptr) return wrongType("an object", v);
    for (const json::key_value_pair& member : *obj) {
      Fields<R> fields{member.key(), member.value(), out};
      describe(fields, Tag<R>{});
      if (!fields.result) return fields.result;
    }
    return {};
  }
};

}  // namespace tq::jsonrec
