#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# The manual pages render cleanly: no warning or error from mandoc's linter
# and none from groff with every warning enabled, and man renders each one.
#   man_lint.sh PAGE...
set -euo pipefail
failures=0
for page in "$@"; do
  out=$(mandoc -T lint -W warning "$page" 2>&1) || true
  [ -z "$out" ] || { echo "FAIL: mandoc -T lint $page:"; echo "$out"; failures=$((failures + 1)); }
  out=$(groff -ww -mandoc -z "$page" 2>&1) || true
  [ -z "$out" ] || { echo "FAIL: groff -ww $page:"; echo "$out"; failures=$((failures + 1)); }
  out=$(MANWIDTH=80 man -l "$page" 2>&1 >/dev/null) || { echo "FAIL: man -l $page failed"; failures=$((failures + 1)); }
  [ -z "$out" ] || { echo "FAIL: man -l $page:"; echo "$out"; failures=$((failures + 1)); }
  # Style notes are shown, not failed on: the one expected is the
  # cross-reference to the other page, which is found once both are installed.
  mandoc -T lint -W style "$page" 2>&1 | sed 's/^/note: /' || true
done
[ "$failures" = 0 ] || exit 1
echo "manual pages lint clean: $*"
