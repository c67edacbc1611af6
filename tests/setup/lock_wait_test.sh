#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# scripts/lock-wait.sh against another process holding the lock, taken with
# flock(1) as another setup takes it: free, held for less than the quiet time, held
# past it, and held past the bound.
#   lock_wait_test.sh SCRATCH_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scratch=$1
rm -rf "$scratch" && mkdir -p "$scratch"
d=$(cd "$scratch" && pwd)
# shellcheck source=../../scripts/lock-wait.sh
. "$here/../../scripts/lock-wait.sh"
lock_wait_name=test

holder="" timer=""
hold() { # the lock on $d/lock, taken as another setup takes it, until release
  rm -f "$d/held"
  # The process that takes the lock becomes the sleep: killing it lets go
  # of the lock and leaves nothing behind.
  (exec 8>"$d/lock" && flock -x 8 && touch "$d/held" && exec sleep 600) </dev/null >/dev/null 2>&1 &
  holder=$!
  local i
  for i in $(seq 600); do [ -e "$d/held" ] && return 0; sleep 0.05; done
  echo "the lock on $d/lock was not taken" >&2
  exit 1
}
release() {
  # The timer's sleep first, which would outlive it.
  [ -z "$timer" ] || { pkill -P "$timer" 2>/dev/null || true; kill "$timer" 2>/dev/null || true; wait "$timer" 2>/dev/null || true; }
  [ -z "$holder" ] || { kill "$holder" 2>/dev/null || true; wait "$holder" 2>/dev/null || true; }
  holder="" timer=""
}
trap release EXIT

# NAME|HELD s after the wait begins (- for a free lock)|QUIET s|EVERY s|BOUND
# s|OUTCOME|WAITED at least s|AT MOST s (a loaded machine is slow to wake
# a waiter)|LINES on stderr, in this order, ; between them (LOCK is the lock
# file)
cases=$(cat <<'CASES'
free|-|30|20|60|ok|0|15|
short|3|20|20|60|ok|3|19|
long|7|2|2|60|ok|7|20|waiting for the other (lock LOCK), 60 s at most;still waiting for the other, ;the wait for the other ended after 
bound|600|1|2|4|fail|4|12|waiting for the other;still waiting;still holds LOCK after 4 s
CASES
)

failed=0
while IFS='|' read -r name held quiet every bound outcome least most lines; do
  [ "$held" = - ] || hold "$held"
  bad=()
  # The lock is real: flock itself gives up at once while it is held.
  if [ "$held" != - ]; then
    ! flock -n "$d/lock" true || bad+=("flock -n took the lock while it was held")
  fi
  # The holder lets go HELD seconds after the wait begins.
  [ "$held" = - ] || { (sleep "$held"; kill "$holder") </dev/null >/dev/null 2>&1 & timer=$!; }
  start=$(date +%s%N)
  rc=0
  (
    exec 9>"$d/lock"
    lock_wait 9 "$d/lock" "the other" "$bound" "$quiet" "$every"
  ) 2>"$d/$name.err" || rc=$?
  took=$((($(date +%s%N) - start) / 1000000))
  release
  case $outcome in
    ok) [ "$rc" = 0 ] || bad+=("exit status $rc") ;;
    fail) [ "$rc" != 0 ] || bad+=("exit status 0 while the lock was held throughout") ;;
  esac
  [ "$took" -ge $((least * 1000)) ] && [ "$took" -le $((most * 1000)) ] ||
    bad+=("took $took ms, not between $least and $most s")
  if [ -n "$lines" ]; then
    # Each line in its place, the first on the first line of stderr.
    n=0
    IFS=';' read -ra want <<<"$lines"
    for w in "${want[@]}"; do
      w=${w//LOCK/$d/lock}
      at=$(grep -nF -- "$w" "$d/$name.err" | head -n 1 | cut -d: -f1 || true)
      if [ -z "$at" ]; then bad+=("no \"$w\" on stderr"); elif [ "$at" -le "$n" ]; then bad+=("\"$w\" out of order"); else n=$at; fi
    done
    head -n 1 "$d/$name.err" | grep -q "^test: waiting for" || bad+=("the first line is not the wait's")
    # The end says how long the wait took: about as long as the lock was held.
    ended=$(sed -n 's/.*ended after \([0-9]*\) s$/\1/p' "$d/$name.err")
    [ "$outcome" = fail ] || { [ -n "$ended" ] && [ "$ended" -ge $((held - 1)) ] && [ "$ended" -le "$most" ]; } ||
      bad+=("the end line says ${ended:-nothing} s for a lock held $held s")
  else
    [ ! -s "$d/$name.err" ] || bad+=("stderr: $(head -c 300 "$d/$name.err")")
  fi
  if [ ${#bad[@]} = 0 ]; then
    echo "lock_wait.$name: ok ($((took / 1000)) s)"
  else
    echo "lock_wait.$name: FAILED: ${bad[*]}; stderr: $(head -c 600 "$d/$name.err")"
    failed=$((failed + 1))
  fi
done <<<"$cases"
[ "$failed" = 0 ]
