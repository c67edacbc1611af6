#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Builds the fuzz targets (libFuzzer with the address and undefined-behaviour
# sanitizers) against the project's own sources, replays the saved
# regressions, then fuzzes every target at once, each in libFuzzer's fork mode
# with its share of the processors. Exits non-zero on any crash, leak,
# timeout, memory blow-up or sanitizer report; new crashing inputs are copied
# into fuzz/regressions/<target>/.
#
#   bash scripts/fuzz.sh [SECONDS]
#   bash scripts/fuzz.sh [--time SECONDS] [--runs COUNT] [--cores N] [--target NAME]...
#
#   SECONDS, --time   how long each target fuzzes (all of them at the same
#                     time); default 60 unless --runs is given
#   --runs COUNT      stop a target once it has run COUNT inputs (with --time
#                     too: whichever comes first)
#   --cores N         processors for all targets together (default: all);
#                     each target gets N / targets workers, at least one
#   --target NAME     fuzz only this target; repeatable
#
# FUZZ_BUILD picks another build directory than build/fuzz (binaries, corpus,
# logs), so that a long run and the test command can share a checkout.
#
# Needs clang with its fuzzer runtime; installs it (Debian packages, as root)
# when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

usage() {
  echo "usage: scripts/fuzz.sh [SECONDS] | [--time SECONDS] [--runs COUNT] [--cores N] [--target NAME]..." >&2
  exit 2
}
all_targets=(fuzz_image fuzz_bundle fuzz_layout fuzz_census)
seconds='' runs='' cores=$(nproc)
targets=()
while [ $# -gt 0 ]; do
  case $1 in
    --time) [ $# -ge 2 ] || usage; seconds=$2; shift 2 ;;
    --runs) [ $# -ge 2 ] || usage; runs=$2; shift 2 ;;
    --cores) [ $# -ge 2 ] || usage; cores=$2; shift 2 ;;
    --target) [ $# -ge 2 ] || usage; targets+=("$2"); shift 2 ;;
    -h | --help) usage ;;
    -*) usage ;;
    *) [ -z "$seconds" ] || usage; seconds=$1; shift ;;
  esac
done
[ -n "$seconds$runs" ] || seconds=60
positive() { [[ $1 =~ ^[0-9]+$ ]] && [ "$1" -ge 1 ]; }
{ [ -z "$seconds" ] || positive "$seconds"; } && { [ -z "$runs" ] || positive "$runs"; } &&
  positive "$cores" || usage
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
for t in "${targets[@]}"; do
  [[ " ${all_targets[*]} " == *" $t "* ]] || { echo "fuzz: no target $t (${all_targets[*]})" >&2; exit 2; }
done

build=${FUZZ_BUILD:-$root/build/fuzz}
cxx=${CXX_FUZZ:-clang++}
mkdir -p "$build/obj" "$build/bin"
# The targets create their work directories under a private directory of
# their own; on tmpfs every execution's file writes cost a fraction.
if [ -n "${FUZZ_TMPDIR:-}" ]; then
  work=$(mktemp -d "$FUZZ_TMPDIR/imgwrite-fuzz-run.XXXXXX")
elif [ -d /dev/shm ] && [ -w /dev/shm ]; then
  work=$(mktemp -d /dev/shm/imgwrite-fuzz-run.XXXXXX)
else
  mkdir -p "$build/tmp"
  work=$(mktemp -d "$build/tmp/imgwrite-fuzz-run.XXXXXX")
fi
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

fuzzer_works() {
  command -v "$cxx" >/dev/null 2>&1 || return 1
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }\n' \
    >"$build/probe.cc"
  "$cxx" -fsanitize=fuzzer,address,undefined "$build/probe.cc" -o "$build/probe" >/dev/null 2>&1
}

if ! fuzzer_works; then
  if [ "$(id -u)" != 0 ]; then
    echo "fuzz: $cxx with a working libFuzzer runtime is missing; run as root to install clang" >&2
    exit 1
  fi
  echo "== installing clang"
  # Without recommends, clang comes without its sanitizer and fuzzer runtime.
  bash "$root/scripts/install-deps.sh" clang libclang-rt-dev
  if ! fuzzer_works; then
    echo "fuzz: $cxx still cannot link -fsanitize=fuzzer after installing clang" >&2
    exit 1
  fi
fi

# The version header the CMake build generates, made the same way: from the
# version in project() and cmake/version.h.in.
version=$(sed -n 's/^project(imgwrite VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "fuzz: no version in CMakeLists.txt's project()" >&2; exit 1; }
mkdir -p "$build/generated"
sed "s/@PROJECT_VERSION@/$version/" cmake/version.h.in >"$build/generated/imgwrite_version.h"

common=(-std=c++20 -g -O1 -fno-omit-frame-pointer -D_FILE_OFFSET_BITS=64 -Wall -Wextra -Isrc
        -I"$build/generated" -fsanitize=address,undefined -fno-sanitize-recover=all)

echo "== building into ${build#"$root"/} with $("$cxx" --version | head -n1)"
pids=()
objects=()
compile() {  # source object extra-flags...
  local src=$1 obj=$2
  shift 2
  "$cxx" "${common[@]}" "$@" -c "$src" -o "$obj" &
  pids+=($!)
}
# Every source the program is made of, bar its main().
while IFS= read -r src; do
  obj=$build/obj/$(echo "${src%.cc}" | tr / _).o
  compile "$src" "$obj" -fsanitize=fuzzer-no-link
  objects+=("$obj")
done < <(find src -name '*.cc' ! -path src/control/main.cc | sort)
compile fuzz/fuzz_support.cc "$build/obj/fuzz_support.o" -fsanitize=fuzzer-no-link -Werror
for t in "${targets[@]}"; do
  compile "fuzz/$t.cc" "$build/obj/$t.o" -fsanitize=fuzzer-no-link -Werror
done
failed=0
for p in "${pids[@]}"; do wait "$p" || failed=1; done
[ "$failed" = 0 ] || { echo "fuzz: build failed" >&2; exit 1; }

pids=()
for t in "${targets[@]}"; do
  "$cxx" "${common[@]}" -fsanitize=fuzzer "$build/obj/$t.o" "$build/obj/fuzz_support.o" \
    "${objects[@]}" -o "$build/bin/$t" &
  pids+=($!)
done
# The seed generator needs only the packer; it is not fuzzed itself.
"$cxx" "${common[@]}" -Werror fuzz/make_seeds.cc src/image/pack.cc src/image/crc16.cc \
  -o "$build/bin/make_seeds" &
pids+=($!)
for p in "${pids[@]}"; do wait "$p" || failed=1; done
[ "$failed" = 0 ] || { echo "fuzz: link failed" >&2; exit 1; }

echo "== generating seeds"
rm -rf "$build/seeds"
"$build/bin/make_seeds" "$build/seeds"

bad=0
summary=()

# A sanitizer or check report counts even where the exit status would hide it.
log_has_report() {
  grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:|fuzz check failed|^SUMMARY: ' "$1"
}

echo "== replaying fuzz/regressions"
for t in "${targets[@]}"; do
  dir=fuzz/regressions/$t
  [ -d "$dir" ] || continue
  files=()
  while IFS= read -r f; do files+=("$f"); done < <(find "$dir" -type f ! -name '*.md' | sort)
  [ ${#files[@]} -gt 0 ] || continue
  log=$build/$t.regressions.log
  rc=0
  "$build/bin/$t" -timeout=10 -rss_limit_mb=2048 "${files[@]}" >"$log" 2>&1 || rc=$?
  if [ "$rc" != 0 ] || log_has_report "$log"; then
    echo "$t: regression FAILED (status $rc); log: $build/$t.regressions.log"
    grep -E 'Running:|fuzz check failed|ERROR:|runtime error:|SUMMARY:' "$log" | head -n 20 || true
    bad=1
  else
    echo "$t: ${#files[@]} regression inputs pass"
  fi
done

# The workers are shared out evenly; the slower targets, listed first, get
# the processors left over.
declare -A workers
for i in "${!targets[@]}"; do
  n=$((cores / ${#targets[@]}))
  [ "$i" -lt $((cores % ${#targets[@]})) ] && n=$((n + 1))
  [ "$n" -ge 1 ] || n=1
  workers[${targets[$i]}]=$n
done

fuzz_one() {  # target
  local t=$1
  local corpus=$build/corpus/$t artifacts=$build/artifacts/$t log=$build/$t.log
  mkdir -p "$corpus" "$artifacts" "$work/$t"
  rm -f "$artifacts"/*
  local dict=()
  [ -f "fuzz/dict/$t.dict" ] && dict=(-dict="fuzz/dict/$t.dict")
  local limits=()
  [ -n "$seconds" ] && limits+=(-max_total_time="$seconds")
  [ -n "$runs" ] && limits+=(-runs="$runs")
  local start rc=0
  start=$(date +%s)
  # Fork mode stops at the first crash, and with these flags at the first
  # timeout or memory blow-up too, as a single process would.
  TMPDIR=$work/$t "$build/bin/$t" -fork="${workers[$t]}" -ignore_timeouts=0 -ignore_ooms=0 \
    "${limits[@]}" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$artifacts/" "${dict[@]}" \
    "$corpus" "$build/seeds/$t" >"$log" 2>&1 || rc=$?
  echo "$rc $(($(date +%s) - start))" >"$build/$t.status"
  rm -rf "${work:?}/$t"
}

what=${seconds:+${seconds}s}
[ -n "$runs" ] && what="${what:+$what or }$runs executions"
echo "== fuzzing ${targets[*]} at once, each for $what"
pids=()
# A line every 20 s while they run, each target's executions so far: two
# silent minutes would look like a hang.
tick() {
  local start=$SECONDS line t e
  while sleep 20; do
    line="fuzz: $((SECONDS - start)) s, executions so far:"
    for t in "${targets[@]}"; do
      e=$(grep -E '^#[0-9]+: cov: ' "$build/$t.log" 2>/dev/null | tail -n1 | sed -n 's/^#\([0-9]*\):.*/\1/p')
      line+=" $t ${e:-0}"
    done
    echo "$line"
  done
}
for t in "${targets[@]}"; do
  echo "$t: ${workers[$t]} workers"
  fuzz_one "$t" &
  pids+=($!)
done
tick &
ticker=$!
for p in "${pids[@]}"; do wait "$p" || true; done
kill "$ticker" 2>/dev/null || true
wait "$ticker" 2>/dev/null || true

for t in "${targets[@]}"; do
  log=$build/$t.log
  artifacts=$build/artifacts/$t
  read -r rc elapsed <"$build/$t.status"
  # The parent's progress lines count the executions of all its workers:
  #   #EXECS: cov: N ft: N corp: N exec/s N oom/timeout/crash: N/N/N time: Ns job: N ...
  last=$(grep -E '^#[0-9]+: cov: ' "$log" | tail -n1 || true)
  execs=$(sed -n 's/^#\([0-9]*\):.*/\1/p' <<<"$last")
  # Its cov counts another unit than a single process does; the corpus and
  # the seeds read once by a single process give figures that compare across
  # runs:
  #   #N  INITED cov: N ft: N corp: N/SIZE exec/s: N rss: NMb
  mkdir -p "$work/$t"
  last=$(TMPDIR=$work/$t "$build/bin/$t" -runs=0 "$build/corpus/$t" "$build/seeds/$t" 2>&1 | grep -E 'INITED cov: ' |
    tail -n1 || true)
  rm -rf "${work:?}/$t"
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\/[0-9a-zA-Z]*\).*/\1/p' <<<"$last")
  rate="?"
  [ -n "$execs" ] && [ "$elapsed" -gt 0 ] && rate=$((execs / elapsed))
  verdict=ok
  if [ "$rc" != 0 ] || log_has_report "$log" ||
    compgen -G "$artifacts/*" >/dev/null; then
    verdict=FAILED
    bad=1
    mkdir -p "fuzz/regressions/$t"
    for a in "$artifacts"/crash-* "$artifacts"/leak-* "$artifacts"/timeout-* "$artifacts"/oom-*; do
      [ -f "$a" ] || continue
      cp "$a" "fuzz/regressions/$t/"
      echo "$t: saved fuzz/regressions/$t/$(basename "$a")"
    done
    echo "$t: fuzzing FAILED (status $rc); log: $build/$t.log"
    grep -E -A12 'fuzz check failed|ERROR:|runtime error:' "$log" | head -n 40 || true
  fi
  line=$(printf '%-12s %-6s execs=%-10s exec/s=%-7s cov=%-5s ft=%-6s corpus=%-10s workers=%-3s %ss' \
    "$t" "$verdict" "${execs:-?}" "$rate" "${cov:-?}" "${ft:-?}" "${corp:-?}" "${workers[$t]}" "$elapsed")
  summary+=("$line")
done

echo "== summary"
printf '%s\n' "${summary[@]}"
if [ "$bad" != 0 ]; then
  echo "fuzz: FAILED"
  exit 1
fi
echo "fuzz: all targets clean"
