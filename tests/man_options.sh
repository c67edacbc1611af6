#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# The options a program's --help lists are the options its manual page
# describes, no more and no fewer.
#   man_options.sh PROGRAM PAGE
set -euo pipefail
[ $# = 2 ] || { echo "usage: man_options.sh PROGRAM PAGE" >&2; exit 2; }
from_help=$("$1" --help | grep -o -- '--[a-z][a-z-]*' | LC_ALL=C sort -u)
from_page=$(grep -o 'Fl \\-[a-z][a-z-]*' "$2" | sed 's/^Fl \\-/--/' | LC_ALL=C sort -u)
if [ "$from_help" != "$from_page" ]; then
  echo "--help and ${2##*/} disagree (< --help, > the page):"
  diff <(echo "$from_help") <(echo "$from_page") || true
  exit 1
fi
echo "$(echo "$from_help" | wc -l) options in --help and in ${2##*/}: $(echo $from_help)"
