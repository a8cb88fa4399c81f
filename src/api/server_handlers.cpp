// The server settings API: the WireGuard interface's settings, the server
// key, and the lookup of the public address clients should dial.
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_to.hpp>

#include "api/app.h"
#include "api/audit.h"
#include "api/client_config.h"
#include "api/json_io.h"
#include "api/server_settings.h"
#include "util/strings.h"
#include "util/wgkey.h"

namespace tq {

namespace json = boost::json;

namespace {

// An unset list becomes JSON null and a set one an array, even when it is empty, so a client can
// tell "no default" from "an empty list".
json::value listJSON(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  json::array out;
  for (const std::string& s : *list) out.emplace_back(s);
  return out;
}

// The settings that end up in client configurations: when one of them
// changes, configurations issued before are stale.
auto clientFacing(const Server& s) {
  // Tuples compare member by member, so a change to any of these six values marks issued
  // configurations as stale; changes to mtu, nat or the uplinks never do.
  return std::make_tuple(s.listenPort, s.endpointPort, s.endpoint, s.ipv4, s.ipv6, s.ipv6Enabled);
}

// Merges a sent clientDefaults object into the stored one: absent members
// stay, a sent list replaces the stored one, null resets it to the default.
Status mergeClientDefaults(const api::fieldMap& fields, ClientDefaults& into) {
  const auto it = fields.find("clientDefaults");
  // A missing or null clientDefaults leaves the stored defaults alone; only a value that is not an
  // object is an error.
  if (it == fields.end() || it->second.is_null()) return {};
  const json::object* obj = it->second.if_object();
  if (obj == nullptr) return fail(badRequest("clientDefaults: expected an object"));
  // Changes go to a copy that is written back only at the end, so an error on allowedIPs also
  // discards a dns list that already decoded.
  ClientDefaults merged = into;
  for (auto [key, list] : {std::pair{"dns", &merged.dns}, std::pair{"allowedIPs", &merged.allowedIPs}}) {
    const json::value* v = api::member(*obj, key);
    if (v == nullptr) continue;
    if (v->is_null()) {
      list->reset();
      continue;
    }
    auto decoded = json::try_value_to<std::vector<std::string>>(*v);
    if (!decoded) return fail(badRequest("clientDefaults: {}: {}", key, decoded.error().message()));
    *list = std::move(*decoded);
  }
  // Unlike the lists, a null keepalive is skipped: it keeps the stored value instead of resetting
  // it.
  if (const json::value* v = api::member(*obj, "keepalive"); v != nullptr && !v->is_null()) {
    auto decoded = json::try_value_to<int64_t>(*v);
    if (!decoded) return fail(badRequest("clientDefaults: keepalive: {}", decoded.error().message()));
    merged.keepalive = *decoded;
  }
  into = std::move(merged);
  return {};
}

// The JSON form of the server settings, members in a fixed order. The
// detected uplinks ask the kernel with an empty configuration so that an
// administrator's choice does not hide what detection would pick.
json::object serverView(const Config& cfg, Kernel& kernel) {
  const Server& s = cfg.server;
  const Config blank;
  return json::object{
      {"interface", s.interface},
      {"publicKey", serverPublicKey(cfg)},
      {"keyCreated", s.keyCreated.rfc3339()},
      {"listenPort", s.listenPort},
      {"mtu", s.mtu},
      {"ipv4", s.ipv4},
      {"ipv6", s.ipv6},
      {"ipv6Enabled", s.ipv6Enabled},
      {"endpoint", s.endpoint},
      {"endpointPort", s.endpointPort},
      {"uplinkV4", s.uplinkV4},
      {"uplinkV6", s.uplinkV6},
      {"detectedUplinkV4", kernel.Uplink(blank, false)},
      {"detectedUplinkV6", kernel.Uplink(blank, true)},
      {"nat", s.nat},
      {"peerToPeer", s.peerToPeer},
      {"lanAccess", s.lanAccess},
      {"openPort", s.openPort},
      {"clientDefaults", json::object{{"dns", listJSON(s.clientDefaults.dns)},
                                      {"allowedIPs", listJSON(s.clientDefaults.allowedIPs)},
                                      {"keepalive", s.clientDefaults.keepalive}}},
  };
}

}  // namespace

void App::getServer(http::Request& /*req*/, http::Response& resp) {
  api::writeJSON(resp, 200, serverView(p_.store->Get(), *p_.kernel));
}

void App::patchServer(http::Request& req, http::Response& resp) {
  Result<api::fieldMap> fields = api::decodeFields(req);
  if (!fields) return api::writeErr(resp, fields.error());
  std::vector<std::string> applied;
  bool reissue = false;
  // An error Status returned from this callback comes back as saved, and the request is then
  // answered without an audit entry or an apply.
  Status saved = p_.store->Update([&](Config& cfg) -> Status {
    // Starting from an empty list keeps keys from being listed twice if the callback runs again.
    applied.clear();
    Server& s = cfg.server;
    const std::string previousIPv4 = s.ipv4;
    const auto before = clientFacing(s);
    auto take = [&](std::string_view key, auto& target) -> Status {
      if (!fields->contains(key)) return {};
      applied.emplace_back(key);
      return api::field(*fields, key, target);
    };
    // Every take call in the braced list runs, left to right, before the loop checks any Status,
    // so every sent key is tried and listed; the first failure in that order is returned.
    for (Status st : {take("listenPort", s.listenPort), take("mtu", s.mtu), take("ipv4", s.ipv4),
                      take("ipv6", s.ipv6), take("ipv6Enabled", s.ipv6Enabled), take("endpoint", s.endpoint),
                      take("endpointPort", s.endpointPort), take("uplinkV4", s.uplinkV4),
                      take("uplinkV6", s.uplinkV6), take("nat", s.nat), take("peerToPeer", s.peerToPeer),
                      take("lanAccess", s.lanAccess), take("openPort", s.openPort)}) {
      if (!st) return st;
    }
    if (fields->contains("clientDefaults")) {
      applied.emplace_back("clientDefaults");
      if (Status st = mergeClientDefaults(*fields, s.clientDefaults); !st) return st;
    }
    // Trimmed before the comparison below, so resending a trimmed stored endpoint with spaces
    // around it does not count as a change.
    s.endpoint = std::string(trimSpace(s.endpoint));
    if (s.ipv4 != previousIPv4) {
      if (Status st = api::renumberPeers(cfg, previousIPv4); !st) return st;
    }
    // Computed after renumbering, so the ipv4 text that is compared is the one stored with its
    // host bits cleared.
    reissue = clientFacing(s) != before;
    return {};
  });
  if (!saved) return api::writeErr(resp, saved.error());
  api::audit(req, "server settings changed", {{"fields", applied}});
  // The settings are already saved at this point; a failing apply is only reported in applyError,
  // and the status stays 200.
  std::string applyError = apply();
  api::writeMap(resp, 200,
                json::object{{"server", serverView(p_.store->Get(), *p_.kernel)},
                             {"applyError", std::move(applyError)},
                             {"reissueNeeded", reissue}});
}

void App::rotateServerKey(http::Request& req, http::Response& resp) {
  // The key and the time are made before the update, so the callback only assigns them.
  const std::string key = generatePrivateKey().base64();
  const Time created = p_.auth->now();
  Status saved = p_.store->Update([&](Config& cfg) -> Status {
    cfg.server.privateKey = key;
    cfg.server.keyCreated = created;
    return {};
  });
  if (!saved) return api::writeErr(resp, saved.error());
  api::audit(req, "server key rotated");
  std::string applyError = apply();
  // The view is built from the config just saved, so publicKey in the answer comes from the new
  // private key.
  api::writeMap(resp, 200,
                json::object{{"server", serverView(p_.store->Get(), *p_.kernel)},
                             {"applyError", std::move(applyError)}});
}

void App::detectIP(http::Request& /*req*/, http::Response& resp) {
  // Runs outside any lock; the timeout bounds how long the request waits.
  Result<std::string> ip = api::detectPublicIP(p_.ipEchoURL, p_.ipEchoCAFile);
  if (!ip) return api::writeErr(resp, ip.error());
  api::writeMap(resp, 200, json::object{{"ip", *ip}});
}

}  // namespace tq
