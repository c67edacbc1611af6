#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Runs the end-to-end cases on the virtual ARM device: the static ARM build of
# the program on real kernel MTD flash (nandsim) with the real BusyBox and
# mtd-utils tools. Each case runs on a fresh device in one boot; its stdout,
# exit status, the files left in /tmp and every partition are compared with
# the case's expectations, byte for byte. Cases are read as the host harness
# reads them (tests/e2e/case_file.sh, tests/e2e/run_case.sh): PRE once, the
# image staged before each of the RUNS runs, CASE.R.stdout and CASE.R.status
# for run R where present, else CASE.stdout and CASE.status.
#   run_suite.sh [--geometry CHIP] IMGWRITE FIXTURES CASES_DIR OUT_DIR [CASE...]
# CHIP is device/run.sh's --geometry: the same partitions in bytes on another
# NAND chip, so the same expectations hold, bar where the chip's write size
# shows: there CASE.CHIP.stdout (or CASE.CHIP.R.stdout, CASE.CHIP.status, ...)
# takes the place of the case's own file. The flash is compared as strictly.
set -euo pipefail
geometry=() chip=''
if [ "${1:-}" = --geometry ]; then
  chip=$2
  geometry=(--geometry "$chip")
  shift 2
fi
imgwrite=$(realpath "$1") fixtures=$(realpath "$2") cases=$(realpath "$3")
out=$(realpath -m "$4")
shift 4
here=$(dirname "$(realpath "$0")")
repo=$(realpath "$here/../..")

# The cases a device can run: those that place the image in /tmp and use the
# device's own partition list.
if [ $# = 0 ]; then
  set -- regular full second_run moved across_boundary into_tag other_map bad_crc bad_length \
    broken_chain broken_bundle
fi

bash "$repo/device/setup.sh" >/dev/null
rm -rf "$out" && mkdir -p "$out/share/out"
share=$out/share
cp "$imgwrite" "$share/imgwrite"
cp -r "$fixtures" "$share/fixtures"

# shellcheck source=../e2e/case_file.sh
. "$repo/tests/e2e/case_file.sh"
scenario_args=()
for case in "$@"; do
  load_case "$cases/$case.case" || exit 2
  check_run_files "$cases" "$case" || exit 2
  # The device has one partition list, and the caller stages the image at
  # /tmp/firmware.bin.
  if [ "$IMAGE" = none ] || [ "$IMAGE_PATH" != /tmp/firmware.bin ] || [ "$PROC_MTD" != standard ] ||
    [ "$ARGS" != default ]; then
    echo "run_suite: case $case needs a setting the device cannot give it" >&2
    exit 2
  fi
  cat >"$share/$case.sh" <<SCENARIO
. /lib/device.sh
o=/share/out/$case
mkdir -p \$o
$PRE
run=1
while [ \$run -le $RUNS ]; do
  cp /share/fixtures/$IMAGE /tmp/firmware.bin
  run_capture \$o/stdout.\$run \$o/status.\$run /share/imgwrite /tmp/firmware.bin
  run=\$((run + 1))
done
(cd /tmp && find . -type f | grep -v -e '^./bin/' -e '^./lib/' | LC_ALL=C sort) >\$o/tmp_files
stat -c %a /tmp/firmware.bin >\$o/image_mode 2>/dev/null || echo gone >\$o/image_mode
dump_mtd \$o 0 1 2 3 4
SCENARIO
  scenario_args+=(--scenario "$case.sh")
done

start=$(date +%s)
# A line per case as the device finishes it; the verdicts follow the boot.
bash "$repo/device/run.sh" --follow 1 --timeout 600 "${geometry[@]}" "${scenario_args[@]}" "$share"
echo "device${geometry:+ (${geometry[*]})}: $# cases in one boot, $(( $(date +%s) - start )) s"

# On the device the partitions are real MTD devices, so the host-only notice
# about plain files is not printed; the device's own tools in /tmp are left
# out of the listing.
# expected CASE RUN WHAT: this chip's own expectation, else the case's.
expected() {
  if [ -n "$chip" ] && [ -e "$cases/$1.$chip.$2.$3" ]; then
    echo "$cases/$1.$chip.$2.$3"
  elif [ -n "$chip" ] && [ -e "$cases/$1.$chip.$3" ]; then
    echo "$cases/$1.$chip.$3"
  else
    expected_file "$cases" "$1" "$2" "$3"
  fi
}

passed=0 failed=0
for case in "$@"; do
  load_case "$cases/$case.case"
  o=$share/out/$case
  bad=()
  for run in $(seq 1 "$RUNS"); do
    sed 's#/dev/mtd[0-9] is not a MTD flash device##g' \
      "$(expected "$case" "$run" stdout)" >"$o/expected.stdout.$run"
    cmp -s "$o/expected.stdout.$run" "$o/stdout.$run" || { bad+=("stdout of run $run");
      diff "$o/expected.stdout.$run" "$o/stdout.$run" | head -20 || true; }
    cmp -s "$(expected "$case" "$run" status)" "$o/status.$run" ||
      bad+=("status of run $run")
  done
  mode=$(cat "$o/image_mode")
  [ "$mode" = gone ] || [ "$mode" = "$MODE" ] || bad+=("image left with mode $mode, not $MODE")
  grep -v '^./bin/' "$cases/$case.tmp_files" >"$o/expected.tmp_files"
  cmp -s "$o/expected.tmp_files" "$o/tmp_files" || bad+=("files in /tmp")
  if [ -n "$FLASH" ]; then
    for n in 0 1 2 3 4; do
      cmp -s "$fixtures/flash/$FLASH/mtd$n.bin" "$o/mtd$n.bin" || bad+=("/dev/mtd$n")
    done
  fi
  if [ ${#bad[@]} = 0 ]; then
    echo "device${chip:+-$chip}.$case: ok"
    passed=$((passed + 1))
  else
    echo "device${chip:+-$chip}.$case: FAILED: ${bad[*]}"
    failed=$((failed + 1))
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
