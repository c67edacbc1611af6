#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# scripts/apt-wait.sh against another process holding apt's and dpkg's locks.
# apt-get runs on a private configuration (empty sources, its own lists, dpkg
# database and archive cache), so nothing of the machine's apt is touched and
# nothing is fetched; the locks are taken as apt and dpkg take them, with
# fcntl record locks.
#   apt_wait_test.sh SCRATCH_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scratch=$1
rm -rf "$scratch" && mkdir -p "$scratch"
d=$(cd "$scratch" && pwd)
mkdir -p "$d/lists/partial" "$d/cache/archives/partial" "$d/dpkg" "$d/sources.d"
: >"$d/sources.list"
: >"$d/dpkg/status"
conf=(-o "Dir::State::Lists=$d/lists" -o "Dir::Cache=$d/cache" -o "Dir::Etc::SourceList=$d/sources.list"
      -o "Dir::Etc::SourceParts=$d/sources.d" -o "Dir::State::status=$d/dpkg/status" -qq)
# shellcheck source=../../scripts/apt-wait.sh
. "$here/../../scripts/apt-wait.sh"

holder=
hold() { # FILE SECONDS: an fcntl write lock on FILE for SECONDS, in the background
  rm -f "$d/held"
  perl -MFcntl -e 'open(my $f, ">>", $ARGV[0]) or die "$ARGV[0]: $!";
    my $l = pack("ssx4qqix4", F_WRLCK, 0, 0, 0, 0); fcntl($f, F_SETLKW, $l) or die "lock: $!";
    open(my $r, ">", $ARGV[2]) or die; close $r; sleep $ARGV[1]' "$1" "$2" "$d/held" &
  holder=$!
  local i
  for i in $(seq 100); do [ -e "$d/held" ] && return 0; sleep 0.05; done
  echo "the lock on $1 was not taken" >&2
  exit 1
}
release() { kill "$holder" 2>/dev/null || true; wait "$holder" 2>/dev/null || true; }
trap release EXIT

# NAME|COMMAND|LOCK (under the scratch directory)|HELD s|BOUND s|LOOK (the look
# at /proc/locks: on, or off as when another apt takes the lock just after
# it)|OUTCOME (ok or fail)|WAITED at least s|AT MOST s|LINE on stderr
cases=$(cat <<'CASES'
update_lists|update|lists/lock|3|60|on|ok|2|30|held by process PID (perl) - waiting
install_frontend|install|dpkg/lock-frontend|3|60|on|ok|2|30|held by process PID (perl) - waiting
install_database|install|dpkg/lock|3|60|on|ok|2|30|the package lock is free after
install_archives_missed|install|cache/archives/lock|3|60|off|ok|2|30|Could not get lock
update_missed|update|lists/lock|3|60|off|ok|2|30|It is held by process PID (perl) - waiting
update_bound|update|lists/lock|30|3|on|fail|2|15|giving up
install_bound_missed|install|dpkg/lock-frontend|30|3|off|fail|2|15|Unable to acquire the dpkg frontend lock
simulate_takes_none|-s install|dpkg/lock-frontend|30|60|on|ok|0|10|
CASES
)

failed=0
while IFS='|' read -r name cmd lock held bound look outcome least most line; do
  hold "$d/$lock" "$held"
  bad=()
  # The lock is real: apt-get itself gives up at once while it is held.
  if [ "$cmd" != "-s install" ]; then
    ! LC_ALL=C apt-get "${conf[@]}" -o DPkg::Lock::Timeout=0 $cmd >/dev/null 2>&1 ||
      bad+=("apt-get $cmd ran while $lock was held")
  fi
  start=$(date +%s%N)
  rc=0
  (
    [ "$look" = on ] || apt_lock_holders() { :; }
    # shellcheck disable=SC2086
    IMGWRITE_APT_WAIT=$bound apt_get "${conf[@]}" $cmd
  ) >"$d/$name.out" 2>"$d/$name.err" || rc=$?
  took=$((($(date +%s%N) - start) / 1000000))
  release
  case $outcome in
    ok) [ "$rc" = 0 ] || bad+=("exit status $rc") ;;
    fail) [ "$rc" != 0 ] || bad+=("exit status 0 while the lock was held throughout") ;;
  esac
  [ "$took" -ge $((least * 1000)) ] && [ "$took" -le $((most * 1000)) ] ||
    bad+=("took $took ms, not between $least and $most s")
  want=${line//PID/$holder}
  if [ -n "$want" ]; then
    grep -qF -- "$want" "$d/$name.err" || bad+=("no \"$want\" on stderr")
  else
    [ ! -s "$d/$name.err" ] || bad+=("stderr: $(head -c 300 "$d/$name.err")")
  fi
  if [ ${#bad[@]} = 0 ]; then
    echo "apt_wait.$name: ok ($((took / 1000)) s)"
  else
    echo "apt_wait.$name: FAILED: ${bad[*]}; stderr: $(head -c 600 "$d/$name.err")"
    failed=$((failed + 1))
  fi
done <<<"$cases"
[ "$failed" = 0 ]
