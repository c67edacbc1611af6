#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Prepares everything the virtual ARM device needs: host tools, an armhf
# kernel with nandsim, and a base initramfs of BusyBox, mtd-utils and glibc.
#
# usage: device/setup.sh [--swupdate] [CACHE_DIR]
#   What the device is made of lives once per user, in
#   ${IMGWRITE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/imgwrite}/device, shared by
#   every clone and the demo: the downloaded packages, and what is built from
#   them, each under a name keyed by the package versions and this script.
#   CACHE_DIR (default $IMGWRITE_DEVICE_CACHE, else build/device under the
#   repository root) is this checkout's view of it: CACHE_DIR/armhf (and with
#   --swupdate CACHE_DIR/swupdate) lead to the versions this script builds.
#   --swupdate also fetches the armhf SWUpdate program, the libraries it needs
#   and its web page into CACHE_DIR/swupdate/root.
#   Idempotent: when the cache is current it touches neither apt nor the
#   network.  Installing host packages needs root.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
# shellcheck source=../scripts/apt-wait.sh
. "$repo/scripts/apt-wait.sh"
# shellcheck source=../scripts/lock-wait.sh
. "$repo/scripts/lock-wait.sh"
with_swupdate=0
if [ "${1:-}" = --swupdate ]; then
  with_swupdate=1
  shift
fi
view=${1:-${IMGWRITE_DEVICE_CACHE:-$repo/build/device}}

log() { printf 'device/setup: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

# --- the shared cache ----------------------------------------------------------
user_cache() {
  local home=${HOME:-}
  [ -n "$home" ] || home=$(getent passwd "$(id -u)" | cut -d: -f6)
  case ${XDG_CACHE_HOME:-} in
    /*) printf '%s/imgwrite' "$XDG_CACHE_HOME" ;;  # XDG base directories ignore a relative one
    *) printf '%s/.cache/imgwrite' "$home" ;;
  esac
}
top=${IMGWRITE_CACHE:-$(user_cache)}
(umask 077 && mkdir -p "$top")
top=$(cd "$top" && pwd)
# What the guest runs as root comes from here: only its owner may write it.
[ "$(stat -c %u "$top")" = "$(id -u)" ] && [ $((0$(stat -c %a "$top") & 022)) = 0 ] ||
  die "the cache $top must be yours and writable by no one else"
store=$top/device
mkdir -p "$store" "$view"
view=$(cd "$view" && pwd)
[ "$view" != "$store" ] || die "CACHE_DIR is this checkout's view of $store, not the cache itself"

# Parallel test runs, of one clone or several, may all call setup at once; one
# of them does the work, the others then find it done.
exec 9>"$store/.lock"
lock_wait_name=device/setup
lock_wait 9 "$store/.lock" "another setup" 1800 || die "another setup held $store/.lock for 30 minutes"
# Whatever an interrupted setup left half made.
rm -rf "$store"/.build.* "$store"/.swupdate.* "$store"/.download.* "$store"/.status.* "$store"/.*.new

# What a checkout's cache held before the cache was shared: its own packages
# and half-made builds (its own builds go when their links replace them).
rm -rf "$view/debs" "$view"/.build.* "$view"/.swupdate.* "$view"/.status.* "$view"/.*-*.new

# VIEW/NAME leads to VIEW/.NAME-KEY, this checkout's own copy of the store's
# build TARGET: the bulky files linked (symbolic links to the base's two
# images; hard links, or copies on another file system, for SWUpdate's tree,
# which travels whole to the device's share), the small ones copied. A
# setup.sh from before the shared cache, run on the same CACHE_DIR, rewrites
# what it finds there in place: it changes this copy, never the store, and the
# copy is made anew once its stamp differs. VIEW/NAME is replaced in one
# rename, so a run reading through the old one meanwhile reads the old build.
link_view() { # NAME TARGET
  local name=$1 target=$2 copy f
  copy=.$name-${target##*-}
  if ! cmp -s "$view/$copy/stamp" "$target/stamp"; then
    rm -rf "${view:?}/$copy" "$view/$copy.new"
    mkdir "$view/$copy.new"
    case $name in
      armhf)
        for f in "$target"/*; do
          case ${f##*/} in
            vmlinuz|base.cpio) ln -s "$f" "$view/$copy.new/" ;;
            *) cp "$f" "$view/$copy.new/" ;;
          esac
        done
        ;;
      swupdate)
        cp -al "$target/root" "$view/$copy.new/root" 2>/dev/null ||
          { rm -rf "$view/$copy.new/root"; cp -a "$target/root" "$view/$copy.new/root"; }
        cp "$target/stamp" "$view/$copy.new/"
        ;;
    esac
    mv -T "$view/$copy.new" "$view/$copy"
  fi
  if [ "$(readlink "$view/$name" 2>/dev/null)" != "$copy" ]; then
    ln -sfn "$copy" "$view/.$name.new"
    if [ -d "$view/$name" ] && [ ! -L "$view/$name" ]; then
      # The checkout's own build, from before: moved aside first, since a
      # link cannot be renamed over a directory.
      rm -rf "$view/.$name.old"
      mv -T "$view/$name" "$view/.$name.old"
    fi
    mv -Tf "$view/.$name.new" "$view/$name"
    rm -rf "$view/.$name.old"
  fi
  # Copies of other builds, once no run that began before the switch can
  # still be reading one.
  find "$view" -maxdepth 1 -name ".$name-*" ! -name "$copy" -mmin +60 -exec rm -rf {} +
}

# Writes STDIN to FILE through a temporary name.
write_file() { # FILE
  cat >"$1.new"
  mv -f "$1.new" "$1"
}

# Builds for other versions of this script or of the packages: of each kind
# the three used last stay, and any other used within a day (a clone of
# another version may be running); each use touches its stamp.
prune_builds() {
  local kind d n
  for kind in armhf swupdate; do
    n=0
    while read -r d; do
      n=$((n + 1))
      [ "$n" -gt 3 ] && [ -n "$(find "$d/stamp" -mmin +1440 2>/dev/null)" ] || continue
      log "removing $d, unused for a day"
      rm -rf "$d"
    done < <(ls -dt "$store/$kind"-*/stamp 2>/dev/null | sed 's|/stamp$||')
  done
}

self=$(sha256sum "${BASH_SOURCE[0]}" | cut -d' ' -f1)

host_pkgs=(qemu-system-arm qemu-user-static g++-arm-linux-gnueabihf
           binutils-arm-linux-gnueabihf cpio mtd-utils)
# The guest's armhf userland, besides the kernel resolved below.
# strace is for the fault scenarios only: it stops or kills a process at an
# exact system call, where a timed kill could only aim.
guest_pkgs=(busybox-static mtd-utils libc6 strace)
# Modules the guest loads; their dependencies are resolved from .modinfo.
want_modules=(virtio_mmio 9pnet_virtio 9p nandsim)
# Loaded only in a boot with a network (device/run.sh --net).
net_modules=(virtio_net)
# The over-the-air tests' packages (--swupdate): the program and its web page.
swupdate_program=swupdate:armhf
swupdate_page=swupdate-www

resolved_file=$store/guest.resolved
apt_updated=0

need_root() {
  [ "$(id -u)" = 0 ] || die "$1 needs root (run device/setup.sh as root once)"
}

apt_update() {
  if [ "$apt_updated" = 0 ]; then
    need_root "apt-get update"
    log "apt-get update"
    apt_get update -qq >&2
    apt_updated=1
  fi
}

# --- host packages -----------------------------------------------------------
missing=()
for p in "${host_pkgs[@]}"; do
  st=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$st" = installed ] || missing+=("$p")
done

if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  need_root "dpkg --add-architecture armhf"
  log "adding the armhf architecture"
  dpkg --add-architecture armhf
  apt_update
fi

if [ ${#missing[@]} -gt 0 ]; then
  need_root "installing ${missing[*]}"
  log "installing ${missing[*]}"
  if ! apt_get install -y -qq --no-install-recommends --no-upgrade "${missing[@]}" >&2; then
    apt_update
    apt_get install -y -qq --no-install-recommends --no-upgrade "${missing[@]}" >&2
  fi
fi

# --- resolve the guest packages ----------------------------------------------
# True when FILE is missing or apt's lists are newer.
lists_newer() { # FILE
  [ -f "$1" ] || return 0
  [ -n "$(find /var/lib/apt/lists -maxdepth 1 -name '*Packages*' -newer "$1" -print -quit 2>/dev/null)" ]
}

# Resolving costs a few seconds of apt-cache; skip it while the package lists
# are unchanged since the last resolution.
lists_changed() {
  lists_newer "$resolved_file" && return 0
  local p
  for p in "${guest_pkgs[@]}"; do grep -q "^pkg $p " "$resolved_file" || return 0; done
  return 1
}

resolve_kernel() {
  apt-cache depends linux-image-armmp:armhf 2>/dev/null |
    awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { sub(/:armhf$/, "", $2); print $2; exit }'
}

# Prints "name version" lines for every guest package.
resolve_all() {
  local kernel
  kernel=$(resolve_kernel)
  [ -n "$kernel" ] || return 1
  local pkgs=("$kernel" "${guest_pkgs[@]}") p
  apt-cache policy "${pkgs[@]/%/:armhf}" 2>/dev/null |
    awk '/^[^ ].*:$/ { name = $1; sub(/:armhf:$/, "", name); sub(/:$/, "", name) }
         $1 == "Candidate:" && $2 != "(none)" { print name, $2 }'
}

declare -A want_version=()
if lists_changed; then
  resolved=$(resolve_all || true)
  if [ "$(printf '%s\n' "$resolved" | grep -c .)" -lt $((1 + ${#guest_pkgs[@]})) ]; then
    apt_update
    resolved=$(resolve_all || true)
  fi
  [ "$(printf '%s\n' "$resolved" | grep -c .)" -ge $((1 + ${#guest_pkgs[@]})) ] ||
    die "cannot resolve the armhf packages (got: ${resolved:-nothing})"
  printf '%s\n' "$resolved" | LC_ALL=C sort | sed 's/^/pkg /' | write_file "$resolved_file"
else
  resolved=$(sed -n 's/^pkg //p' "$resolved_file")
fi
kernel_pkg=
while read -r name version; do
  want_version[$name]=$version
  case $name in linux-image-*) kernel_pkg=$name ;; esac
done <<<"$resolved"
[ -n "$kernel_pkg" ] || die "no kernel package resolved"

# --- download ----------------------------------------------------------------
# Every package is kept once, under apt's own file name, for every clone.
debs=$store/debs
mkdir -p "$debs"
deb_path() { # NAME VERSION ARCH -> the cached file
  printf '%s/%s_%s_%s.deb' "$debs" "${1%:*}" "${2//:/%3a}" "$3"
}

# Fetches the packages of "NAME VERSION ARCH" lines on stdin that are not yet
# cached, all in one apt-get download (apt fetches them over one pipelined
# connection, instead of starting once a package), into a directory of its
# own first, so that a package is in the cache whole or not at all.
fetch_debs() {
  local name version arch want=() tmp f
  while read -r name version arch; do
    [ -s "$(deb_path "$name" "$version" "$arch")" ] && continue
    case $arch in all) want+=("${name%:*}=$version") ;; *) want+=("${name%:*}:$arch=$version") ;; esac
  done
  [ ${#want[@]} -gt 0 ] || return 0
  log "downloading ${#want[@]} packages in one batch"
  tmp=$(mktemp -d "$store/.download.XXXXXX")
  (cd "$tmp" && apt_get download -qq -o APT::Sandbox::User=root "${want[@]}" >&2) ||
    die "apt-get download of ${want[*]} failed"
  for f in "$tmp"/*.deb; do
    [ -s "$f" ] || die "apt-get download left no package in $tmp"
    mv -f "$f" "$debs/"
  done
  rmdir "$tmp"
}

# Drops every package that neither the guest nor SWUpdate now uses, so the
# cache does not grow with every update.
prune_debs() {
  local keep
  keep=$( { sed -n 's/^pkg //p' "$resolved_file" | awk '{ print $1, $2, "armhf" }'
            sed '/^setup /d' "$store/swupdate.list" 2>/dev/null || true; } |
          while read -r name version arch; do deb_path "$name" "$version" "$arch"; echo; done)
  find "$debs" -maxdepth 1 -name '*.deb' | { grep -vxF -f <(printf '%s\n' "$keep") || true; } | xargs -r rm -f
}

for name in "${!want_version[@]}"; do
  printf '%s %s armhf\n' "$name" "${want_version[$name]}"
done | fetch_debs
for name in "${!want_version[@]}"; do
  [ -s "$(deb_path "$name" "${want_version[$name]}" armhf)" ] || die "no package $name in $debs"
done

# --- SWUpdate (--swupdate) ---------------------------------------------------
# Every package of the closure is fetched by its exact name, version and
# architecture and unpacked into one root; the guest runs the program from
# there through the armhf dynamic loader.  The list is resolved again only
# when apt's lists are newer than it.
resolve_swupdate() { # prints "name version arch" for the armhf program and the page
  local empty
  empty=$(mktemp "$store/.status.XXXXXX")
  # What apt would install on an empty system, less Recommends: of the
  # program's closure the armhf packages (the rest is the host's own
  # architecture), of the page's all of it (scripts, styles and fonts).
  {
    apt-get -s -o Dir::State::Status="$empty" --no-install-recommends install "$swupdate_program" 2>/dev/null |
      awk '$1 == "Inst" && / \[armhf\]\)/'
    apt-get -s -o Dir::State::Status="$empty" --no-install-recommends install "$swupdate_page" 2>/dev/null |
      awk '$1 == "Inst"'
  } | awk 'match($0, /\[[a-z0-9]+\]\)/) { v = $3; sub(/^\(/, "", v); n = $2; sub(/:.*/, "", n)
                                          print n, v, substr($0, RSTART + 1, RLENGTH - 3) }'
  rm -f "$empty"
}

fetch_swupdate() {
  local list_file=$store/swupdate.list list key swu work name version arch
  if lists_newer "$list_file" || [ "$(head -n 1 "$list_file")" != "setup $self" ]; then
    list=$(resolve_swupdate)
    printf '%s\n' "$list" | grep -q '^swupdate ' || { apt_update; list=$(resolve_swupdate); }
    printf '%s\n' "$list" | grep -q '^swupdate .* armhf$' || die "cannot resolve swupdate:armhf"
    printf 'setup %s\n%s\n' "$self" "$list" | write_file "$list_file"
  fi
  list=$(sed '1d' "$list_file")
  key=$(printf '%s\n' "$list" "$self" | sha256sum | cut -c1-16)
  swu=$store/swupdate-$key
  if [ ! -f "$swu/stamp" ]; then
    printf '%s\n' "$list" | fetch_debs
    work=$(mktemp -d "$store/.swupdate.XXXXXX")
    while read -r name version arch; do
      dpkg-deb -x "$(deb_path "$name" "$version" "$arch")" "$work/root"
    done <<<"$list"
    [ -x "$work/root/usr/bin/swupdate" ] || die "no usr/bin/swupdate in the packages"
    printf '%s\n' "$list" >"$work/stamp"
    chmod 755 "$work"
    rm -rf "$swu"
    mv -T "$work" "$swu"
    log "SWUpdate ready: $(printf '%s\n' "$list" | grep -c .) packages in $swu/root"
  fi
  touch "$swu/stamp"
  link_view swupdate "$swu"
}
[ "$with_swupdate" = 0 ] || fetch_swupdate
prune_debs
prune_builds

# --- build the guest base ------------------------------------------------------
# Built once per set of package versions and version of this script, under a
# name keyed by both: clones whose setup.sh differs each get their own.
signature() {
  for name in $(printf '%s\n' "${!want_version[@]}" | sort); do
    printf 'pkg %s %s\n' "$name" "${want_version[$name]}"
  done
  printf 'setup %s\n' "$self"
}
sig=$(signature)
out=$store/armhf-$(printf '%s\n' "$sig" | sha256sum | cut -c1-16)
if [ -f "$out/stamp" ] && [ "$(cat "$out/stamp")" = "$sig" ] &&
   [ -s "$out/vmlinuz" ] && [ -s "$out/base.cpio" ] && [ -s "$out/nandsim.params" ]; then
  touch "$out/stamp"
  link_view armhf "$out"
  exit 0
fi

need_root "building the guest root (device nodes)"
log "building the guest base in $out"
work=$(mktemp -d "$store/.build.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,lib,dev,proc,sys,tmp,run,share,etc,mnt}

# Kernel: vmlinuz, modules.builtin and only the modules that are needed.
kdeb=$(deb_path "$kernel_pkg" "${want_version[$kernel_pkg]}" armhf)
kver=${kernel_pkg#linux-image-}
kx=$work/kernel
mkdir -p "$kx"
dpkg-deb -c "$kdeb" | awk '{ print $NF }' >"$work/kernel.list"
dpkg-deb --fsys-tarfile "$kdeb" |
  tar -x -C "$kx" "./boot/vmlinuz-$kver" "./lib/modules/$kver/modules.builtin"

mod_norm() { printf '%s' "${1//-/_}"; }
declare -A mod_file=() builtin=()
while read -r p; do
  case $p in
    *.ko|*.ko.xz) b=${p##*/}; b=${b%.xz}; b=${b%.ko}; mod_file[$(mod_norm "$b")]=$p ;;
  esac
done <"$work/kernel.list"
while read -r p; do
  b=${p##*/}; b=${b%.ko}; builtin[$(mod_norm "$b")]=1
done <"$kx/lib/modules/$kver/modules.builtin"

mod_depends() { # extracted .ko -> its depends, one per line
  arm-linux-gnueabihf-objcopy -O binary --only-section=.modinfo "$1" "$work/modinfo"
  tr '\0' '\n' <"$work/modinfo" | sed -n 's/^depends=//p' | tr ',' '\n' | sed '/^$/d'
}

# Extract in rounds until every dependency is present.
declare -A have=()
pending=("${want_modules[@]}" "${net_modules[@]}")
while [ ${#pending[@]} -gt 0 ]; do
  members=()
  for m in "${pending[@]}"; do
    m=$(mod_norm "$m")
    [ -n "${have[$m]:-}" ] && continue
    [ -n "${builtin[$m]:-}" ] && { have[$m]=builtin; continue; }
    [ -n "${mod_file[$m]:-}" ] || die "module $m is neither built in nor in $kernel_pkg"
    members+=("${mod_file[$m]}")
    have[$m]=${mod_file[$m]}
  done
  pending=()
  [ ${#members[@]} -gt 0 ] || break
  dpkg-deb --fsys-tarfile "$kdeb" | tar -x -C "$kx" "${members[@]}"
  for p in "${members[@]}"; do
    case $p in *.xz) xz -d "$kx/$p"; p=${p%.xz} ;; esac
    while read -r d; do pending+=("$d"); done < <(mod_depends "$kx/$p")
  done
done

# Load order: dependencies first.
declare -A placed=()
order=()
place() {
  local m=$1 d f
  [ -n "${placed[$m]:-}" ] && return
  placed[$m]=1
  [ "${have[$m]}" = builtin ] && return
  f=$kx/${have[$m]%.xz}
  while read -r d; do place "$(mod_norm "$d")"; done < <(mod_depends "$f")
  order+=("$m")
}
for m in "${want_modules[@]}"; do place "$(mod_norm "$m")"; done
base_count=${#order[@]}
for m in "${net_modules[@]}"; do place "$(mod_norm "$m")"; done
mkdir -p "$root/lib/modules"
: >"$root/lib/modules/load.list"
: >"$root/lib/modules/net.list"
for i in "${!order[@]}"; do
  m=${order[i]}
  cp "$kx/${have[$m]%.xz}" "$root/lib/modules/$m.ko"
  if [ "$i" -lt "$base_count" ]; then echo "$m"; else echo "$m" >&3; fi >>"$root/lib/modules/load.list"
done 3>>"$root/lib/modules/net.list"
cp "$kx/lib/modules/$kver/modules.builtin" "$root/lib/modules/"
echo "$kver" >"$root/etc/kernel-release"

# BusyBox as /bin/sh and every applet it has.
bx=$work/busybox
dpkg-deb -x "$(deb_path busybox-static "${want_version[busybox-static]}" armhf)" "$bx"
install -m 0755 "$bx/bin/busybox" "$root/bin/busybox"
qemu-arm-static "$root/bin/busybox" --list-full >"$work/applets"
[ -s "$work/applets" ] || die "cannot list the BusyBox applets"
while read -r a; do
  [ "$a" = bin/busybox ] && continue
  mkdir -p "$root/$(dirname "$a")"
  ln -sf /bin/busybox "$root/$a"
done <"$work/applets"

# glibc, for mtd-utils.
lx=$work/libc6
dpkg-deb -x "$(deb_path libc6 "${want_version[libc6]}" armhf)" "$lx"
mkdir -p "$root/lib/arm-linux-gnueabihf"
for l in libc.so.6 ld-linux-armhf.so.3; do
  cp -L "$lx/lib/arm-linux-gnueabihf/$l" "$root/lib/arm-linux-gnueabihf/$l"
done
ln -sf arm-linux-gnueabihf/ld-linux-armhf.so.3 "$root/lib/ld-linux-armhf.so.3"

# mtd-utils: the real tools replace any BusyBox applets of the same name.  Only
# those that need nothing beyond glibc are taken.
mx=$work/mtd-utils
dpkg-deb -x "$(deb_path mtd-utils "${want_version[mtd-utils]}" armhf)" "$mx"
for f in "$mx"/usr/sbin/*; do
  n=${f##*/}
  if head -c4 "$f" | grep -q 'ELF'; then
    extra=$(arm-linux-gnueabihf-readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
            grep -vx -e libc.so.6 -e ld-linux-armhf.so.3 || true)
    [ -z "$extra" ] || continue
  fi
  for d in bin sbin usr/bin usr/sbin; do rm -f "$root/$d/$n"; done
  install -m 0755 "$f" "$root/usr/sbin/$n"
done
[ -x "$root/usr/sbin/flash_erase" ] || die "mtd-utils has no flash_erase"

# The device's firmware calls it by this path.
ln -sf ../sbin/flash_erase "$root/usr/bin/flash_erase"

sx=$work/strace
dpkg-deb -x "$(deb_path strace "${want_version[strace]}" armhf)" "$sx"
install -m 0755 "$sx/usr/bin/strace" "$root/usr/bin/strace"

ln -sf /proc/mounts "$root/etc/mtab"
# The kernel opens the console for init before anything is mounted.
mknod -m 600 "$root/dev/console" c 5 1
mknod -m 666 "$root/dev/null" c 1 3

(cd "$root" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$work/base.cpio"

new=$work/out
mkdir -p "$new"
cp "$kx/boot/vmlinuz-$kver" "$new/vmlinuz"
mv "$work/base.cpio" "$new/base.cpio"
printf '%s\n' "${order[@]}" >"$new/modules.load"
# nandsim ignores parameters it does not know; run.sh checks against these.
arm-linux-gnueabihf-objcopy -O binary --only-section=.modinfo "$root/lib/modules/nandsim.ko" "$work/modinfo"
tr '\0' '\n' <"$work/modinfo" | sed -n 's/^parm=\([^:]*\):.*/\1/p' | sort >"$new/nandsim.params"
[ -s "$new/nandsim.params" ] || die "no parameters found in nandsim.ko"
printf '%s\n' "$sig" >"$new/stamp"
chmod 755 "$new"
rm -rf "$out"
mv -T "$new" "$out"
link_view armhf "$out"
log "ready: kernel $kver, modules: ${order[*]}"
