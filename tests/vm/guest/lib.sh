# Helpers for the test groups that run inside the VM (dash and busybox).
#
# A case is a shell function run in a subshell with set -e: any failing
# command fails the case, and die says why. Its output is kept and shown
# only when it fails. Cases of a group share the kernel state they build,
# in order, like the steps of one story.

passed=0
failed=0

now_ms() { awk '{ printf "%d\n", $1 * 1000 }' /proc/uptime; }

# case NAME FUNCTION
case_() {
  _name=$1
  _t0=$(now_ms)
  (set -e; "$2") >/tmp/case.out 2>&1
  _rc=$?
  if [ $_rc = 0 ]; then
    passed=$((passed + 1))
    echo "PASS $_name ($(($(now_ms) - _t0)) ms)"
  else
    failed=$((failed + 1))
    echo "FAIL $_name"
    tail -n 40 /tmp/case.out | sed 's/^/    /'
  fi
}

finish() {
  echo "TQVM-RESULT passed=$passed failed=$failed"
  [ $failed = 0 ]
}

die() { echo "$*" >&2; exit 1; }

# run CMD...: the command's output; on failure the case fails with it.
run() {
  _out=$("$@" 2>&1) || die "$* failed ($?): $_out"
  [ -z "$_out" ] || printf '%s\n' "$_out"
}

# inns NS CMD...: run in a client namespace.
inns() { _ns=$1; shift; run ip netns exec "$_ns" "$@"; }

# The engine's driver; on failure the case fails with its JSON error.
drive() { run tq-netdriver "$@"; }

eq() { [ "$2" = "$3" ] || die "$1: got '$2', want '$3'"; }
has() { case $2 in *"$3"*) ;; *) die "$1: '$3' missing in: $2" ;; esac; }
lacks() { case $2 in *"$3"*) die "$1: '$3' present in: $2" ;; esac; }

# One number field of a one-object JSON line: jnum KEY JSON
jnum() { printf '%s' "$2" | sed -n "s/.*\"$1\":\(-\{0,1\}[0-9.e+]*\).*/\1/p"; }

# The deviceWrites of each line of `tq-netdriver apply`, space-separated.
writes() { printf '%s\n' "$1" | sed -n 's/.*"deviceWrites":\([0-9]*\).*/\1/p' | tr '\n' ' ' | sed 's/ $//'; }

# `tq-netdriver sample IFACE` (its JSON on stdin) as lines of
# "key rx tx handshake endpoint", "-" for an empty field.
samples() {
  tr '{' '\n' |
    sed -n 's/^"publicKey":"\([^"]*\)","rxBytes":\([0-9]*\),"txBytes":\([0-9]*\),"lastHandshake":"\([^"]*\)","endpoint":"\([^"]*\)".*/\1|\2|\3|\4|\5/p' |
    sed 's/||/|-|/g; s/|$/|-/' | tr '|' ' '
}

# Peers of `wg show IFACE dump` as "key allowed-ips", sorted, each peer's
# networks sorted too (the kernel lists them in its own order).
wgpeers() {
  run wg show "$1" dump | tail -n +2 | awk -F'\t' '{
    n = split($4, a, ",")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    s = a[1]; for (i = 2; i <= n; i++) s = s "," a[i]
    print $1, s
  }' | sort
}

# One field of one peer in `wg show IFACE dump`: wgfield IFACE KEY COLUMN
# (1 key, 2 preshared key, 3 endpoint, 4 allowed ips, 5 handshake, 6 rx, 7 tx).
wgfield() { run wg show "$1" dump | tail -n +2 | awk -F'\t' -v k="$2" -v c="$3" '$1 == k { print $c }'; }

# Proof that the kernel served the device: a link of kind wireguard, and
# neither a wireguard-go socket nor process.
assert_kernel_device() {
  has "ip -d link show $1" "$(run ip -d link show "$1")" "wireguard"
  [ ! -e "/run/wireguard/$1.sock" ] || die "a wireguard-go socket exists for $1"
  for c in /proc/[0-9]*/comm; do
    [ "$(cat "$c" 2>/dev/null)" != wireguard-go ] || die "a wireguard-go process runs: $c"
  done
}

# figure NAME MS: a measurement the host harness prints (straight to the
# console: cases run with their output captured).
figure() { echo "FIGURE $1 $2 ms" >/dev/console; }
