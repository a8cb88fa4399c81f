#!/usr/bin/env bash
# The network engine against a real kernel's WireGuard: boots Debian's
# kernel under qemu once per group of cases (tests/vm/guest/GROUP.sh) with
# the project's binaries in the initramfs, and reads each group's verdict
# from the serial console and qemu's exit status. Exit status 1 when a case
# failed or a VM did not finish.
#
#   tests/vm/run.sh BUILD_DIR [GROUP...]     default: every group
set -uo pipefail

build=$(cd "${1:-build}" && pwd)
shift || true
here=$(cd "$(dirname "$0")" && pwd)
groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(scenarios scale)

# Per group: the hard limit of one boot, in seconds.
declare -A limit=([scenarios]=90 [scale]=240)

t0=$SECONDS
cache=$("$here/setup.sh" | tail -n 1)  # pipefail: the status is setup's
case $? in
  0) ;;
  3) echo "vm: skipped (qemu or kmod missing, and installing them needs root)"; exit 0 ;;
  *) echo "vm: setup failed"; exit 1 ;;
esac
release=$(cat "$cache/.ready")
echo "vm: kernel $release, setup $((SECONDS - t0)) s"

# One run at a time per build folder (the archives and logs live there).
out=$build/vm
mkdir -p "$out"
exec 8>"$out/.lock"
flock 8

# The base archive changes only with the binaries it carries: rebuilt when
# one of them, the module set or the builder is newer than the last build.
base=$out/base.cpio
stamp=$(stat -L -c '%n %s %Y' "$build/tq-netdriver" "$build/tarnquill" /usr/bin/wg /usr/sbin/ip /usr/sbin/nft \
  /usr/bin/dash "$here/build-initrd.sh" "$cache/vmlinux"; echo "$release")
if [ ! -f "$base" ] || [ "$stamp" != "$(cat "$base.stamp" 2>/dev/null)" ]; then
  t0=$SECONDS
  "$here/build-initrd.sh" "$cache" "$build" "$base" || { echo "vm: initramfs build failed"; exit 1; }
  echo "$stamp" >"$base.stamp"
  echo "vm: initramfs rebuilt in $((SECONDS - t0)) s ($(($(stat -c %s "$base") / 1048576)) MB)"
fi

# The init and the test scripts: a small second archive, packed at every
# run so that editing a test never rebuilds the base.
guest=$(mktemp -d)
trap 'rm -rf "$guest"' EXIT
mkdir -p "$guest/tq"
cp "$here/guest/init" "$guest/init"
cp "$here"/guest/*.sh "$guest/tq/"
chmod 755 "$guest/init"
(cd "$guest" && find . -mindepth 1 | "$cache/busybox/bin/busybox" cpio -o -H newc -R 0:0 2>/dev/null) >"$out/guest.cpio"
cat "$base" "$out/guest.cpio" >"$out/initrd.cpio"

status=0
total_pass=0 total_fail=0
for group in "${groups[@]}"; do
  log=$out/$group.log
  t0=$(date +%s%N)
  timeout "${limit[$group]:-120}" qemu-system-x86_64 -M q35 -m 1024 -cpu max -nographic -no-reboot -nic none \
    -device isa-debug-exit,iobase=0xf4,iosize=0x01 -kernel "$cache/vmlinux" -initrd "$out/initrd.cpio" \
    -append "console=ttyS0 quiet panic=-1 tq.group=$group" </dev/null 2>&1 | tr -d '\r' >"$log"
  rc=${PIPESTATUS[0]}
  secs=$(awk -v a="$(date +%s%N)" -v b="$t0" 'BEGIN { printf "%.1f", (a - b) / 1e9 }')

  echo "== vm: $group (boot and run ${secs} s)"
  grep -E '^(PASS|FAIL|    |TQVM module)' "$log"
  if grep -q '^FIGURE' "$log"; then
    echo "  figures:"
    sed -n 's/^FIGURE /    /p' "$log"
  fi
  pass=$(grep -c '^PASS' "$log")
  fail=$(grep -c '^FAIL' "$log")

  # The guest's status comes twice: in its end marker, and through
  # isa-debug-exit as qemu's exit status (status*2+1). Both must agree, or
  # the guest did not finish as it says.
  why=""
  end=$(sed -n "s/^TQVM-END $group status=\([0-9]*\)\$/\1/p" "$log" | tail -n 1)
  if [ "$rc" = 124 ]; then
    why="timed out after ${limit[$group]:-120} s"
  elif [ -z "$end" ]; then
    why="no end marker, qemu exit status $rc"
  elif [ "$rc" != $((end * 2 + 1)) ]; then
    why="guest status $end but qemu exit status $rc"
  elif [ "$end" != 0 ] && [ "$fail" = 0 ]; then
    why="guest status $end without a failed case"
  fi
  if [ -n "$why" ] && [ "$fail" = 0 ]; then fail=1; fi
  echo "vm $group: $pass passed, $fail failed${why:+ ($why)}"
  if [ "$fail" != 0 ]; then
    status=1
    # The case lines are above; the rest shows what else went wrong
    # (a kernel oops, a module that did not load, a shell error).
    echo "-- last lines of the serial log ($log), case lines left out:"
    grep -vE '^(PASS|FAIL|FIGURE|    |TQVM-RESULT)' "$log" | tail -n 30
  fi
  total_pass=$((total_pass + pass)) total_fail=$((total_fail + fail))
done
echo "vm: $total_pass passed, $total_fail failed"
exit $status
