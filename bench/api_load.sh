#!/usr/bin/env bash
# Load on the running service's API: wrk over HTTPS on loopback against
# one GET endpoint with a signed-in session, by default /api/v1/auth/me
# (the guard, a session lookup, a configuration copy and a JSON answer per
# request).
#
#   bench/api_load.sh [build folder] [connections] [seconds] [path] [peers]
#
# With peers > 0 the service starts with that many enabled peers, each
# carrying a full traffic history in stats.json (48 hourly and 400 daily
# buckets, 20 sessions, a day of latency slots): with path /api/v1/peers
# every answer holds every peer's view and traffic summary.
#
# Prints requests per second, latency percentiles, and the service's
# resident memory idle and at the end of the load. Needs root (the service
# runs in a network namespace of its own, so its WireGuard interface and
# firewall table never touch the host), wrk and curl.
set -euo pipefail
build=${1:-build}
conns=${2:-256}
secs=${3:-15}
path=${4:-/api/v1/auth/me}
peers=${5:-0}
bin=$(cd "$build" && pwd)/tarnquill

for tool in wrk curl ip node; do
  command -v $tool >/dev/null || { echo "api_load: $tool is missing; skipped" >&2; exit 0; }
done
[ "$(id -u)" -eq 0 ] || { echo "api_load: needs root; skipped" >&2; exit 0; }

ns=tq-bench-$$
dir=$(mktemp -d /tmp/tq-bench-XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

ip netns add "$ns"
ip -n "$ns" link set lo up
in_ns() { ip netns exec "$ns" "$@"; }

port=8443
node - "$dir" "$port" "$peers" <<'NODE'
const fs = require('fs');
const crypto = require('crypto');
const [dir, port, count] = [process.argv[2], Number(process.argv[3]), Number(process.argv[4])];
const now = Date.now() / 1000;
const hour = Math.floor(now / 3600) * 3600;
const day = (k) => { const d = new Date(); d.setHours(0, 0, 0, 0); d.setDate(d.getDate() - k); return d.getTime() / 1000; };
const iso = (s) => new Date(s * 1000).toISOString();
const peers = [];
const stats = { version: 1, peers: {} };
for (let i = 0; i < count; i++) {
  const id = crypto.randomUUID();
  peers.push({
    id, name: `peer-${i}`, note: '', enabled: true,
    publicKey: crypto.randomBytes(32).toString('base64'),
    ipv4: `10.8.${Math.floor((i + 2) / 256)}.${(i + 2) % 256}`,
    latencyCheck: 'always', created: iso(now - 86400 * 30),
  });
  const ps = {
    lastRx: 0, lastTx: 0, totalRx: 9e9, totalTx: 4e10, lastHandshake: iso(now - 20), endpoint: '198.51.100.7:51820',
    hourly: [], daily: [], sessions: [], latency: [],
  };
  for (let h = 47; h >= 0; h--) ps.hourly.push({ t: hour - h * 3600, rx: 123456, tx: 654321 });
  for (let d = 399; d >= 0; d--) ps.daily.push({ t: day(d), rx: 12345678, tx: 87654321 });
  for (let s = 20; s >= 1; s--) {
    ps.sessions.push({ start: iso(now - s * 7200), end: iso(now - s * 7200 + 1800), endpoint: '198.51.100.7:51820',
      rx: 1000, tx: 2000, geo: { country: 'DE', countryName: 'Germany', asn: 3320, network: 'Deutsche Telekom AG' } });
  }
  const slot = Math.floor(now / 300) * 300;
  for (let k = 287; k >= 1; k--) ps.latency.push({ t: slot - k * 300, sent: 10, lost: 1, min: 11.5, med: 12.25, max: 30.125 });
  stats.peers[id] = ps;
}
const cfg = {
  web: { listen: `127.0.0.1:${port}`, tls: { mode: 'selfsigned' } },
  server: { interface: 'tqbench0', listenPort: 51820, ipv4: '10.8.0.0/22' },
  log: { level: 'info' },
  stats: { geoip: false },
  peers,
};
fs.writeFileSync(`${dir}/config.json`, JSON.stringify(cfg, null, 2), { mode: 0o600 });
if (count > 0) fs.writeFileSync(`${dir}/stats.json`, JSON.stringify(stats), { mode: 0o600 });
NODE
password=bench-password-$RANDOM-$RANDOM
printf '%s\n' "$password" | "$bin" -passwd -config "$dir/config.json" >/dev/null 2>&1

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
ip netns exec "$ns" "$bin" -config "$dir/config.json" 2>"$dir/stderr" &
pid=$!
url=https://127.0.0.1:$port
for _ in $(seq 100); do
  in_ns curl -sk -o /dev/null "$url/api/v1/auth/options" && break
  sleep 0.1
done

cookie=$(in_ns curl -sk -D - -o /dev/null -H 'Content-Type: application/json' \
  -d "{\"username\":\"admin\",\"password\":\"$password\"}" "$url/api/v1/auth/login" |
  sed -n 's/^Set-Cookie: \(TARNQUILL_session=[^;]*\).*/\1/p')
[ -n "$cookie" ] || { echo "api_load: sign-in failed" >&2; exit 1; }

# The service's own process (ip netns exec execs it, so $pid is it).
rss() { awk '/^VmRSS/ {print $2 " kB"}' "/proc/$pid/status"; }
hwm() { awk '/^VmHWM/ {print $2 " kB"}' "/proc/$pid/status"; }

echo "service: $bin"
echo "resident memory idle (signed in, no load): $(rss)"
echo "GET $path with $peers peers"
in_ns wrk -t2 -c"$conns" -d"${secs}s" --latency -H "Cookie: $cookie" "$url$path" | tee "$dir/wrk.txt"
echo "resident memory after the load: $(rss) (peak $(hwm))"
