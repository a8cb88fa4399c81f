// The JSON forms of the traffic and latency views, shared by the
// statistics endpoints and the peer views that embed a summary.
#pragma once

#include <vector>

#include <boost/json/value.hpp>

#include "monitor/stats.h"

namespace tq::api {

// [{"t", "down", "up"}, ...]
boost::json::value pointsJSON(const std::vector<Point>& points);

// Every member always present; lastHandshake, location and latency null
// when there is none.
boost::json::value summaryJSON(const PeerSummary& s);

// {"ms", "min", "max", "loss", "at", "spark"}: ms and the spark's slots
// null where nothing answered.
boost::json::value latencyJSON(const LatencyView& v);

// {"start", "end", "open", "seconds", "endpoint", "ip", "geo", "down", "up"}
boost::json::value sessionJSON(const SessionView& v);

}  // namespace tq::api
