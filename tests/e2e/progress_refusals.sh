#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Every way the burner refuses a run, with its progress channel on: "end" is
# the last line of every run, "end 0 0 failure" the only one of a run refused
# before its image was opened, and a run that opened its image sets TOTAL
# from what it read (size plus twice the header's payload length) on its
# first line, a run refused at the length rule too. Each row becomes a case
# for run_case.sh, which also holds the rest of the run to the invariants of
# check_progress.sh.
#   progress_refusals.sh IMGWRITE FIXTURES WORK_DIR
set -euo pipefail
imgwrite=$1 fixtures=$(realpath "$2") work=$(realpath -m "$3")
here=$(dirname "$(realpath "$0")")
if [ "$(id -u)" != 0 ] || ! unshare -m true 2>/dev/null; then
  echo "needs root and mount namespaces; skipped"
  exit 77
fi
rm -rf "$work" && mkdir -p "$work"

long=/tmp/$(printf 'a%.0s' $(seq 1 260))
# name | case settings, one per line (a literal \n between them) | first event
# (opened: "intake" with TOTAL from the image; closed: the run's only line is
# end 0 0 failure) | the fixture staged, for TOTAL | what stderr must say, so
# that a row is refused for its own reason
rows=(
  "no_image|ARGS='--progress 3'|closed||usage: imgwrite"
  "unknown_option|ARGS='--progress 3 --bogus /tmp/firmware.bin'|closed||unknown option --bogus"
  "path_too_long|ARGS='--progress 3 $long'|closed||longer than 255 characters"
  "path_control_character|ARGS='--progress 3 \"\$(printf \"/tmp/fw\\\\001.bin\")\"'|closed||holds a control character"
  "path_status_token|ARGS='--progress 3 /tmp/Maintenance_fw.bin'|closed||holds a status token"
  "lock_untrusted|PRE=\"\$PRE; chmod 1777 /run\"|closed||in a directory others may write"
  "tools_untrusted|PRE=\"\$PRE; chown 65534 /tmp/bin\"|closed||/tmp/bin is another user's"
  "image_missing|IMAGE=none|closed||"
  "image_writable_by_others|IMAGE=none\nPRE=\"\$PRE; cp \\\"\\\$fixtures/regular.bin\\\" /tmp/firmware.bin && chmod 666 /tmp/firmware.bin\"\nMODE=666|closed||is writable by group or others"
  "image_not_a_file|IMAGE=none\nPRE=\"\$PRE; mkfifo -m 600 /tmp/firmware.bin\"\nMODE=600|closed||is not a regular file"
  "length_rule|IMAGE=bad_length.bin|opened|bad_length.bin"
  "crc|IMAGE=bad_crc.bin|opened|bad_crc.bin"
  "section_chain|IMAGE=broken_chain.bin|opened|broken_chain.bin"
  "bundle_split|IMAGE=broken_bundle.bin|opened|broken_bundle.bin"
  "check_before_erasing|IMAGE=into_tag.bin|opened|into_tag.bin"
)

# size + 2 * the first little-endian word, as the burner's TOTAL.
total_of() {
  local f=$1 size word
  size=$(stat -c %s "$f")
  word=$(od -An -tu4 -N4 --endian=little "$f" | tr -d ' ')
  echo $((size + 2 * ${word:-0}))
}

failed=0
for row in "${rows[@]}"; do
  IFS='|' read -r name settings first fixture says <<<"$row"
  dir=$work/$name
  mkdir -p "$dir/cases"
  {
    # The channel goes to a file in the case's own /dev.
    cat <<'WRAPPER'
PRE='mkdir -p /dev/.tools && printf "#!/bin/sh\nexec \"\$@\" 3>/dev/progress\n" > /dev/.tools/progress-to-file && chmod 755 /dev/.tools/progress-to-file'
WRAP=/dev/.tools/progress-to-file
CHECK='cp /dev/progress "$out/progress"'
ARGS='--progress 3 /tmp/firmware.bin'
WRAPPER
    printf '%b\n' "$settings"
  } >"$dir/cases/$name.case"
  echo 255 >"$dir/cases/$name.status"
  rc=0
  "$here/run_case.sh" "$imgwrite" "$fixtures" "$dir/cases" "$name" "$dir/out" >"$dir/log" 2>&1 || rc=$?
  progress=$dir/out/progress
  why=''
  if [ $rc != 0 ]; then
    why="the run did not go as its case says: $(head -5 "$dir/log" | tr '\n' ' ')"
  elif [ -n "$says" ] && ! grep -qF -- "$says" "$dir/out/stderr.1"; then
    why="stderr does not say '$says': $(tr '\n' '|' <"$dir/out/stderr.1")"
  elif [ ! -s "$progress" ]; then
    why="nothing on the progress channel"
  elif [ "$first" = closed ] && [ "$(cat "$progress")" != "end 0 0 failure" ]; then
    why="expected only 'end 0 0 failure', got: $(tr '\n' '|' <"$progress")"
  elif [ "$first" = opened ]; then
    total=$(total_of "$fixtures/$fixture")
    if [ "$(head -1 "$progress")" != "intake 0 $total" ]; then
      why="first line not 'intake 0 $total': $(head -1 "$progress")"
    elif ! [[ $(tail -1 "$progress") =~ ^end\ [0-9]+\ $total\ failure$ ]]; then
      why="last line not 'end DONE $total failure': $(tail -1 "$progress")"
    elif ! out=$(bash "$here/check_progress.sh" <(awk '{ k = $1; for (i = 4; i <= NF; i++) k = k " " $i } k != l { print } { l = k }' "$progress") "$progress" 2>&1); then
      why="$out"
    fi
  fi
  if [ -n "$why" ]; then
    echo "progress_refusals.$name: FAILED: $why"
    failed=1
  else
    echo "progress_refusals.$name: ok"
  fi
done
exit $failed
