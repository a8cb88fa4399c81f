// Traffic charts, connection sessions and latency history of the peers.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "api/app.h"
#include "api/json_io.h"
#include "api/stats_views.h"
#include "monitor/stats_file.h"
#include "util/strings.h"

namespace tq {

namespace json = boost::json;

namespace {

constexpr int64_t kDefaultSessions = 100;
constexpr int64_t kMaxSessionsListed = 1000;

// Gives the member an RFC 3339 string or JSON null, so the member is present in the output either
// way.
json::value timeOrNull(const std::optional<Time>& t) {
  return t ? json::value(t->rfc3339()) : json::value(nullptr);
}

json::value geoOrNull(const std::optional<GeoInfo>& g) { return g ? geoInfoJSON(*g) : json::value(nullptr); }

json::value msOrNull(const std::optional<double>& ms) { return ms ? json::value(*ms) : json::value(nullptr); }

}  // namespace

namespace api {

// The output size is known in advance, so the array is reserved once. Each point becomes {"t",
// "down", "up"} in input order.
json::value pointsJSON(const std::vector<Point>& points) {
  json::array out;
  out.reserve(points.size());
  for (const Point& p : points) out.push_back(json::object{{"t", p.t}, {"down", p.down}, {"up", p.up}});
  return out;
}

json::value latencyJSON(const LatencyView& v) {
  json::array spark;
  // An empty slot becomes null rather than being skipped, so each value keeps its index in the
  // spark array.
  for (const std::optional<double>& slot : v.spark) spark.push_back(msOrNull(slot));
  json::object out;
  out["ms"] = msOrNull(v.ms);
  out["min"] = v.min;
  out["max"] = v.max;
  out["loss"] = v.loss;
  out["at"] = v.at.rfc3339();
  out["spark"] = std::move(spark);
  return out;
}

json::value summaryJSON(const PeerSummary& s) {
  json::object out;
  out["online"] = s.online;
  out["lastHandshake"] = timeOrNull(s.lastHandshake);
  out["endpoint"] = s.endpoint;
  out["down24h"] = s.down24h;
  out["up24h"] = s.up24h;
  out["down30d"] = s.down30d;
  out["up30d"] = s.up30d;
  out["downTotal"] = s.downTotal;
  out["upTotal"] = s.upTotal;
  out["location"] = geoOrNull(s.location);
  out["latency"] = s.latency ? latencyJSON(*s.latency) : json::value(nullptr);
  return out;
}

json::value sessionJSON(const SessionView& v) {
  json::object out;
  out["start"] = v.start.rfc3339();
  out["end"] = v.end.rfc3339();
  out["open"] = v.open;
  out["seconds"] = v.seconds;
  out["endpoint"] = v.endpoint;
  out["ip"] = v.ip;
  out["geo"] = geoOrNull(v.geo);
  out["down"] = v.down;
  out["up"] = v.up;
  return out;
}

}  // namespace api

// Writes the 404 itself and returns false, so a handler only has to return. The ID is looked up in
// the store's current configuration.
bool App::knownPeer(http::Request& req, http::Response& resp) {
  if (peerByID(p_.store->Get(), req.params["id"])) return true;
  api::writeError(resp, 404, "no such peer");
  return false;
}

void App::allStats(http::Request& req, http::Response& resp) {
  // The range echoed back is the name validRangeName returns, not the raw query text, so the
  // client sees the range its points were built for.
  const std::string_view range = validRangeName(req.queryValue("range"));
  // Passes no peer list, where peerStats passes a list holding only the requested peer's ID.
  api::writeJSON(resp, 200,
                 json::object{{"range", range}, {"points", api::pointsJSON(p_.stats->series(std::nullopt, range))}});
}

void App::peerStats(http::Request& req, http::Response& resp) {
  if (!knownPeer(req, resp)) return;
  const std::string_view range = validRangeName(req.queryValue("range"));
  const std::optional<std::vector<std::string>> one{{req.params["id"]}};
  api::writeJSON(resp, 200, json::object{{"range", range}, {"points", api::pointsJSON(p_.stats->series(one, range))}});
}

void App::peerSessions(http::Request& req, http::Response& resp) {
  if (!knownPeer(req, resp)) return;
  int64_t limit = kDefaultSessions;
  // A missing, non-numeric or out-of-range limit falls back to 100 rather than being clamped. For
  // example, limit=5000 gives 100, not 1000, and limit=0 also gives 100.
  if (std::optional<int64_t> n = leadingInt(req.queryValue("limit")); n && *n >= 1 && *n <= kMaxSessionsListed) {
    limit = *n;
  }
  json::array sessions;
  // limit is within 1..1000 here, so the cast to size_t keeps its value.
  for (const SessionView& v : p_.stats->Sessions(req.params["id"], static_cast<std::size_t>(limit))) {
    sessions.push_back(api::sessionJSON(v));
  }
  api::writeJSON(resp, 200, json::object{{"sessions", std::move(sessions)}, {"attribution", kGeoAttribution}});
}

void App::peerLatency(http::Request& req, http::Response& resp) {
  if (!knownPeer(req, resp)) return;
  json::array points;
  for (const latBucket& b : p_.stats->LatencyHistory(req.params["id"])) points.push_back(latBucketJSON(b));
  // stepSeconds tells the client the slot width the latency buckets are spaced by.
  api::writeJSON(resp, 200, json::object{{"stepSeconds", kLatencySlot}, {"points", std::move(points)}});
}

}  // namespace tq
