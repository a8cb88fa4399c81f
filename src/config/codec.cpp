#include "config/codec.h"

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
#include <fmt/format.h>

#include "util/json.h"
#include "util/strings.h"

namespace tq {
namespace json = boost::json;
namespace {

// How a field is written. Every field is read, whatever its mark.
enum class Write {
  always,       // even when empty: [] for an empty list, null for no value
  unlessEmpty,  // left out when equal to its zero value (false, 0, "", [], no value, zero time)
  never,        // format version 1 only: read for migration, dropped on saving
};

template <class R>
struct Tag {};

// The model's fields with their keys, in the order the file lists them.
// One list per record drives both directions: f(key, member, write mark).

template <class V>
void describe(V& f, Tag<TLSConfig>) {
  f("mode", &TLSConfig::mode);
  f("domain", &TLSConfig::domain, Write::unlessEmpty);
  f("email", &TLSConfig::email, Write::unlessEmpty);
  f("staging", &TLSConfig::staging, Write::unlessEmpty);
  f("certFile", &TLSConfig::certFile, Write::unlessEmpty);
  f("keyFile", &TLSConfig::keyFile, Write::unlessEmpty);
}

template <class V>
void describe(V& f, Tag<WebConfig>) {
  f("listen", &WebConfig::listen);
  f("httpListen", &WebConfig::httpListen);
  f("tls", &WebConfig::tls);
  f("sessionHours", &WebConfig::sessionHours);
}

template <class V>
void describe(V& f, Tag<CredentialFlags>) {
  f("userPresent", &CredentialFlags::userPresent);
  f("userVerified", &CredentialFlags::userVerified);
  f("backupEligible", &CredentialFlags::backupEligible);
  f("backupState", &CredentialFlags::backupState);
}

template <class V>
void describe(V& f, Tag<CredentialAuthenticator>) {
  f("AAGUID", &CredentialAuthenticator::AAGUID, Write::unlessEmpty);
  f("signCount", &CredentialAuthenticator::signCount, Write::unlessEmpty);
  f("cloneWarning", &CredentialAuthenticator::cloneWarning, Write::unlessEmpty);
  f("attachment", &CredentialAuthenticator::attachment, Write::unlessEmpty);
}

template <class V>
void describe(V& f, Tag<CredentialAttestation>) {
  f("clientDataJSON", &CredentialAttestation::clientDataJSON, Write::unlessEmpty);
  f("clientDataHash", &CredentialAttestation::clientDataHash, Write::unlessEmpty);
  f("authenticatorData", &CredentialAttestation::authenticatorData, Write::unlessEmpty);
  f("publicKeyAlgorithm", &CredentialAttestation::publicKeyAlgorithm, Write::unlessEmpty);
  f("object", &CredentialAttestation::object, Write::unlessEmpty);
}

template <class V>
void describe(V& f, Tag<CredentialExtensions>) {
  // The optional booleans are written whenever set, false included: "the
  // authenticator said no" differs from "it did not say".
  f("rk", &CredentialExtensions::rk, Write::unlessEmpty);
  f("prfEnabled", &CredentialExtensions::prfEnabled, Write::unlessEmpty);
  f("largeBlobSupported", &CredentialExtensions::largeBlobSupported, Write::unlessEmpty);
  f("hmacSecret", &CredentialExtensions::hmacSecret, Write::unlessEmpty);
  f("credBlobSet", &CredentialExtensions::credBlobSet, Write::unlessEmpty);
  f("credProtect", &CredentialExtensions::credProtect, Write::unlessEmpty);
  f("minPinLength", &CredentialExtensions::minPinLength, Write::unlessEmpty);
}

template <class V>
void describe(V& f, Tag<Credential>) {
  f("id", &Credential::id);
  f("publicKey", &Credential::publicKey);
  f("attestationType", &Credential::attestationType, Write::unlessEmpty);
  f("attestationFormat", &Credential::attestationFormat, Write::unlessEmpty);
  f("transport", &Credential::transport, Write::unlessEmpty);
  f("flags", &Credential::flags);
  f("authenticator", &Credential::authenticator);
  f("attestation", &Credential::attestation);
  f("extensions", &Credential::extensions, Write::unlessEmpty);
}

template <class V>
void describe(V& f, Tag<MFAKey>) {
  f("id", &MFAKey::id);
  f("name", &MFAKey::name);
  f("passkey", &MFAKey::passkey);
  f("created", &MFAKey::created);
  f("lastUsed", &MFAKey::lastUsed, Write::unlessEmpty);
  f("credential", &MFAKey::credential);
}

template <class V>
void describe(V& f, Tag<UserMFA>) {
  f("totpSecret", &UserMFA::totpSecret, Write::unlessEmpty);
  f("totpAdded", &UserMFA::totpAdded, Write::unlessEmpty);
  f("keys", &UserMFA::keys, Write::unlessEmpty);
  f("recoveryCodes", &UserMFA::recoveryCodes, Write::unlessEmpty);
  f("handle", &UserMFA::handle, Write::unlessEmpty);
}

template <class V>
void describe(V& f, Tag<User>) {
  f("id", &User::id);
  f("username", &User::username);
  f("note", &User::note, Write::unlessEmpty);
  f("passwordHash", &User::passwordHash);
  f("mustChangePassword", &User::mustChangePassword, Write::unlessEmpty);
  f("created", &User::created);
  f("mfa", &User::mfa, Write::unlessEmpty);
}

template <class V>
void describe(V& f, Tag<APIToken>) {
  f("id", &APIToken::id);
  f("name", &APIToken::name);
  f("hash", &APIToken::hash);
  f("scope", &APIToken::scope);
  f("userId", &APIToken::userId);
  f("created", &APIToken::created);
}

template <class V>
void describe(V& f, Tag<Admin>) {
  f("username", &Admin::username);
  f("passwordHash", &Admin::passwordHash);
}

template <class V>
void describe(V& f, Tag<ClientDefaults>) {
  // Written as null when absent and [] when empty: the two mean different
  // things (defaults apply / none at all).
  f("dns", &ClientDefaults::dns);
  f("allowedIPs", &ClientDefaults::allowedIPs);
  f("keepalive", &ClientDefaults::keepalive);
}

template <class V>
void describe(V& f, Tag<Server>) {
  f("interface", &Server::interface);
  f("privateKey", &Server::privateKey);
  f("keyCreated", &Server::keyCreated);
  f("listenPort", &Server::listenPort);
  f("mtu", &Server::mtu);
  f("ipv4", &Server::ipv4);
  f("ipv6", &Server::ipv6);
  f("ipv6Enabled", &Server::ipv6Enabled);
  f("endpoint", &Server::endpoint);
  f("endpointPort", &Server::endpointPort);
  f("uplinkV4", &Server::uplinkV4);
  f("uplinkV6", &Server::uplinkV6);
  f("nat", &Server::nat);
  f("peerToPeer", &Server::peerToPeer);
  f("lanAccess", &Server::lanAccess);
  f("openPort", &Server::openPort);
  f("clientDefaults", &Server::clientDefaults);
}

template <class V>
void describe(V& f, Tag<SetupLink>) {
  f("token", &SetupLink::token);
  f("pin", &SetupLink::pin, Write::unlessEmpty);
  f("created", &SetupLink::created);
  f("expires", &SetupLink::expires);
  f("fails", &SetupLink::fails, Write::unlessEmpty);
}

template <class V>
void describe(V& f, Tag<Peer>) {
  f("id", &Peer::id);
  f("name", &Peer::name);
  f("note", &Peer::note);
  f("enabled", &Peer::enabled);
  f("publicKey", &Peer::publicKey);
  f("presharedKey", &Peer::presharedKey, Write::unlessEmpty);
  f("ipv4", &Peer::ipv4);
  f("dns", &Peer::dns, Write::unlessEmpty);
  f("allowedIPs", &Peer::allowedIPs, Write::unlessEmpty);
  f("keepalive", &Peer::keepalive, Write::unlessEmpty);  // a present 0 is written
  f("latencyCheck", &Peer::latencyCheck, Write::unlessEmpty);
  f("created", &Peer::created);
  f("configIssued", &Peer::configIssued, Write::unlessEmpty);
  f("setup", &Peer::setup, Write::unlessEmpty);
}

template <class V>
void describe(V& f, Tag<LogConfig>) {
  f("level", &LogConfig::level);
  f("maxSizeMB", &LogConfig::maxSizeMB);
  f("maxFiles", &LogConfig::maxFiles);
}

template <class V>
void describe(V& f, Tag<StatsConfig>) {
  f("hourlyHours", &StatsConfig::hourlyHours);
  f("dailyDays", &StatsConfig::dailyDays);
  f("geoip", &StatsConfig::geoip, Write::unlessEmpty);  // a present false is written
}

template <class V>
void describe(V& f, Tag<DecoyConfig>) {
  f("enabled", &DecoyConfig::enabled);
  f("page", &DecoyConfig::page);
}

template <class V>
void describe(V& f, Tag<SignInConfig>) {
  f("requireMfa", &SignInConfig::requireMfa);
}

template <class V>
void describe(V& f, Tag<Config>) {
  f("version", &Config::version);
  f("web", &Config::web);
  f("users", &Config::users);
  f("apiTokens", &Config::apiTokens);
  f("admin", &Config::admin, Write::never);
  f("server", &Config::server);
  f("peers", &Config::peers);
  f("log", &Config::log);
  f("stats", &Config::stats);
  f("decoy", &Config::decoy);
  f("signin", &Config::signin);
}

// ---- encoding ----

json::value encodeValue(const std::string& s) { return json::string(s); }
json::value encodeValue(bool b) { return b; }
json::value encodeValue(int64_t n) { return n; }
json::value encodeValue(uint32_t n) { return static_cast<int64_t>(n); }
json::value encodeValue(uint64_t n) { return n; }
json::value encodeValue(const Time& t) { return json::string(t.rfc3339()); }
json::value encodeValue(const Bytes& b) { return json::string(base64Encode(b)); }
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

template <class R>
struct FieldEncoder {
  const R& record;
  json::object& out;

  template <class T>
  void operator()(std::string_view key, T R::*member, Write write = Write::always) {
    const T& value = record.*member;
    if (write == Write::never || (write == Write::unlessEmpty && value == T{})) return;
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
    // The parser keeps "1.0", "1e3" and integers beyond 64 bits as doubles;
    // none of them is an integer as this file writes them.
    std::string text = fmt::format("{}", v.get_double());
    if (std::isfinite(v.get_double()) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return problem(fmt::format("expected an integer, got {}", text));
  }
  return wrongType("an integer", v);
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

Decoded decodeValue(const json::value& v, int64_t& out) { return decodeInteger(v, out); }
Decoded decodeValue(const json::value& v, uint32_t& out) { return decodeInteger(v, out); }
Decoded decodeValue(const json::value& v, uint64_t& out) { return decodeInteger(v, out); }

Decoded decodeValue(const json::value& v, Time& out) {
  const json::string* s = v.if_string();
  if (s == nullptr) return wrongType("an RFC 3339 time text", v);
  Result<Time> t = Time::parseRFC3339(std::string_view(s->data(), s->size()));
  if (!t) return problem(t.error().message());
  out = *t;
  return {};
}

Decoded decodeValue(const json::value& v, Bytes& out) {
  const json::string* s = v.if_string();
  if (s == nullptr) return wrongType("a Base64 text", v);
  std::optional<Bytes> bytes = base64Decode(std::string_view(s->data(), s->size()));
  if (!bytes) return problem(fmt::format("invalid standard Base64 text {}", quote(std::string_view(*s))));
  out = std::move(*bytes);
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
      return std::unexpected(std::move(r.error()).under(fmt::format("[{}]", i)));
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
      result = std::unexpected(std::move(r.error()).under(name));
    }
  }
};

// Members are applied in document order, so when two spellings of a key
// appear the later one wins; a record met twice is merged, as a later
// member only overwrites the fields it names.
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

}  // namespace

json::value encodeConfig(const Config& cfg) { return encodeValue(cfg); }

Result<Config> decodeConfig(const json::value& json) {
  Config cfg;
  if (Decoded r = decodeField(json, cfg); !r) return fail(Error(r.error().text()));
  return cfg;
}

std::string configText(const Config& cfg) { return indentedJSON(encodeConfig(cfg)); }

Result<Config> parseConfigText(std::string_view text) {
  Result<json::value> json = parseJSON(text);
  if (!json) return fail(json.error());
  return decodeConfig(*json);
}

}  // namespace tq
