#include "monitor/stats_file.h"

#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "util/json.h"
#include "util/json_record.h"
#include "util/strings.h"

// The records' field lists live in tq::jsonrec, where the record codec
// looks them up by their Tag.
namespace tq::jsonrec {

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

}  // namespace tq::jsonrec

namespace tq {
namespace json = boost::json;
namespace {

using jsonrec::Decoded;
using jsonrec::Decoder;
using jsonrec::Encoder;
using jsonrec::wrongType;

// Instants in the local zone; "never" must read the same on every host, so
// the zero instant is not shifted into the local zone (where year 1 has an
// odd mean-time offset).
struct localTimes {
  static std::string time(const Time& t) { return t.isZero() ? t.rfc3339() : t.rfc3339Local(); }
};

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
    if (Decoded r = Decoder::field(member.value(), peer); !r) {
      return std::unexpected(std::move(r.error()).under(id));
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
      if (Decoded r = Decoder::value(member.value(), out.version); !r) {
        return std::unexpected(std::move(r.error()).under("version"));
      }
    } else if (equalFoldASCII(member.key(), "peers")) {
      if (Decoded r = decodePeers(member.value(), out.peers); !r) {
        return std::unexpected(std::move(r.error()).under("peers"));
      }
    }
  }
  return {};
}

}  // namespace

boost::json::value statsFileJSON(const statsFile& data) {
  json::object peers;
  peers.reserve(data.peers.size());
  for (const auto& [id, peer] : data.peers) peers.emplace(id, Encoder<localTimes>::value(peer));
  json::object file;
  file.emplace("version", kStatsFileVersion);
  file.emplace("peers", std::move(peers));
  return file;
}

std::string statsFileText(const statsFile& data) {
  // One peer's JSON at a time: the whole document as one JSON value would
  // cost several times the text's size in memory.
  std::string out = fmt::format("{{\n  \"version\": {},\n  \"peers\": {{", kStatsFileVersion);
  bool first = true;
  for (const auto& [id, peer] : data.peers) {
    out += first ? "\n    " : ",\n    ";
    first = false;
    appendIndentedJSON(out, json::value(id), 2);
    out += ": ";
    appendIndentedJSON(out, Encoder<localTimes>::value(peer), 2);
  }
  out += first ? "}\n}\n" : "\n  }\n}\n";
  return out;
}

std::string encodeStatsFile(const statsFile& data) {
  std::string text = compactJSON(statsFileJSON(data));
  text.push_back('\n');
  return text;
}

boost::json::value geoInfoJSON(const GeoInfo& geo) { return Encoder<localTimes>::value(geo); }

boost::json::value latBucketJSON(const latBucket& b) {
  latBucket copy = b;
  copy.rtts.clear();
  return Encoder<localTimes>::value(copy);
}

Result<statsFile> decodeStatsFile(std::string_view text) {
  Result<json::value> json = parseJSON(text);
  if (!json) return fail(json.error());
  statsFile data;
  if (Decoded r = decodeFile(*json, data); !r) return fail(Error(r.error().text()));
  return data;
}

}  // namespace tq
