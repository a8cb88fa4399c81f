// Geo: where a peer's endpoint address is (country and network).
//
// Two monthly "lite" databases of DB-IP in the MaxMind DB format, one for
// countries and one for autonomous systems, live next to config.json as
// geo-country.mmdb and geo-asn.mmdb. A maintenance loop downloads them
// when they are missing or 32 days old (checked daily and whenever the
// feature is switched) and deletes them when the feature is switched off.
// Addresses of local ranges are recognised without any database.
//
// Lookups may come from any thread; they share a reader lock that only the
// swap of freshly opened databases, switching off and Close take for
// writing. Only the maintenance loop writes files.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "monitor/geo_info.h"
#include "util/error.h"
#include "util/stop_signal.h"
#include "util/time.h"

namespace tq {

// The feature as the settings page reports it.
struct GeoStatus {
  bool enabled = false;
  std::optional<Time> updated;  // modification time of geo-country.mmdb; none when missing
};

// Settings of the implementation; tests point the download at their own
// server.
struct GeoOptions {
  // Scheme and host (optionally a port) the databases are fetched from.
  std::string downloadBase = "https://download.db-ip.com";
  // A PEM file of certificate authorities to trust instead of the
  // system's; empty for the system's default.
  std::string caFile;
  // The current time (the month to download, the age of the files).
  std::function<Time()> clock = &Time::now;
};

class Geo {
 public:
  // newGeo: for the folder of config.json. When enabled, opens whatever
  // databases are already there, so lookups work before the first
  // maintenance pass.
  Geo(std::string dir, bool enabled, GeoOptions opts = {});
  ~Geo();

  Geo(const Geo&) = delete;
  Geo& operator=(const Geo&) = delete;

  // The location of "host:port" or a bare address ("[v6]:port", IPv6
  // zones and IPv4-mapped IPv6 accepted). Local ranges (private, loopback,
  // link-local, unspecified, 100.64.0.0/10) give {network: "Local
  // network"} even when the feature is off; otherwise none when the
  // feature is off, the text is no address, or nothing is known.
  std::optional<GeoInfo> Lookup(std::string_view endpoint) const;

  GeoStatus Status() const;

  // The maintenance loop: a pass now, then after every 24 hours or kick,
  // until stop is raised.
  void Run(const StopSignal& stop);

  // Stores the feature switch; when it changed, wakes the maintenance
  // loop (one pending wake-up at most; never blocks).
  void setEnabled(bool on);
  bool enabled() const { return enabled_.load(); }

  // Closes both databases. Call once, after Run has returned.
  void Close();

  // ---- The steps of the loop, public for tests -----------------------
  // One maintenance pass.
  void maintain();
  // (tq::Status spelled out: inside the class, Status is the member
  // function above.)
  // Fetches "country" or "asn" for the current month in UTC, else for the
  // month before; the second failure when both fail.
  tq::Status download(std::string_view name);
  // Fetches url (a gzip-compressed database) into dest, replacing it only
  // once the new file opened as a database.
  tq::Status fetch(const std::string& url, const std::string& dest);
  // (Re)opens both databases from disk.
  void open();

 private:
  struct Reader;  // one open MaxMind DB

  void kick();

  const std::string dir_;
  const GeoOptions opts_;
  std::atomic<bool> enabled_;

  mutable std::shared_mutex mu_;  // guards the two readers
  std::unique_ptr<Reader> country_;
  std::unique_ptr<Reader> asn_;

  std::mutex kickMu_;  // guards kicked_
  std::condition_variable kickCv_;
  bool kicked_ = false;
  // Set once Run's stop signal is raised: a running download is abandoned
  // so that shutdown does not wait for it.
  std::atomic<bool> stopping_{false};
};

}  // namespace tq
