#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Checks a run's progress channel: every line is EVENT DONE TOTAL [DETAIL],
# TOTAL the same throughout, DONE never decreasing and never past it, "end"
# last and only there; and the events, each the first line of a run of lines
# with the same event and detail (the lines between events depend on time),
# are EXPECTED's, byte for byte.
#   check_progress.sh EXPECTED ACTUAL
set -euo pipefail
awk '
  !/^[a-z]+ [0-9]+ [0-9]+( .*)?$/ { print "not an event line: " $0; bad = 1; next }
  NR == 1 { total = $3 }
  $3 != total { print "TOTAL changed: " $0; bad = 1 }
  $2 < done || $2 > $3 { print "DONE fell or passed TOTAL: " $0; bad = 1 }
  ended { print "a line after end: " $0; bad = 1 }
  $1 == "end" { ended = 1 }
  { done = $2 }
  END {
    if (!ended) { print "no end line"; bad = 1 }
    exit bad
  }' "$2"
awk '{ key = $1; for (i = 4; i <= NF; i++) key = key " " $i }
     key != last { print } { last = key }' "$2" | diff "$1" - ||
  { echo "the events differ (expected | actual)"; exit 1; }
