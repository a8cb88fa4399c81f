/*
 * Maps each model record to its JSON keys through one describe overload per record type, which the
 * generic encoder and decoder in tq::jsonrec call back as f(key, member, mark). One list per
 * record therefore fixes both the order keys are written in and the keys that are read, and a
 * field added to a record but not listed here is neither written nor read. encodeConfig and
 * decodeConfig start from the Config list, and the records nested in it are found by their Tag.
 * configText and parseConfigText add the JSON text layer on top: text is parsed first, then
 * decoded.
 */
#include "config/codec.h"

#include <string>
#include <string_view>

#include "util/json.h"
#include "util/json_record.h"

// The model's field lists live in tq::jsonrec, where the record codec
// looks them up by their Tag.
namespace tq::jsonrec {

// The model's fields with their keys, in the order the file lists them.
// One list per record drives both directions: f(key, member, write mark).

template <class V>
void describe(V& f, Tag<TLSConfig>) {
  // A field without a mark is written in every case, so an empty mode still appears in the file.
  f("mode", &TLSConfig::mode);
  f("domain", &TLSConfig::domain, Write::unlessEmpty);
  f("email", &TLSConfig::email, Write::unlessEmpty);
  // For a bool, unlessEmpty leaves the key out when it is false.
  f("staging", &TLSConfig::staging, Write::unlessEmpty);
  f("certFile", &TLSConfig::certFile, Write::unlessEmpty);
  f("keyFile", &TLSConfig::keyFile, Write::unlessEmpty);
}

template <class V>
void describe(V& f, Tag<WebConfig>) {
  f("listen", &WebConfig::listen);
  f("httpListen", &WebConfig::httpListen);
  // tls is a nested record, encoded through its own describe list above.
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
  // A signCount of 0 is left out like any other empty member.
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
  // credProtect is a plain string and is left out when empty; like the optional booleans,
  // minPinLength is left out only when unset.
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
  // flags, authenticator and attestation carry no mark, so each appears as a record even when all
  // its members are left out; only extensions can vanish as a whole.
  f("flags", &Credential::flags);
  f("authenticator", &Credential::authenticator);
  f("attestation", &Credential::attestation);
  f("extensions", &Credential::extensions, Write::unlessEmpty);
}

template <class V>
void describe(V& f, Tag<MFAKey>) {
  f("id", &MFAKey::id);
  f("name", &MFAKey::name);
  // passkey is always written, false included; applyDefaults then drops keys with false when the
  // file is loaded.
  f("passkey", &MFAKey::passkey);
  f("created", &MFAKey::created);
  f("lastUsed", &MFAKey::lastUsed, Write::unlessEmpty);
  f("credential", &MFAKey::credential);
}

template <class V>
void describe(V& f, Tag<UserMFA>) {
  f("totpSecret", &UserMFA::totpSecret, Write::unlessEmpty);
  f("totpAdded", &UserMFA::totpAdded, Write::unlessEmpty);
  // Unlike Config::users, an empty key list is left out rather than written as [].
  f("keys", &UserMFA::keys, Write::unlessEmpty);
  f("recoveryCodes", &UserMFA::recoveryCodes, Write::unlessEmpty);
  f("handle", &UserMFA::handle, Write::unlessEmpty);
}

template <class V>
void describe(V& f, Tag<User>) {
  f("id", &User::id);
  f("username", &User::username);
  f("note", &User::note, Write::unlessEmpty);
  // Written even when empty, which is how "no password set" is stored.
  f("passwordHash", &User::passwordHash);
  f("mustChangePassword", &User::mustChangePassword, Write::unlessEmpty);
  f("created", &User::created);
  // Left out only when the optional is unset; a present but empty UserMFA is still written.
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
  // Same rule as dns: unset and empty lists are kept apart.
  f("allowedIPs", &ClientDefaults::allowedIPs);
  f("keepalive", &ClientDefaults::keepalive);
}

template <class V>
void describe(V& f, Tag<Server>) {
  // No server field has a mark, so empty uplinks, an empty endpoint and an endpointPort of 0 are
  // all written.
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
  // A fails count of 0 is left out.
  f("fails", &SetupLink::fails, Write::unlessEmpty);
}

template <class V>
void describe(V& f, Tag<Peer>) {
  f("id", &Peer::id);
  f("name", &Peer::name);
  // Unlike User::note, a peer's note carries no mark and is written even when empty.
  f("note", &Peer::note);
  f("enabled", &Peer::enabled);
  // Written empty until a configuration has been issued.
  f("publicKey", &Peer::publicKey);
  f("presharedKey", &Peer::presharedKey, Write::unlessEmpty);
  f("ipv4", &Peer::ipv4);
  f("dns", &Peer::dns, Write::unlessEmpty);
  f("allowedIPs", &Peer::allowedIPs, Write::unlessEmpty);
  f("keepalive", &Peer::keepalive, Write::unlessEmpty);  // a present 0 is written
  f("latencyCheck", &Peer::latencyCheck, Write::unlessEmpty);
  f("created", &Peer::created);
  f("configIssued", &Peer::configIssued, Write::unlessEmpty);
  // The setup link is left out when unset.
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
  // version is listed first, so it is the first key in the file.
  f("version", &Config::version);
  f("web", &Config::web);
  f("users", &Config::users);
  f("apiTokens", &Config::apiTokens);
  // Write::never lets a version-1 file's admin record be read for migration while the encoder
  // never puts it back; applyDefaults also resets it after moving it into users.
  f("admin", &Config::admin, Write::never);
  f("server", &Config::server);
  f("peers", &Config::peers);
  f("log", &Config::log);
  f("stats", &Config::stats);
  f("decoy", &Config::decoy);
  f("signin", &Config::signin);
}

}  // namespace tq::jsonrec

namespace tq {
namespace json = boost::json;
namespace {

// Stored times are UTC.
struct utcTimes {
  // The time policy handed to the Encoder: each Time becomes its rfc3339() text.
  static std::string time(const Time& t) { return t.rfc3339(); }
};

}  // namespace

json::value encodeConfig(const Config& cfg) { return jsonrec::Encoder<utcTimes>::value(cfg); }

Result<Config> decodeConfig(const json::value& json) {
  Config cfg;
  // The whole document is decoded into cfg; on failure the decoder's error text becomes a plain
  // Error and the partly filled cfg is discarded.
  if (jsonrec::Decoded r = jsonrec::Decoder::field(json, cfg); !r) return fail(Error(r.error().text()));
  return cfg;
}

std::string configText(const Config& cfg) { return indentedJSON(encodeConfig(cfg)); }

Result<Config> parseConfigText(std::string_view text) {
  Result<json::value> json = parseJSON(text);
  // A syntax error from parseJSON is passed on unchanged, and decoding runs only on a parsed
  // value.
  if (!json) return fail(json.error());
  return decodeConfig(*json);
}

}  // namespace tq
