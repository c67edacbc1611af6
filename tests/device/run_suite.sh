#!/bin/bash
# Runs the end-to-end cases on the virtual ARM device: the static ARM build of
# the program on real kernel MTD flash (nandsim) with the real BusyBox and
# mtd-utils tools. Each case runs on a fresh device in one boot; its stdout,
# exit status, the files left in /tmp and every partition are compared with
# the case's expectations, byte for byte.
#   run_suite.sh IMGWRITE FIXTURES CASES_DIR OUT_DIR [CASE...]
set -euo pipefail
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

scenario_args=()
for case in "$@"; do
  IMAGE=regular.bin RUNS=1
  # shellcheck disable=SC1090
  . "$cases/$case.case"
  cat >"$share/$case.sh" <<SCENARIO
. /lib/device.sh
o=/share/out/$case
mkdir -p \$o
run=1
while [ \$run -le $RUNS ]; do
  cp /share/fixtures/$IMAGE /tmp/firmware.bin
  run_capture \$o/stdout.\$run \$o/status.\$run /share/imgwrite /tmp/firmware.bin
  run=\$((run + 1))
done
(cd /tmp && find . -type f | grep -v -e '^./bin/' -e '^./lib/' | LC_ALL=C sort) >\$o/tmp_files
dump_mtd \$o 0 1 2 3 4
SCENARIO
  scenario_args+=(--scenario "$case.sh")
done

start=$(date +%s)
bash "$repo/device/run.sh" --timeout 600 "${scenario_args[@]}" "$share"
echo "device: $# cases in one boot, $(( $(date +%s) - start )) s"

# On the device the partitions are real MTD devices, so the host-only notice
# about plain files is not printed; the device's own tools in /tmp are left
# out of the listing.
passed=0 failed=0
for case in "$@"; do
  IMAGE=regular.bin RUNS=1 FLASH=
  . "$cases/$case.case"
  o=$share/out/$case
  bad=()
  for run in $(seq 1 "$RUNS"); do
    sed 's#/dev/mtd[0-9] is not a MTD flash device##g' "$cases/$case.stdout" >"$o/expected.stdout"
    cmp -s "$o/expected.stdout" "$o/stdout.$run" || { bad+=("stdout of run $run");
      diff "$o/expected.stdout" "$o/stdout.$run" | head -20 || true; }
    cmp -s "$cases/$case.status" "$o/status.$run" || bad+=("status of run $run")
  done
  grep -v '^./bin/' "$cases/$case.tmp_files" >"$o/expected.tmp_files"
  cmp -s "$o/expected.tmp_files" "$o/tmp_files" || bad+=("files in /tmp")
  if [ -n "$FLASH" ]; then
    for n in 0 1 2 3 4; do
      cmp -s "$fixtures/flash/$FLASH/mtd$n.bin" "$o/mtd$n.bin" || bad+=("/dev/mtd$n")
    done
  fi
  if [ ${#bad[@]} = 0 ]; then
    echo "device.$case: ok"
    passed=$((passed + 1))
  else
    echo "device.$case: FAILED: ${bad[*]}"
    failed=$((failed + 1))
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
