# SPDX-License-Identifier: Apache-2.0
# Sourced by device/setup.sh. Runs of several steps and clones set up the
# device at once, and the one that holds the lock is mostly checking, in a
# second or two, that the cache is current: a wait that short is no news. A
# longer one is said when it begins, every EVERY seconds while it lasts and
# when it ends, with how long it took.
#
#   lock_wait FD FILE WHAT BOUND [QUIET [EVERY]]
#     an exclusive flock on FD, which is open on FILE; WHAT names the holder
#     in the lines. Silent for the first QUIET seconds (default 10), then a
#     line every EVERY seconds (default 20); fails after BOUND seconds.
#     Lines go to stderr, led by $lock_wait_name (default "lock-wait").

lock_wait() {
  local fd=$1 file=$2 what=$3 bound=$4 quiet=${5:-10} every=${6:-20}
  local name=${lock_wait_name:-lock-wait} start now left
  flock -n "$fd" && return 0
  start=$(date +%s%N)
  flock -w "$quiet" "$fd" && return 0
  echo "$name: waiting for $what (lock $file), $bound s at most" >&2
  while :; do
    now=$(date +%s%N)
    left=$((bound - (now - start) / 1000000000))
    if [ "$left" -le 0 ]; then
      echo "$name: $what still holds $file after $bound s; giving up" >&2
      return 1
    fi
    [ "$left" -le "$every" ] || left=$every
    if flock -w "$left" "$fd"; then
      now=$(date +%s%N)
      echo "$name: the wait for $what ended after $(( (now - start + 500000000) / 1000000000 )) s" >&2
      return 0
    fi
    now=$(date +%s%N)
    echo "$name: still waiting for $what, $(( (now - start + 500000000) / 1000000000 )) s so far" >&2
  done
}
