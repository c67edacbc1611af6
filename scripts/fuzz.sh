#!/bin/bash
# Builds the fuzz targets (libFuzzer with the address and undefined-behaviour
# sanitizers) against the project's own sources, replays the saved
# regressions, then fuzzes each target for a while. Exits non-zero on any
# crash, leak, timeout, memory blow-up or sanitizer report; new crashing inputs
# are copied into fuzz/regressions/<target>/.
#
#   bash scripts/fuzz.sh [SECONDS_PER_TARGET]      (default 60)
#
# Needs clang with its fuzzer runtime; installs it (Debian packages, as root)
# when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-60}
if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: scripts/fuzz.sh [SECONDS_PER_TARGET]" >&2
  exit 2
fi

targets=(fuzz_image fuzz_bundle fuzz_layout fuzz_census)
build=$root/build/fuzz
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
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # Without recommends, clang comes without its sanitizer and fuzzer runtime.
  apt-get install -y -qq --no-install-recommends --no-upgrade clang libclang-rt-dev >/dev/null
  if ! fuzzer_works; then
    echo "fuzz: $cxx still cannot link -fsanitize=fuzzer after installing clang" >&2
    exit 1
  fi
fi

common=(-std=c++20 -g -O1 -fno-omit-frame-pointer -D_FILE_OFFSET_BITS=64 -Wall -Wextra -Isrc
        -fsanitize=address,undefined -fno-sanitize-recover=all)

echo "== building into build/fuzz with $("$cxx" --version | head -n1)"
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
    echo "$t: regression FAILED (status $rc); log: build/fuzz/$t.regressions.log"
    grep -E 'Running:|fuzz check failed|ERROR:|runtime error:|SUMMARY:' "$log" | head -n 20 || true
    bad=1
  else
    echo "$t: ${#files[@]} regression inputs pass"
  fi
done

stat_of() {  # log name
  sed -n "s/^stat::$2: *\([0-9]*\).*/\1/p" "$1" | tail -n1
}

for t in "${targets[@]}"; do
  echo "== fuzzing $t for ${seconds}s"
  corpus=$build/corpus/$t
  artifacts=$build/artifacts/$t
  log=$build/$t.log
  mkdir -p "$corpus" "$artifacts"
  rm -f "$artifacts"/*
  dict=()
  [ -f "fuzz/dict/$t.dict" ] && dict=(-dict="fuzz/dict/$t.dict")
  start=$(date +%s)
  rc=0
  "$build/bin/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "${dict[@]}" \
    "$corpus" "$build/seeds/$t" >"$log" 2>&1 || rc=$?
  elapsed=$(($(date +%s) - start))
  rm -rf "$TMPDIR"/imgwrite-fuzz.*

  execs=$(stat_of "$log" number_of_executed_units)
  rate=$(stat_of "$log" average_exec_per_sec)
  last=$(grep -E 'cov: [0-9]+' "$log" | tail -n1 || true)
  cov=$(sed -n 's/.*cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\/[0-9a-zA-Z]*\).*/\1/p' <<<"$last")
  verdict=ok
  if [ "$rc" != 0 ] || log_has_report "$log"; then
    verdict=FAILED
    bad=1
    mkdir -p "fuzz/regressions/$t"
    for a in "$artifacts"/crash-* "$artifacts"/leak-* "$artifacts"/timeout-* "$artifacts"/oom-*; do
      [ -f "$a" ] || continue
      cp "$a" "fuzz/regressions/$t/"
      echo "$t: saved fuzz/regressions/$t/$(basename "$a")"
    done
    echo "$t: fuzzing FAILED (status $rc); log: build/fuzz/$t.log"
    grep -E -A12 'fuzz check failed|ERROR:|runtime error:' "$log" | head -n 40 || true
  fi
  line=$(printf '%-12s %-6s execs=%-10s exec/s=%-7s cov=%-5s ft=%-6s corpus=%-10s %ss' \
    "$t" "$verdict" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$elapsed")
  echo "$line"
  summary+=("$line")
done

echo "== summary"
printf '%s\n' "${summary[@]}"
if [ "$bad" != 0 ]; then
  echo "fuzz: FAILED"
  exit 1
fi
echo "fuzz: all targets clean"
