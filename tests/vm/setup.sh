#!/usr/bin/env bash
# One-time preparation of the VM tests: qemu on the host, and Debian's
# current kernel and a static busybox unpacked into a cache outside the
# work tree, keyed by kernel release. Neither package is installed on the
# host (busybox-static would replace the host's busybox). Safe to run again:
# it only does what is missing. Prints the cache folder on its last line.
#
#   tests/vm/setup.sh            needs root only when qemu or kmod are missing
#                                (exit status 3 when they are and it is not root)
#   TQ_VM_CACHE=/elsewhere ...   cache root (default /var/cache/tarnquill-vm,
#                                or ~/.cache/tarnquill-vm for a user who cannot write there)
set -euo pipefail
umask 022  # the cache is read by apt's _apt user, and by other users' runs

cache_root=${TQ_VM_CACHE:-}
if [ -z "$cache_root" ]; then
  cache_root=/var/cache/tarnquill-vm
  { mkdir -p "$cache_root" 2>/dev/null && [ -w "$cache_root" ]; } || cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/tarnquill-vm
fi
log() { echo "vm setup: $*" >&2; }

apt_updated=0
apt_update() {
  if [ $apt_updated = 0 ]; then
    log "apt-get update"
    apt-get update -qq >&2
    apt_updated=1
  fi
}

# Host tools: qemu to boot, kmod for depmod and modprobe --show-depends on
# the unpacked modules (busybox's cpio packs the initramfs).
missing=()
command -v qemu-system-x86_64 >/dev/null || missing+=(qemu-system-x86)
command -v depmod >/dev/null || [ -x /usr/sbin/depmod ] || [ -x /sbin/depmod ] || missing+=(kmod)
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    log "missing ${missing[*]} and not root to install them"
    exit 3
  fi
  log "installing ${missing[*]}"
  # A fresh machine may have no package lists at all.
  apt-cache policy "${missing[@]}" 2>/dev/null | grep -q 'Candidate: [0-9]' || apt_update
  install() { DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; }
  install || { apt_update; install; }
fi
PATH=$PATH:/usr/sbin:/sbin

# The release behind the meta package, worked out now: old releases leave
# the archive, so a fixed name would rot.
kernel_pkg() {
  apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-amd64\)$/\1/p' | head -n1
}
pkg=$(kernel_pkg)
# Before downloading, fresh lists: stale ones may name a kernel the archive
# no longer has.
if [ -z "$pkg" ] || [ ! -f "$cache_root/${pkg#linux-image-}/.ready" ]; then
  apt_update
  pkg=$(kernel_pkg)
fi
[ -n "$pkg" ] || { log "cannot find the package behind linux-image-amd64"; exit 2; }
release=${pkg#linux-image-}
dir=$cache_root/$release
mkdir -p "$dir"

# Concurrent runs (several work trees on one host) share the cache.
exec 9>"$dir/.lock"
flock 9

if [ ! -f "$dir/.ready" ]; then
  log "preparing $release in $dir"
  work=$(mktemp -d "$dir/.tmp.XXXXXX")
  chmod 755 "$work"  # apt-get download drops to the _apt user
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && apt-get download -qq "$pkg" busybox-static >&2)
  rm -rf "$dir/kernel" "$dir/busybox"
  mkdir -p "$work/kernel" "$work/busybox"
  dpkg-deb -x "$work"/linux-image-*.deb "$work/kernel"
  dpkg-deb -x "$work"/busybox-static_*.deb "$work/busybox"
  # The package ships no modules.dep; modprobe and the VM's autoloading need it.
  depmod -b "$work/kernel" "$release"

  # Boot the ELF inside the bzImage directly (PVH entry), seconds faster
  # than letting the decompressor run under emulation: find the xz stream
  # the way the kernel's scripts/extract-vmlinux does.
  bz=$work/kernel/boot/vmlinuz-$release
  off=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$bz" | head -n1 | cut -d: -f1)
  [ -n "$off" ] || { log "no xz payload in $bz"; exit 2; }
  tail -c +$((off + 1)) "$bz" | xz -dc -q >"$work/vmlinux" 2>/dev/null || true
  [ "$(head -c 4 "$work/vmlinux" | od -An -c | tr -d ' ')" = '177ELF' ] || { log "extracted kernel is not an ELF"; exit 2; }

  mv "$work/kernel" "$dir/kernel"
  mv "$work/busybox" "$dir/busybox"
  mv "$work/vmlinux" "$dir/vmlinux"
  echo "$release" >"$dir/.ready"
  log "ready"
fi
echo "$dir"
