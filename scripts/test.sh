#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# The project's whole test suite: installs what it needs, builds with warnings
# as errors, and runs every test in a normal build and in an AddressSanitizer +
# UndefinedBehaviorSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

bash scripts/install-deps.sh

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

build_and_test() {
  local dir=$1 status=0 out
  shift
  cmake -S "$root" -B "$dir" -G Ninja -DIMGWRITE_WERROR=ON -DBUILD_TESTING=ON -DIMGWRITE_TOOLS=ON \
    "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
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

# Steps that need nothing of each other run at once, each line of theirs led
# by the step's name as it comes: after the normal build, the fuzzing (beside
# everything after it), the packages and the other builds; then the device
# steps (each boots devices of its own). await fails the run when any failed.
declare -A step_pid
start_step() { # NAME FUNCTION: FUNCTION in the background
  local name=$1
  shift
  (set -o pipefail; "$@" 2>&1 | sed -u "s/^/[$name] /") &
  step_pid[$name]=$!
}
await() { # NAME...
  local failed=() name
  for name in "$@"; do wait "${step_pid[$name]}" || failed+=("$name"); done
  [ ${#failed[@]} = 0 ] || { echo "== FAILED: ${failed[*]}"; return 1; }
}

fuzz() { bash scripts/fuzz.sh 120; }
suites() {
  echo "== the virtual ARM device: real kernel MTD flash, real BusyBox and mtd-utils"
  bash tests/device/run_suite.sh build/armhf/imgwrite build/test/tests/e2e/fixtures \
    tests/e2e/cases build/device-suite
  passed build/device-suite build/device-suite/share/fixtures
  echo "== the virtual ARM device with the burner from its armhf package"
  bash tests/device/run_suite.sh build/packages/armhf-root/usr/bin/imgwrite \
    build/test/tests/e2e/fixtures tests/e2e/cases build/device-package regular full
  passed build/device-package build/device-package/share/fixtures
  echo "== the same on the board revision's NAND: 4 KiB pages, 1 KiB sub-pages, 256 KiB erase blocks"
  bash tests/device/run_suite.sh --geometry 4k build/armhf/imgwrite build/test/tests/e2e/fixtures \
    tests/e2e/cases build/device-suite-4k
  # The last step that reads the fixtures; the build makes them anew.
  passed build/device-suite-4k build/device-suite-4k/share/fixtures build/test/tests/e2e/fixtures/flash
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
  # One boot of the scenarios (installs, refusals, a burn failing after its
  # erase, dry runs, other handlers, the burn alone against the install), one
  # boot serving the page to its uploads, one of device/update.sh, at once.
  bash tests/device/run_ota.sh build/armhf/imgwrite build/test/tools/imgpack/imgpack build/device-ota
  passed build/device-ota build/device-ota/share/swupdate build/device-ota/web/profile.*
}

echo "== normal build"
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
# The static checks, over src/ and tools/ only, beside the builds and the
# device steps after them.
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
  build_and_test build/armhf -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-armhf.cmake" \
    -DCMAKE_BUILD_TYPE=Release
}
echo "== the fuzzing for two minutes and the static checks (clang-tidy, -fanalyzer) beside everything that follows; four builds at once: the packages, the sanitizers, a long build path, the ARM build"
for step in fuzz tidy analyzer packages sanitizers long_path arm; do start_step "$step" "$step"; done
await packages sanitizers long_path arm
echo "== the virtual device, four steps at once: the suites, the faults, the power cuts, over the air"
for step in suites faults sweep ota; do start_step "$step" "$step"; done
await suites faults sweep ota fuzz tidy analyzer
echo "== all passed"
