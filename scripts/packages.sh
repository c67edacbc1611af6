#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages imgwrite and imgpack natively and the armhf ones
# cross-built, checks them with lintian, installs the native ones into a
# scratch root and runs them from there, and unpacks the armhf burner into
# build/packages/armhf-root for the virtual device. Everything is written
# under build/packages; needs root to install missing build tools.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=$root/build/packages

# The cross build's dpkg-shlibdeps reads the packer's library dependencies
# from the armhf runtime libraries themselves.
packages=(dpkg-dev debhelper lintian crossbuild-essential-armhf cmake ninja-build g++
          libgtest-dev libgmock-dev mandoc groff-base man-db swugenerator openssl cpio
          libc6:armhf libgcc-s1:armhf libstdc++6:armhf)
bash scripts/install-deps.sh "${packages[@]}"

version=$(sed -n 's/^project(imgwrite VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
packaged=$(dpkg-parsechangelog -l debian/changelog -S Version)
if [ "$packaged" != "$version" ]; then
  echo "packages: debian/changelog says $packaged, CMakeLists.txt says $version" >&2
  exit 1
fi

# dpkg-buildpackage writes beside the source tree, so the tree is copied under
# build/packages and the packages land there.
rm -rf "$out"
src=$out/imgwrite-$version
mkdir -p "$src"
tar -C "$root" --exclude=./.git --exclude='./build*' --exclude=./out -cf - . | tar -C "$src" -xf -

jobs=$(nproc)
echo "== packages: native build"
(cd "$src" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc -b >"$out/build-native.log" 2>&1) ||
  { tail -40 "$out/build-native.log"; exit 1; }
echo "== packages: armhf cross build"
(cd "$src" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" \
  dpkg-buildpackage -us -uc -b -aarmhf -Pcross,nocheck >"$out/build-armhf.log" 2>&1) ||
  { tail -40 "$out/build-armhf.log"; exit 1; }
ls "$out"/*.deb

echo "== packages: lintian"
arch=$(dpkg --print-architecture)
for changes in "$out"/imgwrite_"${version}"_{"$arch",armhf}.changes; do
  # Tags go to stdout; stderr has lintian's own complaint about running as root.
  status=0
  lintian --fail-on error --display-info --pedantic "$changes" 2>"$out/lintian.err" || status=$?
  grep -v 'running with root privileges' "$out/lintian.err" >&2 || true
  [ "$status" = 0 ] || { echo "packages: lintian failed on $changes" >&2; exit 1; }
done

echo "== packages: the native packages, installed into a scratch root"
inst=$out/$arch-root
for deb in "$out"/imgwrite_"${version}"_"$arch".deb "$out"/imgpack_"${version}"_"$arch".deb; do
  dpkg -x "$deb" "$inst"
done
work=$(mktemp -d "$out/run-XXXXXX")
imgpack=$inst/usr/bin/imgpack
[ "$("$imgpack" --version)" = "imgpack $version" ] || { echo "packages: wrong version" >&2; exit 1; }
IMGPACK=$imgpack "$inst/usr/share/imgpack/samples/make-samples.sh" "$work" >/dev/null
"$imgpack" info "$work/full.bin" --mtd "$inst/usr/share/imgpack/samples/standard.mtd" >/dev/null
"$imgpack" extract "$work/full.bin" "$work/extracted" >/dev/null
"$imgpack" create "$work/again.bin" --from "$work/extracted/manifest" >/dev/null
cmp "$work/full.bin" "$work/again.bin"
for page in man1/imgpack.1.gz man8/imgwrite.8.gz; do
  warnings=$(MANWIDTH=80 man -l "$inst/usr/share/man/$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "packages: man -l $page: $warnings" >&2; exit 1; }
done
rm -rf "$work"
echo "installed packages run: create, info, extract, create --from, man"

# The burner the virtual device runs must need no library from the device.
dpkg -x "$out/imgwrite_${version}_armhf.deb" "$out/armhf-root"
burner=$out/armhf-root/usr/bin/imgwrite
for b in "$burner" "$inst/usr/bin/imgwrite"; do
  if readelf -l "$b" | grep -q 'Requesting program interpreter'; then
    echo "packages: $b is not statically linked" >&2
    exit 1
  fi
done
echo "armhf burner from its package: $burner"

# What ships has the hardening the tree's builds have: each program checked
# through readelf, a stripped one against the debug file of its -dbgsym
# package. The armhf burner is static at a fixed address: Debian's armhf C
# library has no start-up code for a static position-independent one.
echo "== packages: hardening of the programs shipped"
debug=$out/debug
mkdir -p "$debug/$arch" "$debug/armhf"
for a in "$arch" armhf; do
  for p in imgwrite imgpack; do
    dbgsym=$out/${p}-dbgsym_${version}_$a.deb
    [ -f "$dbgsym" ] || dbgsym=${dbgsym%.deb}.ddeb
    [ -f "$dbgsym" ] || { echo "packages: no ${p}-dbgsym package for $a" >&2; exit 1; }
    dpkg -x "$dbgsym" "$debug/$a"
    dpkg -x "$out/${p}_${version}_$a.deb" "$debug/$a"
    program=$debug/$a/usr/bin/$p
    id=$(readelf -nW "$program" | sed -n 's/.*Build ID: *//p')
    options=()
    [ "$a/$p" = armhf/imgwrite ] && options=(--no-pie)
    bash scripts/check-hardening.sh "${options[@]}" "$program" "$debug/$a/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
  done
done
