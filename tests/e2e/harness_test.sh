#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# The end-to-end harness itself: a case is run as often as it says, each run
# is held to its own expectations, and a case that says something the harness
# does not understand fails instead of quietly running with the defaults.
#   harness_test.sh IMGWRITE FIXTURES CASES_DIR WORK_DIR
set -euo pipefail
imgwrite=$1 fixtures=$2 cases=$3 work=$(realpath -m "$4")
here=$(dirname "$(realpath "$0")")
if [ "$(id -u)" != 0 ] || ! unshare -m true 2>/dev/null; then
  echo "needs root and mount namespaces; skipped"
  exit 77
fi
rm -rf "$work" && mkdir -p "$work"

failed=0
# expect OK|FAIL NAME PATTERN SETUP: builds a case from the regular one, lets
# SETUP change it (in the case directory), runs it and checks the verdict and
# that PATTERN is in the harness's output.
expect() {
  local want=$1 name=$2 pattern=$3 setup=$4 dir=$work/$2 rc=0
  mkdir -p "$dir/cases"
  for f in "$cases"/regular.*; do cp "$f" "$dir/cases/${f##*/}"; done
  (cd "$dir/cases" && eval "$setup")
  "$here/run_case.sh" "$imgwrite" "$fixtures" "$dir/cases" regular "$dir/out" >"$dir/log" 2>&1 || rc=$?
  local got=OK
  [ $rc = 0 ] || got=FAIL
  if [ "$got" != "$want" ] || ! grep -q -e "$pattern" "$dir/log"; then
    echo "harness.$name: expected $want with '$pattern', got $got (status $rc):"
    sed 's/^/  /' "$dir/log" | head -20
    failed=1
  else
    echo "harness.$name: ok"
  fi
}

expect OK runs_twice 'regular: ok' \
  'echo RUNS=2 >>regular.case'
expect OK run_has_own_stdout 'regular: ok' \
  'echo RUNS=2 >>regular.case; cp regular.stdout regular.1.stdout'
expect FAIL first_run_differs 'stdout of run 1 differs' \
  'echo RUNS=2 >>regular.case; echo other >regular.1.stdout'
expect FAIL last_run_differs 'status of run 3 differs' \
  'echo RUNS=3 >>regular.case; echo 255 >regular.3.status'
expect FAIL commands_of_a_run 'commands of run 2 differs' \
  'echo RUNS=2 >>regular.case; : >regular.2.commands'
expect FAIL run_beyond_runs 'no run 3' \
  'echo RUNS=2 >>regular.case; cp regular.status regular.3.status'
expect FAIL unknown_key 'not a setting the harness knows' \
  'echo RUN=2 >>regular.case'
expect FAIL lowercase_key 'not a setting the harness knows' \
  'echo "imgwrite=/bin/true" >>regular.case'
expect FAIL second_assignment 'sets variables the harness does not know: FLASHES' \
  'echo "MODE=777; FLASHES=full" >>regular.case'
expect FAIL bad_runs 'RUNS must be a positive count' \
  'echo RUNS=0 >>regular.case'

# Both runs of a two-run case really ran, each with its own files.
out=$work/runs_twice/out
for f in stdout.1 stdout.2 status.1 status.2 commands.1 commands.2; do
  [ -s "$out/$f" ] || { echo "harness.runs_twice: no $f"; failed=1; }
done
exit $failed
