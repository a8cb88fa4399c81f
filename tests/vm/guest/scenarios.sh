# The engine against the kernel's own WireGuard: the server's device lives
# in the VM's root namespace, two clients with kernel WireGuard links sit in
# namespaces of their own behind veth pairs; the first veth is the uplink.
. /tq/lib.sh

srv=wgtq
keygen() { wg genkey >"$1.key"; wg pubkey <"$1.key" >"$1.pub"; }
for k in server c1 c2 idle; do keygen $k; done
wg genpsk >psk
spub=$(cat server.pub) c1=$(cat c1.pub) c2=$(cat c2.pub) idle=$(cat idle.pub) psk=$(cat psk)

# config FILE: the base configuration, changed by these variables when set:
# p2_enabled, p2_ip (last byte of peer two's address), p1_psk, ipv6, iface.
config() {
  _pskfield=${p1_psk:+"\"presharedKey\": \"$p1_psk\","}
  cat >"$1" <<JSON
{
  "version": 2,
  "web": { "listen": "127.0.0.1:8443", "tls": { "mode": "off" } },
  "users": [{ "id": "00000000-0000-4000-8000-0000000000aa", "username": "admin", "passwordHash": "", "created": "2026-01-01T00:00:00Z" }],
  "server": {
    "interface": "${iface:-$srv}", "privateKey": "$(cat server.key)", "listenPort": 51820, "mtu": 1420,
    "ipv4": "10.123.0.0/24", "ipv6": "fd11:5ee:bad:c0de::/64", "ipv6Enabled": ${ipv6:-false},
    "nat": true, "peerToPeer": true, "lanAccess": false, "openPort": true
  },
  "peers": [
    { "id": "00000000-0000-4000-8000-000000000001", "name": "one", "note": "", "enabled": true, $_pskfield
      "publicKey": "$c1", "ipv4": "10.123.0.2", "created": "2026-01-01T00:00:00Z" },
    { "id": "00000000-0000-4000-8000-000000000002", "name": "two", "note": "", "enabled": ${p2_enabled:-true},
      "publicKey": "$c2", "ipv4": "10.123.0.${p2_ip:-3}", "created": "2026-01-01T00:00:00Z" },
    { "id": "00000000-0000-4000-8000-000000000003", "name": "idle", "note": "", "enabled": false,
      "publicKey": "$idle", "ipv4": "10.123.0.4", "created": "2026-01-01T00:00:00Z" },
    { "id": "00000000-0000-4000-8000-000000000004", "name": "nokey", "note": "", "enabled": true,
      "publicKey": "", "ipv4": "10.123.0.5", "created": "2026-01-01T00:00:00Z" }
  ]
}
JSON
  chmod 600 "$1"
}
config base.json
p2_ip=30 config moved.json
p1_psk=$psk config psk.json
ipv6=true config ipv6.json
p2_enabled=false config disabled.json
iface=tqforeign config foreign.json

# Two clients, each behind its own /30; the server's default route (its
# uplink) goes out through the first.
ip netns add c1
ip netns add c2
ip -batch - <<BATCH
link add tqv0 type veth peer name tqv netns c1
link add tqv1 type veth peer name tqv netns c2
addr add 172.31.250.1/30 dev tqv0
addr add 172.31.251.1/30 dev tqv1
link set tqv0 up
link set tqv1 up
route add default via 172.31.250.2
BATCH
for n in 1 2; do
  ip -n c$n -batch - <<BATCH
link set lo up
addr add 172.31.25$((n - 1)).2/30 dev tqv
link set tqv up
BATCH
done

# A client's own kernel WireGuard link, configured with wg.
client() {
  inns c$1 ip link add wgc type wireguard
  inns c$1 wg set wgc private-key c$1.key peer "$spub" endpoint 172.31.25$(($1 - 1)).1:51820 allowed-ips 10.123.0.0/24
  inns c$1 ip addr add 10.123.0.$(($1 + 1))/24 dev wgc
  inns c$1 ip link set wgc up
}

handshake_of() { wgfield $srv "$1" 5; }

t_backend() {
  eq "backend" "$(drive backend)" '{"kernelFamily":true}'
  ! command -v wireguard-go >/dev/null || die "wireguard-go is reachable in the VM"
}

t_first_apply() {
  out=$(drive apply base.json)
  eq "device writes" "$(writes "$out")" 1
  assert_kernel_device $srv
  link=$(run ip -o link show $srv)
  has "link" "$link" "mtu 1420"
  has "link" "$link" ",UP"
  eq "IPv4 addresses" "$(run ip -o -4 addr show dev $srv | awk '{ print $4 }')" "10.123.0.1/24"
  eq "public key and port" "$(run wg show $srv dump | head -n 1 | cut -f 2,3)" "$(printf '%s\t51820' "$spub")"
  eq "peers" "$(wgpeers $srv)" "$(printf '%s 10.123.0.2/32\n%s 10.123.0.3/32\n' "$c1" "$c2" | sort)"
}

t_handshake() {
  client 1
  client 2
  inns c1 ping -c 2 -W 3 10.123.0.1 >/dev/null
  inns c2 ping -c 2 -W 3 10.123.0.1 >/dev/null
  # Peer to peer through the server.
  inns c1 ping -c 1 -W 3 10.123.0.3 >/dev/null
  dump=$(run wg show $srv dump)
  s=$(drive sample $srv | samples)
  eq "sampled peers" "$(echo "$s" | awk '{ print $1 }' | sort)" "$(printf '%s\n%s\n' "$c1" "$c2" | sort)"
  echo "$s" | while read -r key rx tx hs ep; do
    [ "$rx" -gt 0 ] && [ "$tx" -gt 0 ] || die "counters of $key: rx $rx tx $tx"
    [ "$hs" != - ] || die "no handshake for $key"
    case $ep in 172.31.250.2:*|172.31.251.2:*) ;; *) die "endpoint of $key: $ep" ;; esac
    eq "endpoint of $key next to wg's" "$ep" "$(echo "$dump" | awk -F'\t' -v k="$key" '$1 == k { print $3 }')"
    # Counters only grow: the sample came after wg's dump.
    [ "$rx" -ge "$(echo "$dump" | awk -F'\t' -v k="$key" '$1 == k { print $6 }')" ] || die "rx of $key below wg's"
  done
}

t_second_apply() {
  out=$(drive apply base.json base.json)
  eq "device writes" "$(writes "$out")" "0 0"
}

t_replace_networks() {
  hs=$(handshake_of "$c1")
  # A network added by hand to peer one, and peer two moved in the
  # configuration: both rewrites must replace the networks, not add to them.
  run wg set $srv peer "$c1" allowed-ips 10.123.0.2/32,10.99.0.0/24
  out=$(drive apply moved.json)
  eq "device writes" "$(writes "$out")" 1
  eq "peers" "$(wgpeers $srv)" "$(printf '%s 10.123.0.2/32\n%s 10.123.0.30/32\n' "$c1" "$c2" | sort)"
  out=$(drive apply base.json)
  eq "device writes" "$(writes "$out")" 1
  eq "peers" "$(wgpeers $srv)" "$(printf '%s 10.123.0.2/32\n%s 10.123.0.3/32\n' "$c1" "$c2" | sort)"
  eq "peer one's handshake after its rewrite" "$(handshake_of "$c1")" "$hs"
  inns c2 ping -c 1 -W 3 10.123.0.1 >/dev/null
}

t_psk() {
  out=$(drive apply psk.json)
  eq "device writes" "$(writes "$out")" 1
  eq "preshared key" "$(wgfield $srv "$c1" 2)" "$psk"
  eq "peer two's preshared key" "$(wgfield $srv "$c2" 2)" "(none)"
  out=$(drive apply base.json)
  eq "device writes" "$(writes "$out")" 1
  eq "cleared preshared key" "$(wgfield $srv "$c1" 2)" "(none)"
}

t_ipv6() {
  out=$(drive apply ipv6.json)
  eq "device writes" "$(writes "$out")" 1
  eq "peers" "$(wgpeers $srv)" "$(printf '%s 10.123.0.2/32,fd11:5ee:bad:c0de::a7b:2/128\n%s 10.123.0.3/32,fd11:5ee:bad:c0de::a7b:3/128\n' "$c1" "$c2" | sort)"
  has "IPv6 addresses" "$(run ip -o -6 addr show dev $srv)" "fd11:5ee:bad:c0de::a7b:1/64"
  out=$(drive apply base.json)
  eq "device writes" "$(writes "$out")" 1
  eq "peers" "$(wgpeers $srv)" "$(printf '%s 10.123.0.2/32\n%s 10.123.0.3/32\n' "$c1" "$c2" | sort)"
  lacks "IPv6 addresses" "$(run ip -o -6 addr show dev $srv)" "fd11:5ee:bad:c0de::"
}

t_disable() {
  inns c1 ping -c 1 -W 3 10.123.0.1 >/dev/null
  before=$(drive sample $srv | samples | grep "^$c1 ")
  out=$(drive apply disabled.json)
  eq "device writes" "$(writes "$out")" 1
  after=$(drive sample $srv | samples)
  eq "sampled peers" "$(echo "$after" | awk '{ print $1 }')" "$c1"
  eq "peer one's handshake" "$(echo "$after" | awk '{ print $4 }')" "$(echo "$before" | awk '{ print $4 }')"
  [ "$(echo "$after" | awk '{ print $2 }')" -ge "$(echo "$before" | awk '{ print $2 }')" ] || die "peer one's counters were reset"
  inns c1 ping -c 1 -W 3 10.123.0.1 >/dev/null
  ! ip netns exec c2 ping -c 1 -W 1 10.123.0.1 >/dev/null 2>&1 || die "the disabled peer still reaches the server"
}

t_hand_added() {
  run wg set $srv peer "$idle" allowed-ips 10.123.0.50/32
  run ip addr add 10.50.0.1/24 dev $srv
  run ip addr add fe80::1234/64 dev $srv
  out=$(drive apply disabled.json)
  eq "device writes" "$(writes "$out")" 1
  eq "peers" "$(wgpeers $srv)" "$c1 10.123.0.2/32"
  addrs=$(run ip -o addr show dev $srv | awk '{ print $4 }')
  lacks "addresses" "$addrs" "10.50.0.1/24"
  has "addresses" "$addrs" "10.123.0.1/24"
  has "addresses" "$addrs" "fe80::1234/64"
}

t_firewall() {
  # The rules the userspace case checks, here built next to a kernel device.
  text=$(run nft list table inet TARNQUILL)
  for want in \
    'udp dport 51820 accept' \
    "iifname \"$srv\" oifname \"$srv\" accept" \
    "iifname \"$srv\" ip daddr 172.31.250.0/30 drop" \
    "oifname \"$srv\" ct state established,related accept" \
    'ip saddr 10.123.0.0/24 oifname "tqv0" masquerade'; do
    has "table inet TARNQUILL" "$text" "$want"
  done
}

t_foreign() {
  run ip link add tqforeign type veth peer name tqforeignp
  out=$(tq-netdriver apply foreign.json) && die "apply succeeded: $out"
  eq "error" "$out" '{"error":"tqforeign exists but is a veth interface, not wireguard"}'
  run ip link show tqforeign >/dev/null
  run ip link del tqforeign
}

t_down() {
  for i in 1 2; do
    err=$(tarnquill -down -config base.json 2>&1 >/dev/null) || die "-down failed: $err"
    eq "-down output" "$err" ""
  done
  ! ip link show $srv >/dev/null 2>&1 || die "$srv still exists"
  ! nft list table inet TARNQUILL >/dev/null 2>&1 || die "the table still exists"
  out=$(tq-netdriver sample $srv) && die "sample of a removed device succeeded: $out"
  has "sample error" "$out" '"error"'
}

case_ "the kernel's wireguard family serves the engine, no wireguard-go" t_backend
case_ "first apply creates a wireguard link with address, key, port and peers" t_first_apply
case_ "clients with kernel links complete a handshake; sample has counters, handshake, endpoint" t_handshake
case_ "a second apply writes nothing to the device" t_second_apply
case_ "rewritten peers get their networks replaced and keep their session" t_replace_networks
case_ "a preshared key is set on one peer and cleared again" t_psk
case_ "IPv6 on adds a /128 to every peer and the server address, off removes them" t_ipv6
case_ "disabling a peer removes only it; the other keeps handshake and counters" t_disable
case_ "a peer and an address added by hand are removed, link-local stays" t_hand_added
case_ "the firewall table has the rules of the userspace case" t_firewall
case_ "a foreign link with the interface name is refused and left alone" t_foreign
case_ "-down removes link and table, and a second -down is quiet" t_down
finish
