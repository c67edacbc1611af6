# shellcheck shell=bash
# SPDX-License-Identifier: Apache-2.0
# Reads an end-to-end case file; sourced by run_case.sh and by the device
# suite, so that both read a case alike.
#
# A case file holds KEY=VALUE lines in shell syntax, blank lines and #
# comments. A key the harness does not know is an error: a misspelt setting
# would otherwise leave its default in place and the case would test
# something else than it says.
#
#   IMAGE       fixture copied to IMAGE_PATH before each run, or none
#               (default regular.bin)
#   IMAGE_PATH  where the caller stages the image (default /tmp/firmware.bin)
#   PROC_MTD    partition list, tests/e2e/proc_mtd.NAME (default standard)
#   ARGS        default (IMAGE_PATH), none, or shell words
#   PRE         shell commands run once, before the first run
#   FLASH       expected partition contents after the last run: a fixture
#               set under flash/ (regular, full, moved, erased), or empty
#               for no comparison
#   MODE        mode a kept image must have after the last run (default 644)
#   RUNS        how many times the burner runs, one after the other on the
#               same flash and /tmp (default 1)
#   UMASK       the caller's umask when it starts the burner (default 022)
#   WRAP        a command the burner runs under, e.g. a tracer (default none)
#   CHECK       shell commands run after the last run; a non-zero status
#               fails the case (run_case.sh: $out holds the run's files)
#   SECOND      non-empty: a second burner starts while the first waits in
#               its first erase, and must refuse (run_case.sh only)

case_keys=(IMAGE IMAGE_PATH PROC_MTD ARGS PRE FLASH MODE RUNS UMASK WRAP CHECK SECOND)

# load_case FILE: sets the case's variables, defaults first; returns non-zero
# after a message on stderr when the file sets anything else.
load_case() {
  local file=$1 line='' n=0 before='' extra=''
  # shellcheck disable=SC2034 # the callers read them
  IMAGE=regular.bin IMAGE_PATH=/tmp/firmware.bin PROC_MTD=standard ARGS=default PRE='' FLASH=''
  MODE=644 RUNS=1 UMASK=022 WRAP='' CHECK='' SECOND=
  [ -r "$file" ] || { echo "$file: no such case" >&2; return 1; }
  while IFS= read -r line || [ -n "$line" ]; do
    n=$((n + 1))
    [[ $line =~ ^[[:space:]]*(#.*)?$ ]] && continue
    if ! [[ $line =~ ^([A-Z_]+)= ]] || [[ " ${case_keys[*]} " != *" ${BASH_REMATCH[1]} "* ]]; then
      echo "$file:$n: not a setting the harness knows (${case_keys[*]}): $line" >&2
      return 1
    fi
  done <"$file"
  # The lines look right; what sourcing them sets must be right too (a line
  # may hold more than one assignment).
  before=$(compgen -v | LC_ALL=C sort)
  # shellcheck disable=SC1090
  . "$file"
  extra=$(LC_ALL=C comm -13 <(echo "$before") <(compgen -v | LC_ALL=C sort) | tr '\n' ' ')
  if [ -n "$extra" ]; then
    echo "$file: sets variables the harness does not know: $extra" >&2
    return 1
  fi
  if ! [[ $RUNS =~ ^[1-9][0-9]*$ ]]; then
    echo "$file: RUNS must be a positive count, not '$RUNS'" >&2
    return 1
  fi
  if ! [[ $MODE =~ ^[0-7]{3,4}$ ]]; then
    echo "$file: MODE must be an octal mode, not '$MODE'" >&2
    return 1
  fi
}

# expected_file CASES CASE RUN WHAT: the expectation for WHAT (stdout,
# stderr, status, commands) of run RUN: CASE.RUN.WHAT when the case has one, else
# CASE.WHAT, which holds for every run without its own file.
expected_file() {
  if [ -e "$1/$2.$3.$4" ]; then echo "$1/$2.$3.$4"; else echo "$1/$2.$4"; fi
}

# check_run_files CASES CASE: fails when a per-run expectation names a run the
# case does not make (RUNS must be loaded), or when one is a typo of a kind.
check_run_files() {
  local f rest r what bad=0
  for f in "$1/$2".*.*; do
    [ -e "$f" ] || continue
    rest=${f#"$1/$2".}
    r=${rest%%.*} what=${rest#*.}
    [[ $r =~ ^[0-9]+$ ]] || continue
    if [ "$r" -lt 1 ] || [ "$r" -gt "$RUNS" ]; then
      echo "$f: the case makes $RUNS run(s), no run $r" >&2
      bad=1
    fi
    case $what in
      stdout | stderr | status | commands) ;;
      *) echo "$f: a run has stdout, stderr, status and commands, not $what" >&2; bad=1 ;;
    esac
  done
  return $bad
}
