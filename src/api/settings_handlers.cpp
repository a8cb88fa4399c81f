// Status, application settings, restart, backup and restore.
#include <chrono>
#include <ctime>
#include <thread>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "api/app.h"
#include "api/audit.h"
#include "api/client_config.h"
#include "api/json_io.h"
#include "api/middleware.h"
#include "config/codec.h"
#include "util/json.h"
#include "util/json_record.h"
#include "util/netip.h"
#include "util/product.h"

namespace tq {

namespace json = boost::json;

namespace {

// The sections a settings change may carry, in the order they are applied.
constexpr std::string_view kSettingsSections[] = {"web", "stats", "decoy", "signin", "log"};

json::value checkJSON(const Check& c) { return json::object{{"name", c.Name}, {"ok", c.OK}, {"detail", c.Detail}}; }

// Addresses the server's IPv4 network holds for peers: all but the network
// address, the server's own and the broadcast address.
int64_t peerCapacity(const Config& cfg) {
  std::optional<IPPrefix> net = IPPrefix::parse(cfg.server.ipv4);
  if (!net || !net->addr().is4()) return 0;
  const int hostBits = 32 - net->bits();
  // For a /24 this is 256 - 3 = 253; for a /31 or a /32 the subtraction goes negative and max
  // turns it into 0.
  return std::max<int64_t>((int64_t{1} << hostBits) - 3, 0);
}

// Sent members laid over the current ones; nested objects merge the same
// way, anything else (lists included) replaces, and null resets.
void mergeInto(json::object& current, const json::object& sent) {
  // Example: current {"x":1,"t":{"a":1,"b":2}} and sent {"t":{"b":null}} give
  // {"x":1,"t":{"a":1,"b":null}}.
  for (const auto& member : sent) {
    json::value* here = current.if_contains(member.key());
    // The merge recurses only when both sides are objects; a sent object over a scalar, or a
    // scalar over an object, replaces the member whole.
    if (here != nullptr && here->is_object() && member.value().is_object()) {
      mergeInto(here->as_object(), member.value().as_object());
    } else {
      current[member.key()] = member.value();
    }
  }
}

// "server local date" for the backup's file name.
std::string localDate() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0, which is why both are adjusted; the fields are
  // zero-padded into year-month-day.
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace

void App::status(http::Request& /*req*/, http::Response& resp) {
  // A single snapshot serves every count below, so the totals agree with each other.
  const Config cfg = p_.store->Get();
  int64_t enabled = 0;
  int64_t online = 0;
  int64_t never = 0;
  std::string topPeer;
  int64_t topBytes = 0;
  for (const Peer& p : cfg.peers) {
    const PeerSummary s = p_.stats->Summary(p.id);
    // online counts only enabled peers, while never counts every peer without a handshake,
    // disabled peers included.
    if (p.enabled) {
      ++enabled;
      if (s.online) ++online;
    }
    if (!s.lastHandshake) ++never;
    const int64_t bytes = s.down30d + s.up30d;
    // The test is strictly greater: the first peer wins a tie, and when there is no 30-day traffic
    // at all topPeer stays empty.
    if (bytes > topBytes) {
      topBytes = bytes;
      topPeer = p.name;
    }
  }
  auto traffic = [this](std::string_view range) {
    int64_t down = 0;
    int64_t up = 0;
    // Sums down and up over every point the stats return for the range; no peer is given.
    for (const Point& p : p_.stats->series(std::nullopt, range)) {
      down += p.down;
      up += p.up;
    }
    return json::object{{"down", down}, {"up", up}};
  };

  std::vector<Check> checks = p_.kernel->Checks(cfg);
  const ReconcilerStatus last = p_.recon->Status();
  // The reconciler's last result becomes a check, which fails with the error's message when the
  // last apply failed.
  checks.push_back(last.lastErr ? Check{"Last apply", false, last.lastErr->message()}
                                : Check{"Last apply", true, "applied " + last.lastApply.rfc3339Local()});
  if (std::optional<Check> ping = p_.stats->PingCheck(cfg)) checks.push_back(std::move(*ping));
  json::array checkList;
  bool healthy = true;
  for (const Check& c : checks) {
    // healthy turns false as soon as any check is not OK, the apply and ping checks included.
    healthy = healthy && c.OK;
    checkList.push_back(checkJSON(c));
  }

  const int64_t total = static_cast<int64_t>(cfg.peers.size());
  api::writeMap(resp, 200,
                json::object{
                    {"capacity", peerCapacity(cfg)},
                    {"checks", std::move(checkList)},
                    {"endpoint", endpointString(cfg)},
                    {"healthy", healthy},
                    {"interface", cfg.server.interface},
                    {"ipv4", cfg.server.ipv4},
                    {"ipv6", cfg.server.ipv6},
                    {"ipv6Enabled", cfg.server.ipv6Enabled},
                    {"listenPort", cfg.server.listenPort},
                    {"peers", json::object{{"total", total},
                                           {"enabled", enabled},
                                           {"online", online},
                                           {"disabled", total - enabled},
                                           {"never", never}}},
                    {"started", p_.started.rfc3339()},
                    {"topPeer30d", topPeer},
                    {"traffic24h", traffic("24h")},
                    {"traffic30d", traffic("30d")},
                    {"version", kVersion},
                });
}

void App::getSettings(http::Request& /*req*/, http::Response& resp) {
  const Config cfg = p_.store->Get();
  // Sections come from the encoded config, so the answer shows stored values in the same form that
  // a settings patch merges into.
  const json::object stored = encodeConfig(cfg).as_object();
  auto section = [&stored](std::string_view key) {
    const json::value* v = stored.if_contains(key);
    // A section missing from the encoding is answered as an empty object, not as null.
    return v != nullptr ? *v : json::value(json::object());
  };
  json::object geo;
  // With a geo service the live status is reported; without one, enabled comes from the config and
  // updated is null.
  if (p_.geo != nullptr) {
    const GeoStatus gs = p_.geo->Status();
    geo = json::object{{"enabled", gs.enabled},
                       {"updated", gs.updated ? json::value(gs.updated->rfc3339()) : json::value(nullptr)}};
  } else {
    geo = json::object{{"enabled", geoEnabled(cfg)}, {"updated", nullptr}};
  }
  api::writeMap(resp, 200,
                json::object{
                    {"web", section("web")},
                    {"log", section("log")},
                    {"stats", section("stats")},
                    {"decoy", section("decoy")},
                    {"signin", section("signin")},
                    {"geo", std::move(geo)},
                    {"fingerprint", Fingerprint(p_.tls)},
                    {"logPath", p_.logPath},
                });
}

void App::patchSettings(http::Request& req, http::Response& resp) {
  Result<api::fieldMap> fields = api::decodeFields(req);
  if (!fields) return api::writeErr(resp, fields.error());
  // A caller that is not IsAdmin may not send a signin member at all, not even a null one; the
  // whole patch is refused with 403 before anything is merged.
  if (fields->contains("signin") && !api::who(req).IsAdmin) {
    return api::writeError(resp, 403, "API tokens cannot change the sign-in rules; sign in to the web interface");
  }
  bool restartRequired = false;
  Status updated = p_.store->Update([&](Config& c) -> Status {
    // The patch works on the JSON encoding of the config, merged section by section and then
    // decoded back; members other than the five sections are ignored.
    json::object doc = encodeConfig(c).as_object();
    const std::string webBefore = compactJSON(doc["web"]);
    for (std::string_view key : kSettingsSections) {
      auto it = fields->find(key);
      if (it == fields->end() || it->second.is_null()) continue;
      if (!it->second.is_object()) {
        return fail(badRequest("{}: expected an object, got {}", key, jsonrec::kindName(it->second)));
      }
      json::value& current = doc[key];
      // A section that is absent from the encoding, or is not an object, starts as an empty object
      // before the merge.
      if (!current.is_object()) current = json::object();
      mergeInto(current.as_object(), it->second.as_object());
      // Each section decodes on its own, so its errors name it first.
      Result<Config> check = decodeConfig(doc);
      if (!check) {
        std::string_view msg = check.error().message();
        const std::string prefix = std::string(key) + ".";
        // Example: the decoder message "web.port: out of range" under key web becomes "web: port:
        // out of range" instead of naming the section twice.
        if (msg.starts_with(prefix)) msg.remove_prefix(prefix.size());
        return fail(badRequest("{}: {}", key, msg));
      }
    }
    // Decoded once more after all the sections so that c receives the final result; a failure at
    // this step carries no section prefix.
    Result<Config> next = decodeConfig(doc);
    if (!next) return fail(badRequest("{}", next.error().message()));
    // Compared as compact text after the merge, so a web section resent with its current values
    // does not call for a restart.
    restartRequired = compactJSON(doc["web"]) != webBefore;
    c = std::move(*next);
    return {};
  });
  if (!updated) return api::writeErr(resp, updated.error());
  // applyRuntime gets the stored config after the update, not the callback's copy.
  applyRuntime(p_.store->Get());
  api::audit(req, "app settings changed", {{"restartRequired", restartRequired}});
  api::writeMap(resp, 200, json::object{{"ok", true}, {"restartRequired", restartRequired}});
}

void App::restart(http::Request& req, http::Response& resp) {
  api::audit(req, "service restart requested");
  api::writeMap(resp, 200, json::object{{"ok", true}});
  // Without a shutdown callback, only the audit entry and the answer happen.
  if (!p_.shutdown) return;
  // The answer goes out first; the service manager starts the service again.
  std::lock_guard<std::mutex> lock(restartMu_);
  // restartMu_ guards restarting_, so concurrent requests start at most one delay thread per App.
  if (restarting_.joinable()) return;  // one is on its way already
  restarting_ = std::jthread([shutdown = p_.shutdown](std::stop_token stop) {
    // The 500 ms wait is polled every 10 ms so that a stop request, which std::jthread makes when
    // it is destroyed, ends the thread without calling shutdown.
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < due) {
      if (stop.stop_requested()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    shutdown();
  });
}

void App::backup(http::Request& req, http::Response& resp) {
  const Config cfg = p_.store->Get();
  api::audit(req, "backup downloaded");
  resp.status = 200;
  resp.headers.set("Content-Disposition",
                   fmt::format("attachment; filename=\"{}-backup-{}.json\"", kDisplayName, localDate()));
  resp.headers.set("Content-Type", "application/json");
  resp.headers.set("Cache-Control", "no-store");
  resp.body = indentedJSON(encodeConfig(cfg));
}

void App::restore(http::Request& req, http::Response& resp) {
  Result<json::value> body = api::readJSON(req);
  if (!body) return api::writeErr(resp, body.error());
  // The upload is decoded in full before the store is touched, so a bad file leaves the current
  // configuration as it is.
  Result<Config> uploaded = decodeConfig(*body);
  if (!uploaded) return api::writeErr(resp, badRequest("invalid JSON: {}", uploaded.error().message()));
  if (uploaded->server.privateKey.empty()) {
    return api::writeError(resp, 400, "this file has no server key; is it a backup of this app?");
  }
  const std::size_t peers = uploaded->peers.size();
  Status replaced = p_.store->Update([&](Config& c) -> Status {
    // The whole stored config is replaced, peers and server key included; nothing is merged.
    c = *uploaded;
    return {};
  });
  if (!replaced) return api::writeErr(resp, replaced.error());
  api::audit(req, "backup restored", {{"peers", peers}});
  const std::string applyError = apply();
  // restartRequired is always true after a restore, and an apply failure still answers 200 with
  // applyError set.
  api::writeMap(resp, 200, json::object{{"ok", true}, {"applyError", applyError}, {"restartRequired", true}});
}

}  // namespace tq
