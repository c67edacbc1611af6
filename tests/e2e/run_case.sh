#!/bin/bash
# Runs the real program on one end-to-end case in a private mount namespace
# with its own /tmp, /dev and partition list, and compares its stdout, exit
# status and the files it leaves in /tmp with the case's expectations, byte for
# byte.
#   run_case.sh IMGWRITE FIXTURES CASES_DIR CASE OUT_DIR
#
# CASES_DIR/CASE.case holds the settings (see case_file.sh; an unknown key
# fails the case). With RUNS=N the program runs N times in the same namespace,
# on the same flash and /tmp, as a caller that tries again would: PRE once
# before the first run, the image staged anew before every run. Expectations:
#   CASE.stdout, CASE.status, CASE.commands   every run (commands: the
#                                             external commands of that run)
#   CASE.R.stdout, CASE.R.status, ...         run R instead, when present
#   CASE.tmp_files, FLASH, MODE               after the last run
# Each is compared only when its file exists; CASE.CHIP.stdout and the like
# are the virtual device's, on another flash chip (tests/device/run_suite.sh).
# OUT_DIR gets stdout.R, stderr.R, status.R and commands.R for run R,
# tmp_files and mtdN.bin.
set -euo pipefail

if [ "${IMGWRITE_IN_NS:-}" != 1 ]; then
  if [ "$(id -u)" != 0 ] || ! unshare -m true 2>/dev/null; then
    echo "needs root and mount namespaces; skipped"
    exit 77
  fi
  exec env IMGWRITE_IN_NS=1 unshare -m --propagation private "$0" "$@"
fi

imgwrite=$(realpath "$1") fixtures=$(realpath "$2") cases=$(realpath "$3") case=$4
out=$(realpath -m "$5")
here=$(dirname "$(realpath "$0")")
rm -rf "$out" && mkdir -p "$out"

# shellcheck source=case_file.sh
. "$here/case_file.sh"
load_case "$cases/$case.case" || exit 1
check_run_files "$cases" "$case" || exit 1

# The case gets a /tmp of its own; the checkout and the build may live under
# the host's /tmp, so that one stays reachable at another place.
mount -t tmpfs tmpfs /mnt
mkdir /mnt/host-tmp
mount --rbind /tmp /mnt/host-tmp
reroot() { case $1 in /tmp/*) echo "/mnt/host-tmp/${1#/tmp/}" ;; *) echo "$1" ;; esac; }
imgwrite=$(reroot "$imgwrite") fixtures=$(reroot "$fixtures") cases=$(reroot "$cases")
out=$(reroot "$out") here=$(reroot "$here")

# The device side: partition list, tools and flash as regular files.
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /dev
ln -s /proc/self/fd /dev/fd
for n in null:1:3 zero:1:5 urandom:1:9; do IFS=: read -r name ma mi <<<"$n"; mknod -m 666 "/dev/$name" c "$ma" "$mi"; done
mount -t tmpfs tmpfs /proc
# Every real entry shows through a link, so sanitizer runtimes still find
# /proc/self and /proc/PID; only mtd is the case's own.
mkdir /proc/real && mount -t proc proc /proc/real
for e in /proc/real/*; do ln -s "real/${e##*/}" "/proc/${e##*/}"; done
rm -f /proc/mtd
cp "$here/proc_mtd.$PROC_MTD" /proc/mtd
mkdir -p /tmp/bin /tmp/lib
cp "$here/fake_busybox.sh" /tmp/bin/busybox
# /usr/bin/flash_erase is put in place through an overlay, so the host's own
# /usr/bin is never changed.
mkdir -p /dev/.usrbin/upper /dev/.usrbin/work
mount -t overlay overlay -o lowerdir=/usr/bin,upperdir=/dev/.usrbin/upper,workdir=/dev/.usrbin/work /usr/bin
cp "$here/fake_flash_erase.sh" /usr/bin/flash_erase
sizes=$(awk 'NR > 1 { print $1 $2 }' /proc/mtd)
# The large remainder partition gets no stand-in: no case writes there.
for s in $sizes; do
  dev=/dev/${s%%:*}
  size=$((16#${s#*:}))
  [ "$size" -le $((64 << 20)) ] || continue
  head -c "$size" /dev/zero | tr '\0' '\377' >"$dev"
done

eval "${PRE:-}"
case "$ARGS" in
  default) args=("$IMAGE_PATH") ;;
  none) args=() ;;
  *) eval "args=($ARGS)" ;;
esac

for run in $(seq 1 "$RUNS"); do
  if [ "$IMAGE" != none ]; then cp "$fixtures/$IMAGE" "$IMAGE_PATH"; fi
  export IMGWRITE_TOOL_LOG="$out/commands.$run"
  : >"$IMGWRITE_TOOL_LOG"
  set +e
  # The program's own /proc/PID appeared after the links were made.
  sh -c 'ln -sf "real/$$" "/proc/$$"; exec "$@"' sh "$imgwrite" "${args[@]}" \
    >"$out/stdout.$run" 2>"$out/stderr.$run"
  echo $? >"$out/status.$run"
  set -e
done
(cd /tmp && find . -type f | LC_ALL=C sort) >"$out/tmp_files"
image_mode=$(stat -c %a "$IMAGE_PATH" 2>/dev/null || echo gone)
for d in /dev/mtd[0-9]*; do [ -f "$d" ] && cp "$d" "$out/$(basename "$d").bin"; done

fail=0
compare() {  # expected actual what
  [ -e "$1" ] || return 0
  cmp -s "$1" "$2" && return 0
  echo "--- $case: $3 differs (expected ${1##*/} | actual)"
  if [[ $3 == commands* ]]; then
    diff "$1" "$2" || true
  else
    diff <(od -c "$1") <(od -c "$2") | head -40 || true
  fi
  fail=1
}
for run in $(seq 1 "$RUNS"); do
  label=
  [ "$RUNS" = 1 ] || label=" of run $run"
  for what in stdout status commands; do
    compare "$(expected_file "$cases" "$case" "$run" "$what")" "$out/$what.$run" "$what$label"
  done
done
compare "$cases/$case.tmp_files" "$out/tmp_files" tmp_files
# The caller relies on the image being opened up to everyone once it is taken
# (MODE is what a kept image must have).
if [ "$image_mode" != gone ] && [ "$image_mode" != "$MODE" ]; then
  echo "--- $case: the image was left with mode $image_mode, not $MODE"
  fail=1
fi
# FLASH names the expected partition contents: regular, full, or erased
# (untouched: the check before erasing refused the image).
if [ -n "$FLASH" ]; then
  for n in 0 1 2 3 4; do
    if ! cmp "$fixtures/flash/$FLASH/mtd$n.bin" "$out/mtd$n.bin"; then
      echo "--- $case: /dev/mtd$n does not hold what the image says"
      fail=1
    fi
  done
fi
[ $fail = 0 ] && echo "$case: ok"
exit $fail
