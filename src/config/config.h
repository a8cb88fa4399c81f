// The configuration model: everything the service is told, as stored in
// config.json.
//
// Plain records with value semantics: copying a Config is a deep copy, and
// a copy made by value equals what saving and loading it again would give
// (see codec.h). Fields carry their JSON key in lower camel case; the JSON
// rules per field (omitted when empty, null versus [], optional values) are
// noted where they are not the default "always written".
//
// Rules about the values (ranges, formats, uniqueness) live in validate.h;
// defaults and first-run identity in defaults.h; loading, saving and
// concurrent access in store.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/codec.h"
#include "util/time.h"

namespace tq {

// The current format version of config.json. Older files are upgraded on
// load; newer ones are refused.
inline constexpr int64_t kConfigVersion = 2;

struct TLSConfig {
  std::string mode;      // "acme", "selfsigned", "files" or "off"
  std::string domain;    // omitted when empty; required for "acme"
  std::string email;     // omitted when empty; ACME account contact
  bool staging = false;  // omitted when false; ACME staging directory
  std::string certFile;  // omitted when empty; mode "files"
  std::string keyFile;   // omitted when empty; mode "files"

  friend bool operator==(const TLSConfig&, const TLSConfig&) = default;
};

struct WebConfig {
  std::string listen;      // host:port of the HTTPS (or, with TLS off, HTTP) listener
  std::string httpListen;  // host:port of the redirect/ACME listener; empty: none
  TLSConfig tls;
  int64_t sessionHours = 0;

  friend bool operator==(const WebConfig&, const WebConfig&) = default;
};

// The WebAuthn credential record of a passkey, kept exactly as registered.
struct CredentialFlags {
  bool userPresent = false;
  bool userVerified = false;
  bool backupEligible = false;
  bool backupState = false;  // all four always written

  friend bool operator==(const CredentialFlags&, const CredentialFlags&) = default;
};

struct CredentialAuthenticator {  // written as a record; members omitted when empty
  Bytes AAGUID;
  uint32_t signCount = 0;
  bool cloneWarning = false;
  std::string attachment;

  friend bool operator==(const CredentialAuthenticator&, const CredentialAuthenticator&) = default;
};

struct CredentialAttestation {  // written as a record; members omitted when empty
  Bytes clientDataJSON;
  Bytes clientDataHash;
  Bytes authenticatorData;
  int64_t publicKeyAlgorithm = 0;
  Bytes object;

  friend bool operator==(const CredentialAttestation&, const CredentialAttestation&) = default;
};

struct CredentialExtensions {  // omitted when every member is empty; members too
  std::optional<bool> rk;
  std::optional<bool> prfEnabled;
  std::optional<bool> largeBlobSupported;
  std::optional<bool> hmacSecret;
  std::optional<bool> credBlobSet;
  std::string credProtect;
  std::optional<uint64_t> minPinLength;

  bool empty() const { return *this == CredentialExtensions{}; }
  friend bool operator==(const CredentialExtensions&, const CredentialExtensions&) = default;
};

struct Credential {
  Bytes id;
  Bytes publicKey;                // COSE key
  std::string attestationType;    // omitted when empty
  std::string attestationFormat;  // omitted when empty
  std::vector<std::string> transport;  // omitted when empty
  CredentialFlags flags;
  CredentialAuthenticator authenticator;
  CredentialAttestation attestation;
  CredentialExtensions extensions;

  friend bool operator==(const Credential&, const Credential&) = default;
};

struct MFAKey {
  std::string id;
  std::string name;
  bool passkey = false;  // keys with false are dropped on load
  Time created;
  Time lastUsed;  // omitted when zero
  Credential credential;

  friend bool operator==(const MFAKey&, const MFAKey&) = default;
};

struct UserMFA {
  std::string totpSecret;                  // omitted when empty
  Time totpAdded;                          // omitted when zero
  std::vector<MFAKey> keys;                // omitted when empty
  std::vector<std::string> recoveryCodes;  // omitted when empty; stored digests
  Bytes handle;                            // omitted when empty; WebAuthn user handle

  friend bool operator==(const UserMFA&, const UserMFA&) = default;
};

struct User {
  std::string id;  // UUID v4 text
  std::string username;
  std::string note;  // omitted when empty
  std::string passwordHash;  // empty: no password set
  bool mustChangePassword = false;  // omitted when false
  Time created;
  std::optional<UserMFA> mfa;  // omitted when absent

  friend bool operator==(const User&, const User&) = default;
};

struct APIToken {
  std::string id;
  std::string name;
  std::string hash;   // "sha256:<hex>" of the token text
  std::string scope;  // "ro" or "rw"
  std::string userId;
  Time created;

  friend bool operator==(const APIToken&, const APIToken&) = default;
};

// The single administrator of format version 1; read for migration only,
// never written.
struct Admin {
  std::string username;
  std::string passwordHash;

  friend bool operator==(const Admin&, const Admin&) = default;
};

struct ClientDefaults {
  // Absent or null: the defaults apply (filled in on load). An explicitly
  // empty list stays empty and is written as [].
  std::optional<std::vector<std::string>> dns;
  std::optional<std::vector<std::string>> allowedIPs;
  int64_t keepalive = 0;  // seconds; 0: none

  friend bool operator==(const ClientDefaults&, const ClientDefaults&) = default;
};

struct Server {
  std::string interface;
  std::string privateKey;  // base64 WireGuard key
  Time keyCreated;
  int64_t listenPort = 0;
  int64_t mtu = 0;
  std::string ipv4;  // network in CIDR form; the server owns the first host address
  std::string ipv6;  // network in CIDR form, /96 or shorter
  bool ipv6Enabled = false;
  std::string endpoint;  // host name or address clients connect to
  int64_t endpointPort = 0;  // 0: listenPort
  std::string uplinkV4;  // empty: detected
  std::string uplinkV6;  // empty: detected
  bool nat = false;
  bool peerToPeer = false;
  bool lanAccess = false;
  bool openPort = false;
  ClientDefaults clientDefaults;

  friend bool operator==(const Server&, const Server&) = default;
};

struct SetupLink {
  std::string token;
  std::string pin;  // omitted when empty
  Time created;
  Time expires;
  int64_t fails = 0;  // omitted when 0

  friend bool operator==(const SetupLink&, const SetupLink&) = default;
};

struct Peer {
  std::string id;
  std::string name;
  std::string note;  // written even when empty
  bool enabled = false;
  std::string publicKey;     // empty until a configuration was issued
  std::string presharedKey;  // omitted when empty
  std::string ipv4;          // address without prefix length
  std::vector<std::string> dns;         // omitted when empty; overrides the default
  std::vector<std::string> allowedIPs;  // omitted when empty; overrides the default
  std::optional<int64_t> keepalive;     // omitted when absent; a present 0 means none
  std::string latencyCheck;  // omitted when empty; "active" or "always"
  Time created;
  Time configIssued;  // omitted when zero
  std::optional<SetupLink> setup;  // omitted when absent

  friend bool operator==(const Peer&, const Peer&) = default;
};

struct LogConfig {
  std::string level;
  int64_t maxSizeMB = 0;
  int64_t maxFiles = 0;

  friend bool operator==(const LogConfig&, const LogConfig&) = default;
};

struct StatsConfig {
  int64_t hourlyHours = 0;
  int64_t dailyDays = 0;
  std::optional<bool> geoip;  // omitted when absent; absent means on

  friend bool operator==(const StatsConfig&, const StatsConfig&) = default;
};

struct DecoyConfig {
  bool enabled = false;
  std::string page;

  friend bool operator==(const DecoyConfig&, const DecoyConfig&) = default;
};

struct SignInConfig {
  bool requireMfa = false;

  friend bool operator==(const SignInConfig&, const SignInConfig&) = default;
};

struct Config {
  int64_t version = 0;
  WebConfig web;
  std::vector<User> users;
  std::vector<APIToken> apiTokens;
  std::optional<Admin> admin;  // read for migration only; never written
  Server server;
  std::vector<Peer> peers;
  LogConfig log;
  StatsConfig stats;
  DecoyConfig decoy;
  SignInConfig signin;

  friend bool operator==(const Config&, const Config&) = default;
};

// At least one user has a password.
bool passwordSet(const Config& cfg);

// Geolocation of peer endpoints is on (stats.geoip absent or true).
bool geoEnabled(const Config& cfg);

// The user with exactly this id, or nullptr.
const User* userByID(const Config& cfg, std::string_view id);
User* userByID(Config& cfg, std::string_view id);

// The position of the peer with exactly this id in cfg.peers.
std::optional<std::size_t> peerByID(const Config& cfg, std::string_view id);

}  // namespace tq
