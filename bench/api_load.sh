#!/usr/bin/env bash
# Load on the running service's API: wrk over HTTPS on loopback against
# GET /api/v1/auth/me with a signed-in session (the guard, a session
# lookup, a configuration copy and a JSON answer per request).
#
#   bench/api_load.sh [build folder] [connections] [seconds]
#
# Prints requests per second, latency percentiles, and the service's
# resident memory idle and at the end of the load. Needs root (the service
# runs in a network namespace of its own, so its WireGuard interface and
# firewall table never touch the host), wrk and curl.
set -euo pipefail
build=${1:-build}
conns=${2:-256}
secs=${3:-15}
bin=$(cd "$build" && pwd)/tarnquill

for tool in wrk curl ip; do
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
cat >"$dir/config.json" <<JSON
{
  "web": { "listen": "127.0.0.1:$port", "tls": { "mode": "selfsigned" } },
  "server": { "interface": "tqbench0", "listenPort": 51820 },
  "log": { "level": "info" }
}
JSON
password=bench-password-$RANDOM-$RANDOM
printf '%s\n' "$password" | "$bin" -passwd -config "$dir/config.json" >/dev/null 2>&1

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
ip netns exec "$ns" "$bin" -config "$dir/config.json" 2>"$dir/stderr" &
pid=$!
url=https://127.0.0.1:$port
for _ in $(seq 50); do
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
in_ns wrk -t2 -c"$conns" -d"${secs}s" --latency -H "Cookie: $cookie" "$url/api/v1/auth/me" | tee "$dir/wrk.txt"
echo "resident memory after the load: $(rss) (peak $(hwm))"
