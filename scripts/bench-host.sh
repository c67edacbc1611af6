#!/bin/bash
# Builds and runs the CRC-16, intake and MAC benchmarks on this machine and,
# cross built for armhf, under qemu-arm-static; then prints one summary table.
# Installs what it needs (Debian packages, as root). See bench/README.md.
#
# usage: scripts/bench-host.sh [--quick] [--no-arm]
#   --quick   fewer repetitions (a smoke run, figures noisier)
#   --no-arm  host only
# Results (JSON and the printed tables) go to build/bench-results/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

quick=0
arm=1
for a in "$@"; do
  case $a in
    --quick) quick=1 ;;
    --no-arm) arm=0 ;;
    *) sed -n '2,10s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
  esac
done

packages=(cmake ninja-build g++ libbenchmark-dev python3)
[ $arm = 1 ] && packages+=(g++-arm-linux-gnueabihf qemu-user-static)
bash scripts/install-deps.sh "${packages[@]}"

jobs=$(nproc)
out=$root/build/bench-results
mkdir -p "$out"

if [ $quick = 1 ]; then
  gbench_reps=3 gbench_min=0.02 plain_reps=3 plain_min=0.01 intake_runs=3 mac_reps=5
else
  gbench_reps=9 gbench_min=0.1 plain_reps=9 plain_min=0.05 intake_runs=9 mac_reps=15
fi

echo "== host build (build/bench)"
cmake -S bench -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/bench -j "$jobs" >/dev/null

if [ $arm = 1 ]; then
  echo "== armhf build (build/bench-armhf)"
  if [ -f cmake/toolchain-armhf.cmake ]; then
    cross=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-armhf.cmake")
  else
    cross=(-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=arm
           -DCMAKE_CXX_COMPILER=arm-linux-gnueabihf-g++ -DCMAKE_EXE_LINKER_FLAGS=-static)
  fi
  # No armhf Google Benchmark: the CRC benchmark runs in its --plain mode there.
  cmake -S bench -B build/bench-armhf -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DIMGWRITE_BENCH_GBENCH=OFF "${cross[@]}" >/dev/null
  cmake --build build/bench-armhf -j "$jobs" >/dev/null
  qemu=$(command -v qemu-arm-static)
  # qemu-user does not chain translated code across a 4 KiB guest page: a hot
  # function that straddles one runs several times slower there, whatever its code.
  for b in crc16_bench intake_bench mac_bench; do
    arm-linux-gnueabihf-nm -S -C "build/bench-armhf/$b" | python3 -c '
import sys
for f in (l.split(None, 3) for l in sys.stdin):
    if len(f) == 4 and f[3].startswith(("crc16_modbus(", "mac64(")):
        start, size = int(f[0], 16), int(f[1], 16)
        if start // 4096 != (start + size - 1) // 4096:
            print(f"bench-host: warning: {sys.argv[1]}: {f[3].strip()} straddles a page;"
                  " its emulated figures are slower than its code")' "$b"
  done
fi

echo "== host: crc16_bench (Google Benchmark, $gbench_reps interleaved repetitions)"
build/bench/crc16_bench --benchmark_repetitions=$gbench_reps \
  --benchmark_min_time=$gbench_min --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$out/crc16-host.json" --benchmark_out_format=json >"$out/crc16-host.txt"
python3 bench/crc16_ratios.py host="$out/crc16-host.json" | tee "$out/crc16-host-ratios.txt"

echo "== host: intake_bench"
build/bench/intake_bench --runs=$intake_runs --label=host --out="$out/intake-host.json" |
  tee "$out/intake-host.txt"
echo

echo "== host: mac_bench"
build/bench/mac_bench --repetitions=$mac_reps | tee "$out/mac-host.txt"
echo

crc_runs=(host="$out/crc16-host.json")
intake_runs_json=(host="$out/intake-host.json")
if [ $arm = 1 ]; then
  echo "== armhf under qemu-arm-static: crc16_bench --plain ($plain_reps rotated repetitions)"
  "$qemu" build/bench-armhf/crc16_bench --plain --repetitions=$plain_reps \
    --min-seconds=$plain_min --out="$out/crc16-armhf.json" >"$out/crc16-armhf.txt"
  python3 bench/crc16_ratios.py armhf-qemu="$out/crc16-armhf.json" |
    tee "$out/crc16-armhf-ratios.txt"

  echo "== armhf under qemu-arm-static: intake_bench"
  "$qemu" build/bench-armhf/intake_bench --emulator="$qemu" --runs=$intake_runs \
    --label=armhf-qemu --out="$out/intake-armhf.json" | tee "$out/intake-armhf.txt"
  echo

  echo "== armhf under qemu-arm-static: mac_bench"
  "$qemu" build/bench-armhf/mac_bench --repetitions=$mac_reps | tee "$out/mac-armhf.txt"
  echo
  crc_runs+=(armhf-qemu="$out/crc16-armhf.json")
  intake_runs_json+=(armhf-qemu="$out/intake-armhf.json")
fi

echo "== summary"
python3 bench/summary.py --crc "${crc_runs[@]}" --intake "${intake_runs_json[@]}" |
  tee "$out/summary.txt"
if [ $arm = 1 ]; then
  echo "armhf-qemu figures are emulated speed on this host, not a device's: compare"
  echo "ratios within a column, not MB/s or ms across columns."
fi
