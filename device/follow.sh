#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Follows a boot of the virtual device while it runs: one line per scenario as
# it ends, taken from the markers the guest's /init prints on the serial
# console, so that a long boot is never silent and a hang shows where it is.
#
# usage: device/follow.sh [--every SEC] CONSOLE PID
#
# Reads CONSOLE (the console log device/run.sh gives QEMU) from its start
# until process PID has ended and the log is read to its end, and prints on
# stdout:
#   "  NAME: ok (3.2 s)"               scenario NAME.sh exited 0, after 3.2 s
#   "  NAME: FAILED, exit 1 (3.2 s)"   it exited with another status
#   "  NAME: still running (40 s)"     after SEC seconds (default 20) without
#                                      a line, for the scenario running (once
#                                      it has run SEC/4), and again every SEC
#   "  device: still booting (20 s)"   the same before the first scenario
#   "  NAME: did not finish: the device stopped 12 s into it"
#   "  device: stopped before it finished", "... before it booted"
#   "  device: failed: REASON"         /init could not set the device up
# A scenario's seconds are the guest's clock from its start to its end. ok and
# FAILED are the scenario script's exit status, not whether the case passed:
# the runner's verdicts still come after the boot, as before.
#
# The usual way in is device/run.sh --follow FD: run.sh starts this on its
# console, watching its QEMU, sends the lines to descriptor FD and waits for
# this to end before it returns. A runner that leaves run.sh's output alone:
#   bash device/run.sh --follow 1 [options] SHARE
# one that keeps run.sh's output in a log but wants these lines on its own
# stdout (run_faults.sh, run_sweep.sh; in the background just the same, as
# for run_ota.sh's web page boot):
#   bash device/run.sh --follow 3 [options] SHARE 3>&1 >"$log" 2>&1 [&]
# Directly, for a QEMU started some other way: device/follow.sh CONSOLE PID,
# with PID the process whose end means the console is complete. It ends
# within a second after PID, never before: tail reads what is left and stops.
set -uo pipefail

every=20
while [ $# -gt 0 ]; do
  case $1 in
    --every) every=${2:-}; shift 2 || break ;;
    -h|--help) sed -n '/^# usage:/,/^set -uo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    --) shift; break ;;
    -*) echo "device/follow: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# = 2 ] && [[ $2 =~ ^[1-9][0-9]*$ ]] && [[ $every =~ ^[1-9][0-9]*$ ]] || {
  echo "usage: device/follow.sh [--every SEC] CONSOLE PID" >&2
  exit 2
}
console=$1 pid=$2

# Times in integers: the host's in microseconds, the guest's uptime (always
# two decimals in /proc/uptime) in hundredths.
now() { local t=${EPOCHREALTIME/[.,]/}; echo "$((10#$t))"; }
centi() { # UPTIME
  [[ $1 =~ ^([0-9]+)\.([0-9]{2})$ ]] && echo $((10#${BASH_REMATCH[1]} * 100 + 10#${BASH_REMATCH[2]}))
}
tenths() { printf '%d.%d' $(($1 / 100)) $(($1 % 100 / 10)); }

say() { printf '  %s\n' "$*"; last=$(now); }

token='' current='' since=0 started_at='' finished=0
begun=$(now)
last=$begun

# The first DEVICE-BOOT line carries this boot's token: /init prints it
# before any scenario runs, so later lines that lack it are not /init's.
on_line() {
  local w
  read -r -a w <<<"${1%$'\r'}"
  [ ${#w[@]} -ge 2 ] || return 0
  if [ -z "$token" ]; then
    [ "${w[0]}" = DEVICE-BOOT ] && token=${w[1]}
    return 0
  fi
  [ "${w[1]}" = "$token" ] || return 0
  case ${w[0]} in
    DEVICE-START)
      current=${w[2]%.sh} since=$(now) started_at=$(centi "${w[3]#uptime=}")
      ;;
    DEVICE-SCENARIO)
      local name=${w[2]%.sh} rc=${w[3]#rc=} up secs=''
      up=$(centi "${w[4]#uptime=}")
      [ -z "$up" ] || [ -z "$started_at" ] || [ "$current" != "$name" ] || secs=" ($(tenths $((up - started_at))) s)"
      if [ "$rc" = 0 ]; then say "$name: ok$secs"; else say "$name: FAILED, exit $rc$secs"; fi
      current='' started_at=''
      ;;
    DEVICE-DONE) finished=1 ;;
    DEVICE-FAIL) say "device: failed: ${w[*]:2}"; finished=1 ;;
  esac
}

# A scenario only just begun is left alone a little longer (a quarter of the
# interval): the line that says it ended is likely to come first.
heartbeat() {
  local t
  t=$(now)
  [ $((t - last)) -ge $((every * 1000000)) ] || return 0
  [ -z "$current" ] || [ $((t - since)) -ge $((every * 250000)) ] || return 0
  if [ -n "$current" ]; then
    say "$current: still running ($(((t - since) / 1000000)) s)"
  elif [ -z "$token" ]; then
    say "device: still booting ($(((t - begun) / 1000000)) s)"
  else
    say "device: still running ($(((t - begun) / 1000000)) s)"
  fi
}

# tail wakes every half second and ends once PID has ended and the log is
# read to its end; --follow=name also copes with a log that is only made, or
# emptied, after it started. A read waits at most a second, so the heartbeat
# is checked that often; a line cut by a timeout is joined to the rest of it.
partial=''
while :; do
  chunk=''
  if IFS= read -r -t 1 chunk; then
    on_line "$partial$chunk"
    partial=''
  elif [ $? -gt 128 ]; then
    partial+=$chunk
  else
    [ -z "$partial$chunk" ] || on_line "$partial$chunk"
    break
  fi
  heartbeat
done < <(tail -n +1 --follow=name --retry -s 0.5 --pid="$pid" "$console" 2>/dev/null)

if [ "$finished" = 0 ]; then
  t=$(now)
  if [ -n "$current" ]; then
    say "$current: did not finish: the device stopped $(((t - since) / 1000000)) s into it"
  elif [ -n "$token" ]; then
    say "device: stopped before it finished"
  else
    say "device: stopped before it booted"
  fi
fi
exit 0
