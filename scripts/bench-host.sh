#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Builds and runs the CRC-16 and keyed-checksum benchmarks on this machine
# and, cross built for armhf, under qemu-arm-static. Installs what it needs
# (Debian packages, as root). See bench/README.md.
#
# usage: scripts/bench-host.sh [--quick] [--no-arm]
#   --quick   fewer repetitions (a smoke run, figures noisier)
#   --no-arm  host only
# The printed tables also go to build/bench-results/, with run.txt: the
# command and the commit they measured.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
command="scripts/bench-host.sh $*"
. bench/commit.sh

quick=0
arm=1
for a in "$@"; do
  case $a in
    --quick) quick=1 ;;
    --no-arm) arm=0 ;;
    *) sed -n '3,11s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
  esac
done

packages=(cmake ninja-build g++)
[ $arm = 1 ] && packages+=(g++-arm-linux-gnueabihf qemu-user-static)
bash scripts/install-deps.sh "${packages[@]}"

jobs=$(nproc)
out=$root/build/bench-results
mkdir -p "$out"
if [ $quick = 1 ]; then crc=(--repetitions=3 --min-seconds=0.01) mac=(--repetitions=5)
else crc=(--repetitions=9 --min-seconds=0.05) mac=(--repetitions=15); fi

{ echo "command: $command"
  echo "sources: $(bench_commit "$root")"
} | tee "$out/run.txt"
echo "== host build (build/bench)"
cmake -S bench -B build/bench -G Ninja >/dev/null
cmake --build build/bench -j "$jobs" >/dev/null
runs=(host:)
if [ $arm = 1 ]; then
  echo "== armhf build (build/bench-armhf)"
  cmake -S bench -B build/bench-armhf -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-armhf.cmake" >/dev/null
  cmake --build build/bench-armhf -j "$jobs" >/dev/null
  runs+=("armhf-qemu:$(command -v qemu-arm-static)")
  # qemu-user does not chain translated code across a 4 KiB guest page: a hot
  # function that straddles one runs several times slower there, whatever its code.
  for b in crc16_bench mac_bench; do
    while read -r addr size _ name; do
      case $name in crc16_modbus\(* | mac64\(*) ;; *) continue ;; esac
      start=$((16#$addr)) end=$((16#$addr + 16#$size - 1))
      [ $((start / 4096)) = $((end / 4096)) ] ||
        echo "bench-host: warning: $b: $name straddles a page; its emulated figures are slower than its code"
    done < <(arm-linux-gnueabihf-nm -S -C "build/bench-armhf/$b")
  done
fi

for run in "${runs[@]}"; do
  label=${run%%:*} emulator=${run#*:}
  dir=build/bench
  [ -z "$emulator" ] || dir=build/bench-armhf
  echo "== $label: crc16_bench ${crc[*]}"
  $emulator "$dir/crc16_bench" "${crc[@]}" | tee "$out/crc16-$label.txt"
  echo "== $label: mac_bench ${mac[*]}"
  $emulator "$dir/mac_bench" "${mac[@]}" | tee "$out/mac-$label.txt"
done
[ $arm = 0 ] || echo "armhf-qemu figures are emulated speed on this host, not a device's:" \
  "compare ratios within a run, not MB/s across runs."
