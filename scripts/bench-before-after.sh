#!/bin/bash
# The intake of another tree (an earlier release) against this one's, on the
# host and for armhf under qemu-arm-static, in one run: each repetition runs
# intake_bench from one tree, then from the other, the first tree alternating,
# so that a busy spell of the machine falls on both. Prints the median ms/MiB
# per tree and size and the ratio this/other. Builds bench/ in both trees
# (into build/bench and build/bench-armhf of each); needs what
# scripts/bench-host.sh installs. See bench/README.md.
#
# usage: scripts/bench-before-after.sh [--reps N] [--runs N] [--sizes LIST]
#                                      [--dir PARENT] [--no-arm] OLD_TREE
#   --reps N      repetitions per tree and target (default 7)
#   --runs N      timed intakes per repetition; its median counts (default 3)
#   --sizes LIST  image sizes in MiB (default 16,64)
#   --dir PARENT  where intake_bench puts its images (default: its build tree)
#   --no-arm      host only
# Results (JSON per repetition, summary.txt) go to build/bench-before-after/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

reps=7
runs=3
sizes=16,64
dir=
arm=1
old=
usage() { sed -n '10,17s/^# \{0,1\}//p' "$0" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case $1 in
    --reps) [ $# -ge 2 ] || usage; reps=$2; shift 2 ;;
    --runs) [ $# -ge 2 ] || usage; runs=$2; shift 2 ;;
    --sizes) [ $# -ge 2 ] || usage; sizes=$2; shift 2 ;;
    --dir) [ $# -ge 2 ] || usage; dir=$2; shift 2 ;;
    --no-arm) arm=0; shift ;;
    -*) usage ;;
    *) [ -z "$old" ] || usage; old=$1; shift ;;
  esac
done
[[ -n $old && $reps =~ ^[1-9][0-9]*$ && $runs =~ ^[1-9][0-9]*$ && $sizes =~ ^[0-9,]+$ ]] || usage
[ -f "$old/bench/intake_bench.cc" ] || { echo "bench-before-after: $old has no bench/" >&2; exit 1; }
old=$(cd "$old" && pwd)

jobs=$(nproc)
out=$root/build/bench-before-after
rm -rf "$out"
mkdir -p "$out"
dir_arg=()
[ -z "$dir" ] || dir_arg=(--dir="$dir")

targets=(host)
[ $arm = 1 ] && targets+=(armhf)
build() { # TREE
  cmake -S "$1/bench" -B "$1/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$1/build/bench" -j "$jobs" --target intake_bench >/dev/null
  [ $arm = 1 ] || return 0
  cmake -S "$1/bench" -B "$1/build/bench-armhf" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DIMGWRITE_BENCH_GBENCH=OFF -DCMAKE_TOOLCHAIN_FILE="$1/cmake/toolchain-armhf.cmake" >/dev/null
  cmake --build "$1/build/bench-armhf" -j "$jobs" --target intake_bench >/dev/null
}
echo "== building intake_bench in $old and here"
build "$old"
build "$root"

qemu=$(command -v qemu-arm-static || true)
[ $arm = 0 ] || [ -n "$qemu" ] || { echo "bench-before-after: qemu-arm-static missing" >&2; exit 1; }
run() { # TREE NAME TARGET REP
  local json=$out/$3-$2-$4.json
  if [ "$3" = host ]; then
    "$1/build/bench/intake_bench" --sizes="$sizes" --runs="$runs" "${dir_arg[@]}" \
      --label="$2" --out="$json" >/dev/null
  else
    "$qemu" "$1/build/bench-armhf/intake_bench" --emulator="$qemu" --sizes="$sizes" \
      --runs="$runs" "${dir_arg[@]}" --label="$2" --out="$json" >/dev/null
  fi
}

echo "== $reps repetitions per tree, $runs intakes each, sizes $sizes MiB, old and new alternating"
for ((r = 1; r <= reps; r++)); do
  for t in "${targets[@]}"; do
    if ((r % 2)); then run "$old" old "$t" "$r"; run "$root" new "$t" "$r"
    else run "$root" new "$t" "$r"; run "$old" old "$t" "$r"; fi
  done
  echo "   repetition $r done"
done

python3 - "$out" "$reps" "${targets[@]}" <<'EOF' | tee "$out/summary.txt"
import json, statistics, sys
out, reps, targets = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
def load(t, name, r):
    with open(f"{out}/{t}-{name}-{r}.json") as f:
        return {x["size_mib"]: x for x in json.load(f)["results"]}
print("intake, ms/MiB: median over repetitions of each repetition's median intake")
print(f"{'target':8} {'MiB':>4} {'old':>8} {'new':>8} {'new/old':>8} {'per-rep':>8}"
      f" {'min..max':>13} {'old anon':>9} {'new anon':>9}")
for t in targets:
    runs = {(n, r): load(t, n, r) for n in ("old", "new") for r in range(1, reps + 1)}
    for s in sorted(runs["old", 1]):
        per = {n: [statistics.median(runs[n, r][s]["ms"]) / s for r in range(1, reps + 1)]
               for n in ("old", "new")}
        q = [b / a for a, b in zip(per["old"], per["new"])]
        o, n = statistics.median(per["old"]), statistics.median(per["new"])
        anon = {k: statistics.median(runs[k, r][s]["peak_rss_anon_kib"] for r in range(1, reps + 1))
                / 1024 for k in ("old", "new")}
        print(f"{t:8} {s:4d} {o:8.3f} {n:8.3f} {n / o:7.3f}x {statistics.median(q):7.3f}x"
              f" {min(q):6.3f}..{max(q):5.3f} {anon['old']:9.1f} {anon['new']:9.1f}")
print("new/old: ratio of the medians; per-rep: median of the per-repetition ratios (old and new")
print("back to back), min..max of those; anon: peak RssAnon in MiB during an intake")
EOF
