#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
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
# CASE.stderr (and CASE.R.stderr) too. OUT_DIR gets stdout.R, stderr.R,
# status.R and commands.R for run R, tmp_files and mtdN.bin.
#
# Another user of the device: PRE may act as one (as_user), or leave a hook
# that acts as one when the burner runs a command (hook APPLET.DEVICE[.after]
# or hook flash_erase; see fake_busybox.sh). A root-only file outside /tmp,
# /dev/victim, shows whether the burner was made to write anywhere else; it
# must be as it was after every case.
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
# The burn lock lives in /run: each case has its own, as a device has one.
mount -t tmpfs -o mode=0755 tmpfs /run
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

attacker=65534
as_user() { setpriv --reuid=$attacker --regid=$attacker --clear-groups sh -c "$1"; }
hook() {
  mkdir -p /dev/.hooks
  printf '%s\n' "$2" >"/dev/.hooks/$1.sh"
  printf '#!/bin/sh\nexec setpriv --reuid=%s --regid=%s --clear-groups sh /dev/.hooks/%s.sh\n' \
    "$attacker" "$attacker" "$1" >"/dev/.hooks/$1"
  chmod 755 "/dev/.hooks/$1"
}
# The image is root's alone now, so only root can change it: root_hook stands
# for whoever may (the caller staging anew, a rogue root process), to show
# that what the burn writes is still what it checked.
root_hook() {
  mkdir -p /dev/.hooks
  printf '#!/bin/sh\n%s\n' "$2" >"/dev/.hooks/$1"
  chmod 755 "/dev/.hooks/$1"
}
printf 'root only\n' >/dev/victim && chmod 600 /dev/victim
# What another user runs must be reachable by them wherever the build tree
# is (a checkout in root's home is not): copied to the case's own /dev.
if [ -n "${FORGE:-}" ]; then
  mkdir -p /dev/.tools
  cp "$(reroot "$FORGE")" /dev/.tools/forge
  chmod 755 /dev/.tools /dev/.tools/forge
  FORGE=/dev/.tools/forge
fi
eval "${PRE:-}"
case "$ARGS" in
  default) args=("$IMAGE_PATH") ;;
  none) args=() ;;
  *) eval "args=($ARGS)" ;;
esac

# WRAP runs the burner under another command (a tracer that holds it at a
# chosen system call, so that another user can act at that moment). The leak
# check of a sanitizer build cannot run under a tracer.
[ -n "$WRAP" ] && export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
# The program's own /proc/PID appeared after the links were made.
run_imgwrite() {
  # shellcheck disable=SC2086
  (umask "$UMASK"; sh -c 'ln -sf "real/$$" "/proc/$$"; exec "$@"' sh $WRAP "$imgwrite" "${args[@]}")
}
# Everything a run could leave or change: /tmp and the partitions, with
# contents, modes and times.
device_state() {
  find /tmp /dev -path /dev/.usrbin -prune -o -path "$hold*" -prune -o \
    -printf '%p %y %m %s %T@ %C@\n' | LC_ALL=C sort
  find /tmp /dev -path /dev/.usrbin -prune -o -type f -exec md5sum {} + | LC_ALL=C sort -k2
}
# SECOND: another burner starts while the first waits inside its first erase;
# it must refuse and leave everything as it was.
run_with_second() {  # RUN
  export IMGWRITE_ERASE_HOLD=$hold
  run_imgwrite >"$out/stdout.$1" 2>"$out/stderr.$1" &
  local first=$! tries=0
  while [ ! -d "$hold.held" ] && [ $tries -lt 600 ]; do sleep 0.05; tries=$((tries + 1)); done
  device_state >"$out/state.before"
  run_imgwrite >"$out/second.stdout" 2>"$out/second.stderr"
  echo $? >"$out/second.status"
  device_state >"$out/state.after"
  if kill -0 $first 2>/dev/null; then echo running; else echo ended; fi >"$out/first.during"
  : >"$hold"
  wait $first
  echo $? >"$out/status.$1"
  unset IMGWRITE_ERASE_HOLD
  rm -rf "$hold" "$hold.held"
}
hold=/dev/.erase-hold
for run in $(seq 1 "$RUNS"); do
  if [ "$IMAGE" != none ]; then cp "$fixtures/$IMAGE" "$IMAGE_PATH"; fi
  export IMGWRITE_TOOL_LOG="$out/commands.$run"
  : >"$IMGWRITE_TOOL_LOG"
  set +e
  if [ -n "$SECOND" ]; then
    run_with_second "$run"
  else
    run_imgwrite >"$out/stdout.$run" 2>"$out/stderr.$run"
    echo $? >"$out/status.$run"
  fi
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
  for what in stdout stderr status commands; do
    compare "$(expected_file "$cases" "$case" "$run" "$what")" "$out/$what.$run" "$what$label"
  done
done
compare "$cases/$case.tmp_files" "$out/tmp_files" tmp_files
if [ "$(cat /dev/victim)" != "root only" ]; then
  echo "--- $case: a file outside /tmp was written"
  fail=1
fi
# CHECK: the case's own shell test, run after the last run.
if [ -n "$CHECK" ] && ! (eval "$CHECK"); then
  echo "--- $case: its own check failed"
  fail=1
fi
if [ -n "$SECOND" ]; then
  printf '255\n' | cmp -s - "$out/second.status" || { echo "--- $case: the second burner exited $(cat "$out/second.status"), not 255"; fail=1; }
  [ ! -s "$out/second.stdout" ] || { echo "--- $case: the second burner printed on stdout"; fail=1; }
  cmp -s "$cases/$case.second_stderr" "$out/second.stderr" ||
    { echo "--- $case: the second burner's stderr differs"; diff "$cases/$case.second_stderr" "$out/second.stderr"; fail=1; }
  cmp -s "$out/state.before" "$out/state.after" ||
    { echo "--- $case: the second burner changed /tmp or /dev"; diff "$out/state.before" "$out/state.after" | head -20; fail=1; }
  [ "$(cat "$out/first.during")" = running ] || { echo "--- $case: the first burner was not held in its erase"; fail=1; }
fi
# A kept image is never made writable by anyone it was not writable by: MODE
# is what it must have.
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
# What the kernel protected on its own while the case ran: the defences are
# the burner's whatever these say.
sysctls=$(for s in protected_symlinks protected_hardlinks protected_regular protected_fifos; do
  printf ' fs.%s=%s' "$s" "$(cat "/proc/sys/fs/$s" 2>/dev/null || echo '?')"; done)
[ $fail = 0 ] && echo "$case: ok (${sysctls# })"
exit $fail
