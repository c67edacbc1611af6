#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Every relative link in the project's Markdown pages leads to a file or
# directory of the tree: the README is an overview that sends the reader to
# the other pages, and a page moved or renamed must not leave it pointing
# nowhere. Web addresses and links within a page are not followed.
#   check-links.sh [PAGE...]   (default: every *.md outside build trees)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# = 0 ]; then
  mapfile -t pages < <(git ls-files '*.md' 2>/dev/null || find . -name '*.md' -not -path './build*')
  set -- "${pages[@]}"
fi

missing=0 links=0
for page in "$@"; do
  [ -f "$page" ] || { echo "check-links: $page is missing" >&2; missing=$((missing + 1)); continue; }
  dir=$(dirname "$page")
  while IFS= read -r target; do
    case $target in http://* | https://* | mailto:* | '#'*) continue ;; esac
    links=$((links + 1))
    [ -e "$dir/${target%%#*}" ] ||
      { echo "check-links: $page links to $target, which does not exist" >&2; missing=$((missing + 1)); }
  done < <(grep -o '\](\([^)]*\))' "$page" | sed 's/^](//; s/)$//')
done

[ "$missing" = 0 ] || exit 1
echo "check-links: $links links in $# pages lead to files of the tree"
