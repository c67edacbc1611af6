#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Prepares everything the virtual ARM device needs: host tools, an armhf
# kernel with nandsim, and a base initramfs of BusyBox, mtd-utils and glibc.
#
# usage: device/setup.sh [--swupdate] [CACHE_DIR]
#   CACHE_DIR defaults to $IMGWRITE_DEVICE_CACHE, else build/device under the
#   repository root.  --swupdate also fetches the armhf SWUpdate program, the
#   libraries it needs and its web page into CACHE_DIR/swupdate/root.
#   Idempotent: when the cache is current it touches neither apt nor the
#   network.  Installing host packages needs root.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
with_swupdate=0
if [ "${1:-}" = --swupdate ]; then
  with_swupdate=1
  shift
fi
cache=${1:-${IMGWRITE_DEVICE_CACHE:-$repo/build/device}}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

log() { printf 'device/setup: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

# Parallel test runs may all call setup at once; one of them does the work.
exec 9>"$cache/.lock"
flock 9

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

stamp=$cache/armhf/stamp
apt_updated=0

need_root() {
  [ "$(id -u)" = 0 ] || die "$1 needs root (run device/setup.sh as root once)"
}

apt_update() {
  if [ "$apt_updated" = 0 ]; then
    need_root "apt-get update"
    log "apt-get update"
    apt-get update -qq >&2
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
  if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
      --no-install-recommends --no-upgrade "${missing[@]}" >&2; then
    apt_update
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
      --no-install-recommends --no-upgrade "${missing[@]}" >&2
  fi
fi

# --- resolve the guest packages ----------------------------------------------
# Resolving costs a few seconds of apt-cache; skip it while the package lists
# are unchanged since the cache was built.
lists_changed() {
  [ -f "$stamp" ] || return 0
  local p
  for p in "${guest_pkgs[@]}"; do grep -q "^pkg $p " "$stamp" || return 0; done
  [ -n "$(find /var/lib/apt/lists -maxdepth 1 -name '*Packages*' -newer "$stamp" -print -quit 2>/dev/null)" ]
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
else
  resolved=$(sed -n 's/^pkg //p' "$stamp")
fi
kernel_pkg=
while read -r name version; do
  want_version[$name]=$version
  case $name in linux-image-*) kernel_pkg=$name ;; esac
done <<<"$resolved"
[ -n "$kernel_pkg" ] || die "no kernel package resolved"

# --- download ----------------------------------------------------------------
debs=$cache/debs
mkdir -p "$debs"
deb_path() { # name version -> cached file name
  printf '%s/%s_%s_armhf.deb' "$debs" "$1" "${2//:/%3a}"
}
for name in "${!want_version[@]}"; do
  version=${want_version[$name]}
  f=$(deb_path "$name" "$version")
  if [ ! -s "$f" ]; then
    log "downloading $name:armhf $version"
    (cd "$debs" && apt-get download -qq -o APT::Sandbox::User=root "$name:armhf=$version" >&2) ||
      die "apt-get download $name:armhf=$version failed"
    [ -s "$f" ] || die "download of $name did not produce $f"
    # Drop superseded versions so the cache does not grow with every update.
    find "$debs" -maxdepth 1 -name "${name}_*_armhf.deb" ! -path "$f" -delete
  fi
done

# --- SWUpdate (--swupdate) ---------------------------------------------------
# Each package of the closure is fetched by its exact name and version and
# unpacked into one root; the guest runs the program from there through the
# armhf dynamic loader.  The list is resolved again only when apt's lists are
# newer than the cached root.
resolve_swupdate() { # prints "name version" for the armhf program and the page
  local empty
  empty=$(mktemp "$cache/.status.XXXXXX")
  # What apt would install on an empty system, less Recommends: of the
  # program's closure the armhf packages (the rest is the host's own
  # architecture), of the page's all of it (scripts, styles and fonts).
  {
    apt-get -s -o Dir::State::Status="$empty" --no-install-recommends install "$swupdate_program" 2>/dev/null |
      awk '$1 == "Inst" && / \[armhf\]\)/'
    apt-get -s -o Dir::State::Status="$empty" --no-install-recommends install "$swupdate_page" 2>/dev/null |
      awk '$1 == "Inst"'
  } | awk '{ v = $3; sub(/^\(/, "", v); print $2, v }'
  rm -f "$empty"
}

fetch_swupdate() {
  local swu=$cache/swupdate list name version f work self
  mkdir -p "$swu/debs"
  rm -rf "$cache"/.swupdate.* "$cache"/.status.*
  self="setup $(sha256sum "${BASH_SOURCE[0]}" | cut -d' ' -f1)"
  if [ -f "$swu/stamp" ] && [ -d "$swu/root" ] && grep -qxF "$self" "$swu/stamp" &&
     [ -z "$(find /var/lib/apt/lists -maxdepth 1 -name '*Packages*' -newer "$swu/stamp" -print -quit 2>/dev/null)" ]; then
    return 0
  fi
  list=$(resolve_swupdate)
  printf '%s\n' "$list" | grep -q '^swupdate:armhf ' || { apt_update; list=$(resolve_swupdate); }
  printf '%s\n' "$list" | grep -q '^swupdate:armhf ' || die "cannot resolve swupdate:armhf"
  if [ -f "$swu/stamp" ] && [ -d "$swu/root" ] && [ "$(cat "$swu/stamp")" = "$list"$'\n'"$self" ]; then
    touch "$swu/stamp"
    return 0
  fi
  work=$(mktemp -d "$cache/.swupdate.XXXXXX")
  while read -r name version; do
    f=$(find "$swu/debs" -maxdepth 1 -name "${name%:armhf}_${version//:/%3a}_*.deb" -print -quit)
    if [ -z "$f" ]; then
      log "downloading $name $version"
      (cd "$swu/debs" && apt-get download -qq -o APT::Sandbox::User=root "$name=$version" >&2) ||
        die "apt-get download $name=$version failed"
      f=$(find "$swu/debs" -maxdepth 1 -name "${name%:armhf}_${version//:/%3a}_*.deb" -print -quit)
      [ -n "$f" ] || die "download of $name did not produce a package"
    fi
    echo "$f" >>"$work/files"
    dpkg-deb -x "$f" "$work/root"
  done <<<"$list"
  # Drop superseded packages so the cache does not grow with every update.
  find "$swu/debs" -maxdepth 1 -name '*.deb' | { grep -vxF -f "$work/files" || true; } | xargs -r rm -f
  [ -x "$work/root/usr/bin/swupdate" ] || die "no usr/bin/swupdate in the packages"
  rm -rf "$swu/root"
  mv "$work/root" "$swu/root"
  rm -rf "$work"
  printf '%s\n%s\n' "$list" "$self" >"$swu/stamp"
  log "SWUpdate ready: $(printf '%s\n' "$list" | grep -c .) packages in $swu/root"
}
[ "$with_swupdate" = 0 ] || fetch_swupdate

# --- build the guest base ------------------------------------------------------
signature() {
  for name in $(printf '%s\n' "${!want_version[@]}" | sort); do
    printf 'pkg %s %s\n' "$name" "${want_version[$name]}"
  done
  printf 'setup %s\n' "$(sha256sum "${BASH_SOURCE[0]}" | cut -d' ' -f1)"
}
sig=$(signature)

out=$cache/armhf
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$sig" ] &&
   [ -s "$out/vmlinuz" ] && [ -s "$out/base.cpio" ] && [ -s "$out/nandsim.params" ]; then
  touch "$stamp"
  exit 0
fi

need_root "building the guest root (device nodes)"
log "building the guest base in $out"
work=$(mktemp -d "$cache/.build.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,lib,dev,proc,sys,tmp,run,share,etc,mnt}

# Kernel: vmlinuz, modules.builtin and only the modules that are needed.
kdeb=$(deb_path "$kernel_pkg" "${want_version[$kernel_pkg]}")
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
dpkg-deb -x "$(deb_path busybox-static "${want_version[busybox-static]}")" "$bx"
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
dpkg-deb -x "$(deb_path libc6 "${want_version[libc6]}")" "$lx"
mkdir -p "$root/lib/arm-linux-gnueabihf"
for l in libc.so.6 ld-linux-armhf.so.3; do
  cp -L "$lx/lib/arm-linux-gnueabihf/$l" "$root/lib/arm-linux-gnueabihf/$l"
done
ln -sf arm-linux-gnueabihf/ld-linux-armhf.so.3 "$root/lib/ld-linux-armhf.so.3"

# mtd-utils: the real tools replace any BusyBox applets of the same name.  Only
# those that need nothing beyond glibc are taken.
mx=$work/mtd-utils
dpkg-deb -x "$(deb_path mtd-utils "${want_version[mtd-utils]}")" "$mx"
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
dpkg-deb -x "$(deb_path strace "${want_version[strace]}")" "$sx"
install -m 0755 "$sx/usr/bin/strace" "$root/usr/bin/strace"

ln -sf /proc/mounts "$root/etc/mtab"
# The kernel opens the console for init before anything is mounted.
mknod -m 600 "$root/dev/console" c 5 1
mknod -m 666 "$root/dev/null" c 1 3

(cd "$root" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$work/base.cpio"

mkdir -p "$out"
cp "$kx/boot/vmlinuz-$kver" "$work/vmlinuz"
mv -f "$work/vmlinuz" "$out/vmlinuz"
mv -f "$work/base.cpio" "$out/base.cpio"
printf '%s\n' "${order[@]}" >"$out/modules.load"
# nandsim ignores parameters it does not know; run.sh checks against these.
arm-linux-gnueabihf-objcopy -O binary --only-section=.modinfo "$root/lib/modules/nandsim.ko" "$work/modinfo"
tr '\0' '\n' <"$work/modinfo" | sed -n 's/^parm=\([^:]*\):.*/\1/p' | sort >"$out/nandsim.params"
[ -s "$out/nandsim.params" ] || die "no parameters found in nandsim.ko"
printf '%s\n' "$sig" >"$stamp"
log "ready: kernel $kver, modules: ${order[*]}"
