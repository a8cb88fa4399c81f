# 10,000 peers through the kernel's WireGuard: the engine's Apply on a fresh
# device (split over many netlink messages), Sample (a dump that takes many
# continuation messages), an unchanged and a one-peer Apply; next to them,
# for comparison, wg setconf and wg syncconf of the same peers on fresh
# devices. The times are reported, not judged.
. /tq/lib.sh

n=10000
srv=tqbig
wg genkey >server.key
cat >template.json <<JSON
{
  "version": 2,
  "web": { "listen": "127.0.0.1:8443", "tls": { "mode": "off" } },
  "users": [{ "id": "00000000-0000-4000-8000-0000000000aa", "username": "admin", "passwordHash": "", "created": "2026-01-01T00:00:00Z" }],
  "server": {
    "interface": "$srv", "privateKey": "$(cat server.key)", "listenPort": 51820, "mtu": 1420,
    "ipv4": "10.64.0.0/16", "ipv6": "fd11:5ee:bad:c0de::/64", "ipv6Enabled": false,
    "nat": true, "peerToPeer": true, "lanAccess": false, "openPort": true
  },
  "peers": []
}
JSON
# big.json: the engine's configuration; big.conf: the same device for wg.
tq-netdriver peers template.json $n big.json big.conf >/dev/null || die "cannot generate $n peers"
# One peer moved to another address: its networks must be replaced.
first=$(awk '/^PublicKey/ { print $3; exit }' big.conf)
sed 's/"ipv4": "10\.64\.0\.2"/"ipv4": "10.64.200.1"/' big.json >moved.json
want=$(awk '/^PublicKey/ { k = $3 } /^AllowedIPs/ { print k, $3 }' big.conf | sort)
want_moved=$(echo "$want" | sed "s|^$first 10.64.0.2/32\$|$first 10.64.200.1/32|")

# timed NAME CMD...: runs the command, reports its wall time as a figure and
# the engine's own time (from tq-netdriver -t) as NAME-engine; output kept.
timed() {
  _fig=$1
  shift
  _t=$(now_ms)
  _out=$("$@" 2>timing) || die "$* failed: $_out $(cat timing)"
  figure "$_fig" $(($(now_ms) - _t))
  _ms=$(jnum ms "$(tail -n 1 timing)")
  [ -z "$_ms" ] || figure "$_fig-engine" "${_ms%.*}"
  printf '%s\n' "$_out"
}

t_apply_fresh() {
  out=$(timed apply-fresh-$n tq-netdriver -t apply big.json)
  eq "device writes" "$(writes "$out")" 1
  assert_kernel_device $srv
  got=$(wgpeers $srv)
  eq "peers on the device" "$(echo "$got" | wc -l)" $n
  [ "$got" = "$want" ] || die "wg's dump differs from the configuration: $(echo "$got" | diff - /dev/fd/3 3<<EOF | head -n 5
$want
EOF
)"
}

t_sample() {
  out=$(timed sample-$n tq-netdriver -t sample $srv)
  keys=$(echo "$out" | samples | awk '{ print $1 }' | sort)
  eq "sampled peers" "$(echo "$keys" | wc -l)" $n
  [ "$keys" = "$(wgpeers $srv | awk '{ print $1 }')" ] || die "sampled keys differ from wg's dump"
}

t_apply_unchanged() {
  out=$(timed apply-unchanged-$n tq-netdriver -t apply big.json)
  eq "device writes" "$(writes "$out")" 0
}

t_apply_one_change() {
  out=$(timed apply-one-change-$n tq-netdriver -t apply moved.json)
  eq "device writes" "$(writes "$out")" 1
  got=$(wgpeers $srv)
  eq "moved peer" "$(echo "$got" | grep "^$first ")" "$first 10.64.200.1/32"
  [ "$got" = "$want_moved" ] || die "other peers changed too"
}

t_wg_tools() {
  # Fresh devices of their own on other ports: deleting a device removes its
  # peers one by one, which takes minutes for 10,000 under emulation.
  sed 's/^ListenPort = .*/ListenPort = 51821/' big.conf >set.conf
  sed 's/^ListenPort = .*/ListenPort = 51822/' big.conf >sync.conf
  run ip link add tqset type wireguard
  timed wg-setconf-$n wg setconf tqset set.conf >/dev/null
  eq "peers after wg setconf" "$(wgpeers tqset)" "$want"
  run ip link add tqsync type wireguard
  timed wg-syncconf-$n wg syncconf tqsync sync.conf >/dev/null
  eq "peers after wg syncconf" "$(wgpeers tqsync)" "$want"
  timed wg-syncconf-unchanged-$n wg syncconf tqsync sync.conf >/dev/null
}

case_ "10,000 peers applied to a fresh device match wg's dump" t_apply_fresh
case_ "sample returns all 10,000 peers, the keys of wg's dump" t_sample
case_ "a second apply of 10,000 peers writes nothing" t_apply_unchanged
case_ "one moved peer among 10,000 is one write that changes only it" t_apply_one_change
case_ "wg setconf and wg syncconf of the same 10,000 peers, for comparison" t_wg_tools
finish
