// The traffic, session and latency endpoints through the route table.
#include <gtest/gtest.h>

#include "support/app_fixture.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using testing::fakeID;
using testing::fakeKey;
using testing::kROToken;
using testing::parseBody;
namespace json = boost::json;

// The peer's public key is fakeKey(40), the same key every kernel sample below reports, so each
// sample is credited to this peer.
const std::string kPeer = fakeID(40);

class StatsAPITest : public testing::AppTest {
 protected:
  // Stores one enabled peer with latencyCheck "always", so pingRound probes it without any traffic
  // threshold; the update callback returns an empty Status to accept the change.
  void SetUp() override {
    AppTest::SetUp();
    update([](Config& c) {
      c.server.ipv4 = "10.8.0.0/24";
      Peer p;
      p.id = kPeer;
      p.name = "laptop";
      p.enabled = true;
      p.publicKey = fakeKey(40);
      p.ipv4 = "10.8.0.2";
      p.latencyCheck = "always";
      p.created = Time::fromUnix(1700000000);
      c.peers = {p};
      return Status{};
    });
  }

  // Makes the fake kernel list only this peer with the given raw counters, handshake and endpoint,
  // then runs one sampling pass at the fixture's clock.
  void sample(int64_t rx, int64_t tx, Time handshake, std::string endpoint = "198.51.100.7:51820") {
    kernel_.setSamples(std::vector<PeerSample>{PeerSample{fakeKey(40), rx, tx, handshake, std::move(endpoint)}});
    stats_->sample();
  }

  // Sends the read-only bearer token, checks the status against wantStatus and parses the body
  // whatever the status, so error bodies can be compared too.
  json::value get(const std::string& target, int wantStatus = 200) {
    http::Response resp = call("GET", target, {{"Authorization", std::string("Bearer ") + kROToken}});
    EXPECT_EQ(resp.status, wantStatus) << target << ": " << resp.body;
    return parseBody(resp);
  }
};

TEST_F(StatsAPITest, UnknownPeersAndAccess) {
  for (const char* what : {"stats", "sessions", "latency"}) {
    SCOPED_TRACE(what);
    // An unknown id answers 404 with a JSON error object, a request without a token gets 401, and
    // the read-only token passes through get's default 200 check.
    EXPECT_EQ(get(fmt::format("/api/v1/peers/nobody/{}", what), 404), (json::object{{"error", "no such peer"}}));
    EXPECT_EQ(call("GET", fmt::format("/api/v1/peers/{}/{}", kPeer, what)).status, 401);
    get(fmt::format("/api/v1/peers/{}/{}", kPeer, what));  // a read-only token may read
  }
  EXPECT_EQ(call("GET", "/api/v1/stats").status, 401);
}

// The kernel's counters are the server's view: rx 1000 and tx 250000 become down 250000 and up
// 1000 for the peer. The first sample counts its whole counters, so the newest point holds them
// all.
TEST_F(StatsAPITest, TrafficPointsSpeakFromThePeersSide) {
  sample(1000, 250000, now_ - 5s);  // the peer downloaded 250000 bytes
  struct Case {
    std::string query;
    std::string range;
    std::size_t points;
  };
  // Only exact lower-case names pick a range; "7D", an empty value and a repeated parameter all
  // answer with 24 hourly points. The daily ranges give one point per day: 7, 30 or 90.
  for (const Case& c : {Case{"", "24h", 24}, Case{"?range=7d", "7d", 7}, Case{"?range=30d", "30d", 30},
                        Case{"?range=90d", "90d", 90}, Case{"?range=7D", "24h", 24}, Case{"?range=", "24h", 24},
                        Case{"?range=24h&range=7d", "24h", 24}}) {
    SCOPED_TRACE(c.query);
    for (const std::string& path : {std::string("/api/v1/stats"), "/api/v1/peers/" + kPeer + "/stats"}) {
      json::value v = get(path + c.query);
      // keysOf yields keys in order, so this fixes both the set of keys and their order.
      EXPECT_EQ(testing::keysOf(v), (std::vector<std::string>{"range", "points"}));
      EXPECT_EQ(v.at("range"), c.range.c_str());
      const json::array& pts = v.at("points").as_array();
      ASSERT_EQ(pts.size(), c.points);
      // The newest point starts at the current hour for 24h and at the current local day for the
      // daily ranges.
      EXPECT_EQ(pts.back(), (json::object{{"t", c.range == "24h" ? hourStart(now_) : dayStart(now_)},
                                          {"down", 250000},
                                          {"up", 1000}}));
    }
  }
}

TEST_F(StatsAPITest, SessionsWithLimitAndAttribution) {
  // 1000 sessions: an active sample opens one, an old handshake closes it.
  for (int i = 0; i < 1000; ++i) {
    now_ = now_ + 1s;
    // The active sample has a fresh handshake and a new port; the follow-up with an hour-old
    // handshake and unchanged counters closes that session without adding bytes. The last pass
    // skips it, so the newest session stays open.
    sample(i + 1, 2 * (i + 1), now_, fmt::format("198.51.100.7:{}", 1000 + i));
    if (i < 999) sample(i + 1, 2 * (i + 1), now_ - 1h);
  }
  const std::string base = "/api/v1/peers/" + kPeer + "/sessions";
  struct Case {
    std::string query;
    std::size_t listed;
  };
  // A missing, zero, negative, non-numeric or over-1000 limit falls back to 100 entries, while
  // 1000 is accepted. The parse skips a leading blank (%20), stops at trailing text, and reads
  // 0x10 as hex 16 and 010 as octal 8.
  for (const Case& c : {Case{"", 100}, Case{"?limit=0", 100}, Case{"?limit=1001", 100}, Case{"?limit=abc", 100},
                        Case{"?limit=-5", 100}, Case{"?limit=1000", 1000}, Case{"?limit=7", 7},
                        Case{"?limit=%207x", 7}, Case{"?limit=0x10", 16}, Case{"?limit=010", 8}}) {
    SCOPED_TRACE(c.query);
    json::value v = get(base + c.query);
    EXPECT_EQ(v.at("sessions").as_array().size(), c.listed);
    // Every response carries the same attribution text next to the list.
    EXPECT_EQ(v.at("attribution"), "IP geolocation by DB-IP (https://db-ip.com), CC BY 4.0");
  }

  // Entries come newest first, so index 0 is the session left open by the last pass.
  json::value v = get(base + "?limit=2");
  const json::object& newest = v.at("sessions").as_array()[0].as_object();
  EXPECT_EQ(testing::keysOf(newest), (std::vector<std::string>{"start", "end", "open", "seconds", "endpoint", "ip",
                                                               "geo", "down", "up"}));
  EXPECT_EQ(newest.at("open"), true);
  EXPECT_EQ(newest.at("endpoint"), "198.51.100.7:1999");
  EXPECT_EQ(newest.at("ip"), "198.51.100.7");
  EXPECT_EQ(newest.at("geo"), nullptr);
  // Its bytes are the last increments: counters went from 999/1998 to 1000/2000, so tx +2 is the
  // peer's down and rx +1 its up.
  EXPECT_EQ(newest.at("down"), 2);
  EXPECT_EQ(newest.at("up"), 1);
  // A session starts at its handshake, here the now_ of the last active sample.
  EXPECT_EQ(newest.at("start"), json::value(now_.rfc3339()));
  EXPECT_EQ(v.at("sessions").as_array()[1].at("open"), false);
}

// A configured peer that was never sampled gets an empty session list and zero-filled points
// rather than a 404.
TEST_F(StatsAPITest, ConfiguredPeerWithoutStatistics) {
  json::value s = get("/api/v1/peers/" + kPeer + "/sessions");
  EXPECT_EQ(s.at("sessions"), json::array());
  const json::value quarter = get("/api/v1/peers/" + kPeer + "/stats?range=90d");
  for (const json::value& p : quarter.at("points").as_array()) {
    EXPECT_EQ(p.at("down"), 0);
    EXPECT_EQ(p.at("up"), 0);
  }
}

// The fake replies 1500us to every address, which the history shows as 1.5 ms; one round leaves
// one sent probe and no loss in the current slot.
TEST_F(StatsAPITest, LatencyHistoryHas288SlotsWithoutRawRoundTrips) {
  sample(10, 10, now_);
  kernel_.onPing([](const std::vector<IPAddr>& addrs) {
    std::map<IPAddr, std::chrono::nanoseconds> out;
    for (const IPAddr& a : addrs) out[a] = 1500us;
    return Result<std::map<IPAddr, std::chrono::nanoseconds>>(out);
  });
  stats_->pingRound();

  json::value v = get("/api/v1/peers/" + kPeer + "/latency");
  EXPECT_EQ(v.at("stepSeconds"), 300);
  const json::array& pts = v.at("points").as_array();
  // 288 slots of 300 seconds cover 24 hours. The oldest starts 287 steps before the newest, and a
  // slot without probes has only t, sent and lost. The newest is floored to a multiple of 300 and
  // holds min, med and max without raw round trips.
  ASSERT_EQ(pts.size(), 288u);
  EXPECT_EQ(pts.front(), (json::object{{"t", pts.back().at("t").as_int64() - 287 * 300}, {"sent", 0}, {"lost", 0}}));
  EXPECT_EQ(pts.back(),
            (json::object{{"t", (now_.unixSeconds() / 300) * 300}, {"sent", 1}, {"lost", 0}, {"min", 1.5},
                          {"med", 1.5}, {"max", 1.5}}));
}

}  // namespace
}  // namespace tq
