#!/usr/bin/env bash
# Packs the part of the VM's initramfs that changes only with binaries:
# busybox (its applets), Debian's dash as /bin/sh, wg, ip and nft, the
# project's tq-netdriver and tarnquill, every library they load, and the
# kernel modules the tests use. Prints nothing; writes OUT (newc cpio).
# The init and the test scripts travel in a second, small archive that the
# harness appends at each boot (the kernel unpacks concatenated archives).
#
#   tests/vm/build-initrd.sh CACHE_DIR BUILD_DIR OUT
set -euo pipefail
cache=$1 build=$2 out=$3
release=$(cat "$cache/.ready")
mods=$cache/kernel/lib/modules/$release
busybox=$cache/busybox/bin/busybox
PATH=$PATH:/usr/sbin:/sbin

stage=$(mktemp -d "${out%/*}/.stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
cd "$stage"
mkdir -p usr/bin usr/sbin usr/lib usr/lib64 proc sys dev run tmp root etc tq
# Merged /usr as on Debian, so library paths from ldd land where the loader looks.
ln -s usr/bin bin
ln -s usr/sbin sbin
ln -s usr/lib lib
ln -s usr/lib64 lib64
mkdir var && ln -s ../run var/run

# A file at its real path in the stage (symlinked folders resolved).
put() {
  local src=$1 dir
  dir=$(cd "$(dirname "$src")" && pwd -P)
  mkdir -p ".$dir"
  cp -L "$src" ".$dir/$(basename "$src")"
}
# A program with the libraries ldd lists and the loader. Libraries opened
# with dlopen are not listed; none of these programs needs one.
program() {
  local bin=$1 dest=$2
  cp -L "$bin" "$dest"
  ldd "$bin" | awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}' | while read -r lib; do
    [ -e ".$lib" ] || put "$lib"
  done
}

program /usr/bin/dash usr/bin/dash
ln -s dash usr/bin/sh
for p in /usr/bin/wg /usr/sbin/ip /usr/sbin/nft; do program "$p" ".$p"; done
# Stripped: the archive is unpacked by an emulated CPU at every boot.
for p in tq-netdriver tarnquill; do
  program "$build/$p" "usr/bin/$p"
  strip usr/bin/$p
done
cp /etc/protocols /etc/services etc/

# Busybox for everything else, but never in place of the programs above:
# its own ip has no netns or wireguard support, and its shell would run its
# applets before PATH.
cp "$busybox" usr/bin/busybox
"$busybox" --list-full | while read -r applet; do
  case $applet in */sbin/*|sbin/*) dir=usr/sbin ;; */bin/*|bin/*) dir=usr/bin ;; *) continue ;; esac
  name=${applet##*/}
  [ -e "usr/bin/$name" ] || [ -e "usr/sbin/$name" ] || ln -s /usr/bin/busybox "$dir/$name"
done

# Modules: the ones the tests load at boot, in dependency order (soft
# dependencies included: libcrc32c needs a crc32c implementation), and all
# of netfilter so the kernel can autoload any other nftables expression.
kdir=lib/modules/$release
mkdir -p "$kdir"
cp "$mods"/modules.order "$mods"/modules.builtin* "$kdir"/
: >tq/modules
for m in wireguard veth nf_tables nft_ct nft_masq nft_chain_nat nft_nat nf_nat nf_conntrack; do
  modprobe -d "$cache/kernel" -S "$release" --show-depends "$m"
done | awk '$1 == "insmod" && !seen[$2]++ {print $2}' | while read -r ko; do
  rel=${ko#"$mods"/}
  mkdir -p "$kdir/$(dirname "$rel")"
  cp "$ko" "$kdir/$rel"
  echo "$rel" >>tq/modules
done
for d in kernel/net/netfilter kernel/net/ipv4/netfilter kernel/net/ipv6/netfilter; do
  mkdir -p "$kdir/$d"
  cp -r "$mods/$d/." "$kdir/$d/"
done
depmod -b "$stage" "$release"
echo "$release" >tq/release

find . -mindepth 1 | "$busybox" cpio -o -H newc -R 0:0 >"$out.tmp" 2>/dev/null
mv "$out.tmp" "$out"
