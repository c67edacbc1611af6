#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Every repository path and every function that ARCHITECTURE.md names in
# backticks must exist: a `dir/file.ext` (or `dir/`) relative to the top of the
# tree, and a `name()` defined or called somewhere in src/, tools/ or tests/.
# Absolute paths (`/tmp/...`, `/dev/...`) are the device's, not the tree's.
#   check-architecture.sh [DOC]
set -euo pipefail
cd "$(dirname "$0")/.."
doc=${1:-ARCHITECTURE.md}
[ -f "$doc" ] || { echo "check-architecture: $doc is missing" >&2; exit 1; }

missing=0 paths=0 functions=0
while IFS= read -r name; do
  case $name in
    *' '*) ;;
    *'()')
      functions=$((functions + 1))
      fn=${name%'()'}
      grep -rqE "(^|[^A-Za-z0-9_])${fn}\(" src tools tests ||
        { echo "check-architecture: $doc names $name, found nowhere in src/, tools/ or tests/" >&2; missing=$((missing + 1)); }
      ;;
    /*) ;;
    */*)
      paths=$((paths + 1))
      [ -e "${name%/}" ] ||
        { echo "check-architecture: $doc names $name, which does not exist" >&2; missing=$((missing + 1)); }
      ;;
  esac
done < <(grep -o '`[^`]*`' "$doc" | tr -d '`' | sort -u)

[ "$missing" = 0 ] || exit 1
echo "check-architecture: $paths paths and $functions functions named in $doc exist"
