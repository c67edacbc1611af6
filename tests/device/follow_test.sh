#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# device/follow.sh against console logs written as a guest writes them: in
# pieces, lines cut mid-way, a scenario that hangs, a boot that fails. Each
# case's writer is the process the follower watches, so the follower must end
# on its own once the writer has; every wait is bounded.
#   follow_test.sh OUT_DIR
set -euo pipefail
[ $# = 1 ] || { echo "usage: follow_test.sh OUT_DIR" >&2; exit 2; }
here=$(dirname "$(realpath "$0")")
follow=$(realpath "$here/../../device/follow.sh")
out=$(realpath -m "$1")
rm -rf "$out" && mkdir -p "$out"

# A case: the writer's steps, one a line: "put TEXT" appends TEXT (printf %b
# escapes: \r\n ends a line as the serial console does), "sleep S",
# "await REGEX" waits (at most 10 s) until the follower has printed a line
# matching REGEX and notes in seen whether it came while the writer ran.
# Then the lines the follower must print, in order and nothing else: each an
# extended regular expression for the whole line without its indent, or
# +REGEX for one or more such lines.
run_case() { # NAME STEPS EXPECTED
  local name=$1 steps=$2 expected=$3 d=$out/$1 w f r=0 started ended
  mkdir -p "$d"
  : >"$d/seen"
  (
    while read -r op arg; do
      case $op in
        put) printf %b "$arg" >>"$d/console.log" ;;
        sleep) sleep "$arg" ;;
        await)
          for _ in $(seq 100); do grep -Eqx -- "  $arg" "$d/lines" 2>/dev/null && break; sleep 0.1; done
          if grep -Eqx -- "  $arg" "$d/lines"; then echo "live: $arg"; else echo "late: $arg"; fi >>"$d/seen"
          ;;
      esac
    done <<<"$steps"
  ) &
  w=$!
  started=$SECONDS
  timeout 30 bash "$follow" --every 2 "$d/console.log" "$w" >"$d/lines" 2>"$d/err" &
  f=$!
  wait "$w"
  ended=$SECONDS
  wait "$f" || r=$?
  local bad=()
  [ "$r" = 0 ] || bad+=("follow.sh exited $r")
  [ ! -s "$d/err" ] || bad+=("stderr: $(head -c 200 "$d/err")")
  # tail notices the writer's end within half a second.
  [ $((SECONDS - ended)) -le 3 ] || bad+=("still following $((SECONDS - ended)) s after the writer ended")
  if grep -q '^late' "$d/seen"; then bad+=("not printed while the device ran: $(grep '^late' "$d/seen" | tr '\n' ' ')"); fi
  grep -v -e '^#' -e '^$' <<<"$expected" >"$d/expected"
  perl -e 'my ($e, $l) = map { local $/; open my $f, "<", $_ or die; <$f> } @ARGV;
    my $re = join "", map { s/^\+// ? "(?:  $_\n)+" : "  $_\n" } split /\n/, $e;
    exit($l =~ /\A$re\z/ ? 0 : 1)' "$d/expected" "$d/lines" ||
    bad+=("lines: $(tr '\n' '|' <"$d/lines")")
  if [ ${#bad[@]} = 0 ]; then
    echo "follow.$name: ok ($((ended - started)) s)"
  else
    echo "follow.$name: FAILED: $(printf '%s; ' "${bad[@]}")"
    failed=$((failed + 1))
  fi
}
failed=0

# Two scenarios; the first one's end comes in two pieces more than the
# follower's read timeout apart, and must be printed before the second one
# starts. A line with another token (a scenario writing to the console) is
# not /init's.
run_case two_scenarios '
put Booting Linux\r\nDEVICE-BOOT 0123abcd uptime=1.02\r\n
put DEVICE-START 0123abcd a.sh uptime=2.00\r\nDEVICE-SCEN
sleep 1.5
put ARIO 0123abcd a.sh rc=0 uptime=5.25\r\n
await a: ok \(3\.2 s\)
put DEVICE-START 0123abcd b.sh uptime=6.00\r\n
put DEVICE-SCENARIO ffffffff b.sh rc=0 uptime=6.50\r\nDEVICE-DONE ffffffff rc=0 uptime=6.60\r\n
put DEVICE-SCENARIO 0123abcd b.sh rc=2 uptime=7.59\r\n
await b: FAILED, exit 2 \(1\.5 s\)
put DEVICE-DONE 0123abcd rc=1 uptime=8.00\r\n
' '
a: ok \(3\.2 s\)
b: FAILED, exit 2 \(1\.5 s\)
'

# A scenario that never ends: a line every 2 s while it hangs, and where it
# was when the device stopped.
run_case hang '
put DEVICE-BOOT 0123abcd uptime=1.02\r\nDEVICE-START 0123abcd stuck.sh uptime=2.00\r\n
await stuck: still running \([0-9]+ s\)
sleep 2.5
' '
+stuck: still running \([0-9]+ s\)
stuck: did not finish: the device stopped [0-9]+ s into it
'

# Nothing from /init at all, then /init failing: both said before the end.
run_case no_boot '
put [    0.000000] Booting Linux\r\n
sleep 1
' '
device: stopped before it booted
'
run_case init_failed '
put DEVICE-BOOT 0123abcd uptime=1.02\r\nDEVICE-FAIL 0123abcd insmod nandsim\r\n
await device: failed: insmod nandsim
' '
device: failed: insmod nandsim
'
# Between scenarios, the device stopping says so too.
run_case stopped_between '
put DEVICE-BOOT 0123abcd uptime=1.02\r\nDEVICE-START 0123abcd a.sh uptime=2.00\r\n
put DEVICE-SCENARIO 0123abcd a.sh rc=0 uptime=2.40\r\n
await a: ok \(0\.4 s\)
' '
a: ok \(0\.4 s\)
device: stopped before it finished
'
[ "$failed" = 0 ]
