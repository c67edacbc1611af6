#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Root runs imgpack with OUT in a directory another user may write (a shared
# drop directory, not sticky). That user watches the directory and swaps every
# entry that appears in it, but OUT itself, for one of its own in one rename:
# a directory whose update.swu and bundle/ are links to root's files, or a
# link to root's file (race_attacker.py). Whatever imgpack writes must be made
# where that user cannot reach it, so that nothing but OUT ever appears there
# while imgpack works; staged on another file system, the copy that does
# appear may be swapped, but root's files are never written through the
# user's links and the update is built from the integrator's image. A stand-in
# swugenerator (on PATH) writes "FAKESWU" and the firmware.bin it read, and
# gives the attacker time to plant its own firmware first.
#   race_test.sh IMGPACK SAMPLES_DIR MAKE_CERT [EMULATOR]
set -euo pipefail
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
if [ "$(id -u)" != 0 ]; then
  echo "skipped: running as another user needs root"
  exit 77
fi
for tool in setpriv /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "skipped: no $tool"; exit 77; }
done
packer_test "$1" "${4:-}" imgpack-race
samples=$(realpath "$2")
make_cert=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
nobody=65534

# What the other user reaches lies under /tmp: the build tree may be in root's
# home, which nobody else may enter.
shared=$(mktemp -d /tmp/imgpack-race-XXXXXX)
other="" attacker_pid=""
cleanup() {
  if [ -n "$attacker_pid" ]; then kill "$attacker_pid" 2>/dev/null || true; fi
  rm -rf "$work" "$shared"
  if [ -n "$other" ]; then rm -rf "$other"; fi
}
trap cleanup EXIT
chmod 755 "$shared"
install -m 644 "$here/race_attacker.py" "$shared/attacker.py"
mkdir -m 700 "$shared/stage"
# A staging place on another file system than the drop directory, where one
# is at hand: the result is then copied into OUT's directory.
if [ -d /dev/shm ] && [ "$(stat -c %d /dev/shm)" != "$(stat -c %d "$shared")" ]; then
  other=$(mktemp -d /dev/shm/imgpack-race-XXXXXX)
fi

# The full sample with a 32 MiB rootfs: copying it across file systems takes
# long enough for the attacker, woken by inotify, to swap the copy's name.
IMGPACK=$imgpack "$samples/make-samples.sh" "$work/s" >/dev/null
"$imgpack" extract "$work/s/full.bin" "$work/x" >/dev/null
head -c 32M <(yes "a rootfs line of the race test") >"$work/x/rootfs.bin"
image=$work/big.bin
"$imgpack" create "$image" --from "$work/x/manifest" >/dev/null
bash "$make_cert" "$work" signer
mkdir "$work/bin"
cat >"$work/bin/swugenerator" <<'FAKE'
#!/bin/sh
# A stand-in for swugenerator: the update is a line "FAKESWU" and the
# firmware.bin it read from its artifact directory. imgpack hands it a fixed
# environment, so the test's knobs come from a file beside it; the
# environment it got is kept for the test to look at.
set -eu
. "${0%/*}/knobs"
env >"$RACE_SYNC/env"
while [ $# -gt 0 ]; do
  case $1 in
    -a) dir=$2; shift ;;
    -o) out=$2; shift ;;
  esac
  shift
done
printf '%s\n' "$dir" >"$RACE_SYNC/artifacts"
: >"$RACE_SYNC/started"
i=0
while [ $i -lt 30 ] && ! grep -qs '^planted' "$RACE_LOG"; do
  sleep 0.05
  i=$((i + 1))
done
{ echo FAKESWU; cat "$dir/firmware.bin"; } >"$out"
cp "$out" "$RACE_SYNC/produced"
FAKE
chmod 755 "$work/bin/swugenerator"
{ echo FAKESWU; cat "$image"; } >"$work/want.swu"

# Root's files the attacker's links lead to.
reset_victims() {
  rm -rf "$shared/victim" "$shared/victim-dir"
  printf "root's own file\n" >"$shared/victim"
  chmod 644 "$shared/victim"
  mkdir -m 755 "$shared/victim-dir"
  : >"$shared/victim-dir/keep"
}

# run_case WHAT COMMAND STAGE: COMMAND (swu, swu-real, create, extract) with
# the staging place STAGE (TMPDIR), OUT in a fresh drop directory, the
# attacker watching it.
n=0
run_case() {
  local what=$1 command=$2 stage=$3 out status=0 i
  local -a started=()
  n=$((n + 1))
  drop=$shared/drop-$n sync=$shared/sync-$n att=$shared/att-$n
  mkdir "$drop" "$sync" "$att"
  chmod 777 "$drop"
  chmod 755 "$sync"
  chown "$nobody:$nobody" "$att"
  reset_victims
  case $command in
    swu) out=$drop/update.swu started=("$sync/started") ;;
    swu-real) out=$drop/update.swu ;;
    create) out=$drop/image.bin ;;
    extract) out=$drop/parts ;;
  esac
  setpriv --reuid=$nobody --regid=$nobody --clear-groups /usr/bin/python3 -I "$shared/attacker.py" \
    "$drop" "${out##*/}" "$shared/victim" "$shared/victim-dir" "$att/log" "$att/ready" "$sync/stop" \
    "${started[@]}" >"$att/out" 2>&1 &
  attacker_pid=$!
  for ((i = 0; i < 200; i++)); do
    [ ! -e "$att/ready" ] || break
    kill -0 "$attacker_pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ ! -e "$att/ready" ]; then
    fail "$what: the attacker did not start: $(cat "$att/out")"
    kill "$attacker_pid" 2>/dev/null || true
    attacker_pid=
    return
  fi
  local -a args
  case $command in
    swu | swu-real) args=(swu "$image" "$out" --key "$work/signer.key" --cert "$work/signer.crt" --version 1.0.0) ;;
    create) args=(create "$out" --from "$work/x/manifest") ;;
    extract) args=(extract "$image" "$out") ;;
  esac
  local path=$work/bin:$PATH
  [ "$command" != swu-real ] || path=$PATH
  printf 'RACE_SYNC=%s\nRACE_LOG=%s\n' "$sync" "$att/log" >"$work/bin/knobs"
  # What the caller's environment holds that would steer the signing tool
  # must not reach it.
  TMPDIR=$stage PATH=$path PYTHONPATH=$shared/py LD_PRELOAD= OPENSSL_CONF=$shared/openssl.cnf \
    timeout 120 "$imgpack" "${args[@]}" >"$work/out" 2>"$work/err" || status=$?
  if [ "$command" = swu ] && [ -s "$sync/env" ]; then
    ! grep -q -e '^PYTHONPATH=' -e '^LD_PRELOAD=' -e '^OPENSSL_CONF=' "$sync/env" ||
      fail "$what: the caller's PYTHONPATH, LD_PRELOAD or OPENSSL_CONF reached swugenerator"
    grep -qx "TMPDIR=$stage/imgpack\.[A-Za-z0-9]*" "$sync/env" ||
      fail "$what: swugenerator's TMPDIR is not the staging directory: $(grep '^TMPDIR=' "$sync/env")"
  fi
  : >"$sync/stop"
  wait "$attacker_pid" || fail "$what: the attacker failed: $(cat "$att/out")"
  attacker_pid=
  touch "$att/log"

  # Never, whatever the attacker did: a root file written through a link.
  if [ ! -f "$shared/victim" ] || [ -L "$shared/victim" ] ||
    [ "$(cat "$shared/victim")" != "root's own file" ]; then
    fail "$what: root's file was written through the attacker's link"
  fi
  [ "$(ls -A "$shared/victim-dir")" = keep ] ||
    fail "$what: files were made in root's directory through the attacker's link: $(ls -A "$shared/victim-dir")"
  [ -z "$(ls -A "$stage")" ] || fail "$what: the staging directory was left: $(ls -A "$stage")"
  if [ "$command" = swu ]; then
    cmp -s "$sync/produced" "$work/want.swu" ||
      fail "$what: swugenerator was given other firmware than the integrator's image"
    case $(cat "$sync/artifacts") in
      "$stage"/imgpack.*) ;;
      *) fail "$what: swugenerator was given $(cat "$sync/artifacts"), outside the staging directory" ;;
    esac
  fi

  if [ "$stage" != "$shared/stage" ]; then
    # Another file system: the copy in OUT's directory is the attacker's to
    # swap, which it must have done for this case to mean anything.
    if grep -q '^swapped ' "$att/log"; then swapped=1; fi
    return
  fi
  # The same file system: nothing but OUT appears beside OUT, and OUT is
  # root's and the integrator's. The attacker saw OUT arrive, so it watched.
  [ "$status" = 0 ] || fail "$what: exit status $status: $(cat "$work/err")"
  grep -qx "seen ${out##*/}" "$att/log" || fail "$what: the attacker never saw OUT: $(tr "\n" " " <"$att/log")"
  ! grep -v -x "seen ${out##*/}" "$att/log" >/dev/null ||
    fail "$what: other entries appeared in OUT's directory: $(grep -v -x "seen ${out##*/}" "$att/log" | tr "\n" " ")"
  if [ -L "$out" ] || [ "$(stat -c %u "$out")" != 0 ]; then
    fail "$what: OUT is not root's: $(ls -ld "$out")"
    return
  fi
  case $command in
    swu) cmp -s "$out" "$work/want.swu" || fail "$what: OUT is not the update of the image" ;;
    swu-real)
      cpio -i --quiet --to-stdout firmware.bin <"$out" | cmp -s - "$image" ||
        fail "$what: the update does not carry the image"
      ;;
    create) cmp -s "$out" "$image" || fail "$what: OUT is not the image" ;;
    extract)
      [ -z "$(find "$out" ! -user 0)" ] || fail "$what: parts not root's: $(find "$out" ! -user 0)"
      # Rebuilt from a copy in root's own directory: in the drop directory,
      # which the other user may change, root's imgpack refuses every part.
      rm -rf "$work/copied"
      cp -r "$out" "$work/copied"
      if ! "$imgpack" create "$work/rebuilt.bin" --from "$work/copied/manifest" >/dev/null 2>"$work/err" ||
        ! cmp -s "$work/rebuilt.bin" "$image"; then
        fail "$what: the parts do not rebuild the image"
      fi
      ;;
  esac
}

for command in swu create extract; do
  run_case "$command, staged on OUT's file system" "$command" "$shared/stage"
  if [ -n "$other" ]; then
    # On a loaded machine the copy may be renamed into place before the
    # attacker is scheduled: a few tries, one of which it must win.
    swapped=0
    for try in 1 2 3; do
      run_case "$command, staged on another file system (try $try)" "$command" "$other"
      [ "$swapped" = 0 ] || break
    done
    [ "$swapped" = 1 ] || fail "$command, staged on another file system: the attacker never swapped the copy"
  fi
done
if command -v swugenerator >/dev/null; then
  run_case "swu with swugenerator itself" swu-real "$shared/stage"
fi
# OUT reached through a link the other user owns: refused, nothing followed.
mkdir -m 777 "$shared/links"
setpriv --reuid=$nobody --regid=$nobody --clear-groups ln -s "$shared/victim-dir" "$shared/links/to"
reset_victims
got=0
"$imgpack" create "$shared/links/to/image.bin" --from "$work/x/manifest" >"$work/out" 2>"$work/err" || got=$?
[ "$got" = 1 ] || fail "OUT through another user's link: exit status $got, expected 1"
grep -qF "$shared/links/to/image.bin is reached through a link another user owns" "$work/err" ||
  fail "OUT through another user's link: $(cat "$work/err")"
[ "$(ls -A "$shared/victim-dir")" = keep ] || fail "OUT through another user's link: written through it"

[ -n "$other" ] || echo "note: no second file system at /dev/shm: the copy across file systems is not raced"

[ "$failures" = 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "all imgpack race checks passed ($(for s in protected_symlinks protected_hardlinks protected_regular; do
  printf 'fs.%s=%s ' "$s" "$(cat "/proc/sys/fs/$s" 2>/dev/null || echo '?')"; done | sed 's/ $//'))"
