#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# The project's whole test suite: installs what it needs, builds with warnings
# as errors, and runs every test in a normal build and in an AddressSanitizer +
# UndefinedBehaviorSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

# A step that passed keeps what tells how it went (stdout, exit statuses,
# logs, tables, screenshots); the flash dumps, images and updates it made and
# the trees it copied or unpacked go: they came to gigabytes over the run, and
# the next run makes them anew. A step that fails ends the run with all of it
# in place.
passed() { # DIR [TREE...]: the dumps and images under DIR, and each TREE
  local dir=$1
  shift
  find "$dir" -type f \( -name '*.bin' -o -name '*.swu' \) -delete
  rm -rf "$@"
}

build() { # DIR CMAKE_ARG...: configure and build
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja -DIMGWRITE_WERROR=ON -DBUILD_TESTING=ON -DIMGWRITE_TOOLS=ON \
    "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
run_tests() { # DIR: its tests, then what the passed ones left
  local dir=$1 status=0 out
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --no-tests=error) || status=$?
  # Every end-to-end test dumps the whole flash, a case into out/NAME, any
  # other into a directory of its own name; the dumps of the tests that failed
  # stay.
  for out in "$dir"/tests/e2e/out/*/ "$dir"/tests/e2e/*/; do
    out=${out%/}
    [ -d "$out" ] || continue
    case ${out##*/} in fixtures | out | CMakeFiles) continue ;; esac
    if [ "$status" != 0 ] && grep -qx "[0-9]*:e2e\.${out##*/}" "$dir/Testing/Temporary/LastTestsFailed.log" 2>/dev/null; then
      continue
    fi
    passed "$out"
  done
  return "$status"
}
build_and_test() { # DIR CMAKE_ARG...
  build "$@"
  run_tests "$1"
}

# Steps that need nothing of each other run at once, each line of theirs led
# by the step's name as it comes: over the air, the longest, as soon as the
# packer and the ARM burner are built; after the normal build and its tests
# the fuzzing, the static checks, the packages and the other builds; once
# those are done, the other device steps (each boots devices of its own; the
# power cuts' boots, one a processor, ran out of time beside the builds). The
# run is as long as its longest chain of steps, so each step says how long it
# took, and the run ends with when each began and ended.
declare -A step_pid
# The fuzzing runs on every processor for its two minutes, however many it
# gets: it yields them to the steps whose time is bounded.
declare -A yields=([fuzz]=10)
t0=$(date +%s)
times=$root/build/test-steps.txt
mkdir -p "$root/build"
: >"$times"
timed() { # NAME COMMAND...: COMMAND, its start and end written down
  local name=$1 start rc
  shift
  start=$(($(date +%s) - t0))
  # COMMAND stops at its first failing command, as the script would: run
  # from an `if` or a `||` it would not.
  set +e
  (set -e; "$@")
  rc=$?
  set -e
  printf '%s %s %s %s\n' "$name" "$start" $(($(date +%s) - t0)) "$rc" >>"$times"
  return "$rc"
}
start_step() { # NAME FUNCTION: FUNCTION in the background
  local name=$1
  shift
  (
    set +e -o pipefail
    [ -z "${yields[$name]:-}" ] || renice -n "${yields[$name]}" -p "$BASHPID" >/dev/null
    timed "$name" "$@" 2>&1 | sed -u "s/^/[$name] /"
    rc=$?
    echo "[$name] == $([ "$rc" = 0 ] && echo passed || echo FAILED), $(awk -v n="$name" '$1 == n { print $3 - $2 }' "$times") s"
    exit "$rc"
  ) &
  step_pid[$name]=$!
}
failed_steps=()
await() { # NAME...: waits for each; fails when one failed
  local name rc=0
  for name in "$@"; do
    [ -n "${step_pid[$name]:-}" ] || continue
    wait "${step_pid[$name]}" || { failed_steps+=("$name"); rc=1; }
    unset "step_pid[$name]"
  done
  return "$rc"
}
# Waits for every step still running, then ends the run: a failed step does
# not leave the others running behind it.
finish() {
  [ ${#step_pid[@]} = 0 ] || await "${!step_pid[@]}" || true
  summary
  if [ ${#failed_steps[@]} != 0 ]; then
    echo "== FAILED: ${failed_steps[*]}"
    exit 1
  fi
  echo "== all passed"
}
summary() {
  echo "== the steps, in seconds from the start: began, ended, took"
  sort -k2,2n -k3,3n "$times" | awk '{ printf "   %-14s %4d %4d %4d%s\n", $1, $2, $3, $3 - $2, $4 == 0 ? "" : "  FAILED" }'
  echo "== $(($(date +%s) - t0)) s in all"
}

suites() {
  echo "== the virtual ARM device: real kernel MTD flash, real BusyBox and mtd-utils"
  bash tests/device/run_suite.sh build/armhf/imgwrite build/test/tests/e2e/fixtures \
    tests/e2e/cases build/device-suite
  passed build/device-suite build/device-suite/share/fixtures
  echo "== the same on the board revision's NAND: 4 KiB pages, 1 KiB sub-pages, 256 KiB erase blocks"
  bash tests/device/run_suite.sh --geometry 4k build/armhf/imgwrite build/test/tests/e2e/fixtures \
    tests/e2e/cases build/device-suite-4k
  passed build/device-suite-4k build/device-suite-4k/share/fixtures
}
package_suite() {
  echo "== the virtual ARM device with the burner from its armhf package"
  bash tests/device/run_suite.sh build/packages/armhf-root/usr/bin/imgwrite \
    build/test/tests/e2e/fixtures tests/e2e/cases build/device-package regular full
  passed build/device-package build/device-package/share/fixtures
}
faults() {
  echo "== fault scenarios on the virtual device: bad blocks, failing pages, a kill, tampering, links"
  FORGE=build/test/tests/e2e/forge bash tests/device/run_faults.sh build/armhf/imgwrite \
    build/test/tools/imgpack/imgpack build/device-faults
  passed build/device-faults
}
sweep() {
  echo "== power cuts on the virtual device: a full and a regular burn cut at many points, then burned again"
  bash tests/device/run_sweep.sh build/armhf/imgwrite build/test/tools/imgpack/imgpack build/device-sweep
  passed build/device-sweep
}
ota() {
  echo "== updates over the air on the virtual device: SWUpdate installs signed updates through the burner, and its web page in Chromium"
  # The longest step: one boot of the scenarios (installs, refusals, a burn
  # failing after its erase, dry runs, other handlers, the burn alone against
  # the install), one boot serving the page to its uploads, one of
  # device/update.sh, at once. It needs only the ARM burner and the packer,
  # so it starts once those two are built.
  bash tests/device/run_ota.sh build/armhf/imgwrite build/test/tools/imgpack/imgpack build/device-ota
  passed build/device-ota build/device-ota/share/swupdate build/device-ota/web/profile.*
}

packages() {
  echo "== Debian packages: native and armhf builds, lintian, the installed programs"
  bash scripts/packages.sh
  passed build/packages build/packages/imgwrite-*/
}
sanitizers() {
  echo "== address and undefined-behaviour sanitizers"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    build_and_test build/sanitize -DCMAKE_BUILD_TYPE=Debug -DIMGWRITE_SANITIZE=ON
  passed build/sanitize/tests/e2e/fixtures
}
# The program and its tests take every path from their build tree or /tmp;
# a deep tree must not cut one short.
long_path() {
  echo "== unit tests from a build tree whose path is over 150 characters"
  local long
  long=$root/build/unit-tests-from-a-long-build-path-$(printf '%0120d' 0 | tr 0 x)
  [ ${#long} -gt 150 ]
  cmake -S "$root" -B "$long" -G Ninja -DIMGWRITE_WERROR=ON -DBUILD_TESTING=ON -DIMGWRITE_TOOLS=OFF \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$long" -j "$jobs" --target unit_tests
  (cd "$long" && ctest -j "$jobs" -L unit --output-on-failure --no-tests=error)
}
fuzz() { bash scripts/fuzz.sh 120; }

armhf=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-armhf.cmake" -DCMAKE_BUILD_TYPE=Release)
first_builds() {
  echo "== what the over-the-air step needs first: the packer, the ARM burner"
  cmake -S "$root" -B build/test -G Ninja -DIMGWRITE_WERROR=ON -DBUILD_TESTING=ON -DIMGWRITE_TOOLS=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
  cmake -S "$root" -B build/armhf -G Ninja -DIMGWRITE_WERROR=ON -DBUILD_TESTING=ON -DIMGWRITE_TOOLS=ON \
    "${armhf[@]}" >/dev/null
  local packer
  cmake --build build/test -j "$jobs" --target imgpack &
  packer=$!
  cmake --build build/armhf -j "$jobs" --target imgwrite
  wait "$packer"
}
normal_build() {
  echo "== the normal build"
  build_and_test build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
  echo "== the files and functions ARCHITECTURE.md names exist"
  bash scripts/check-architecture.sh
  echo "== the links of the Markdown pages lead to files of the tree"
  bash scripts/check-links.sh
  echo "== every call that takes a name is the trust rule's or on its list of exceptions"
  bash scripts/check-trust-calls.sh
  echo "== the programs the tests run have the package's hardening"
  bash scripts/check-hardening.sh build/test/imgwrite
  bash scripts/check-hardening.sh build/test/tools/imgpack/imgpack
}
# The static checks, over src/ and tools/ only, beside the device steps.
tidy() {
  echo "== clang-tidy: bugprone, cert, clang-analyzer"
  bash scripts/tidy.sh build/test
}
analyzer() {
  echo "== GCC's -fanalyzer"
  cmake -S "$root" -B build/analyzer -G Ninja -DIMGWRITE_WERROR=ON -DIMGWRITE_ANALYZER=ON \
    -DBUILD_TESTING=OFF -DIMGWRITE_TOOLS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build/analyzer -j "$jobs" --target imgwrite imgpack
}
arm() {
  echo "== the ARM target build, unit tests under qemu-arm-static"
  build_and_test build/armhf "${armhf[@]}"
}

install_deps() { bash scripts/install-deps.sh; }
step() { # NAME: NAME in the foreground, its lines led by its name as a step's
  start_step "$1" "$1"
  await "$1" || finish
}

step install_deps
step first_builds
start_step ota ota
step normal_build
for name in fuzz tidy analyzer packages sanitizers long_path arm; do start_step "$name" "$name"; done
await packages sanitizers long_path arm || finish
for name in suites package_suite faults sweep; do start_step "$name" "$name"; done
# The last steps that read the fixtures; the build makes them anew.
! await suites package_suite || rm -rf build/test/tests/e2e/fixtures/flash
finish
