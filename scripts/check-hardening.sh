#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Checks through readelf that a built program has every hardening the tree's
# CMake gives it, and fails naming each one missing:
# - position-independent (static ones too, with --no-pie only a static one
#   where the C library has no start-up code for that);
# - RELRO, and every relocation bound at start (a static executable at a
#   fixed address has nothing bound late);
# - every compile unit of src/ and tools/ built with -fstack-protector-strong
#   and -fstack-clash-protection (its DW_AT_producer);
# - fortified calls (__*_chk) in it.
# The last two need debug information: BINARY's own, or, for a stripped one,
# DEBUG, the file of its -dbgsym package (checked to be of this BINARY).
#   check-hardening.sh [--no-pie] BINARY [DEBUG]
set -euo pipefail
no_pie=false
[ "${1:-}" = --no-pie ] && { no_pie=true; shift; }
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: check-hardening.sh [--no-pie] BINARY [DEBUG]" >&2; exit 2; }
binary=$1 debug=${2:-$1}
for f in "$binary" "$debug"; do
  [ -f "$f" ] || { echo "check-hardening: $f is missing" >&2; exit 1; }
done

missing=()
header=$(readelf -hW "$binary")
segments=$(readelf -lW "$binary")
dynamic=$(readelf -dW "$binary")
static=true
grep -q 'Requesting program interpreter' <<<"$segments" && static=false
type=$(sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p' <<<"$header")

case $type in
  DYN) pie=yes ;;
  EXEC)
    pie=no
    if $static && $no_pie; then
      pie="no (static, at a fixed address: allowed)"
    else
      missing+=("PIE (an $type executable)")
    fi
    ;;
  *) missing+=("PIE (ELF type ${type:-unknown})") ;;
esac

grep -q 'GNU_RELRO' <<<"$segments" || missing+=("RELRO (no GNU_RELRO segment)")
if grep -q '(DYNAMIC)\|(FLAGS' <<<"$dynamic" || [ "$type" = DYN ]; then
  grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || missing+=("BIND_NOW (-z now)")
fi

build_id() { readelf -nW "$1" 2>/dev/null | sed -n 's/.*Build ID: *//p'; }
if [ "$debug" != "$binary" ] && [ "$(build_id "$debug")" != "$(build_id "$binary")" ]; then
  echo "check-hardening: $debug is not the debug information of $binary (build IDs differ)" >&2
  exit 1
fi

# Each compile unit of ours, and what its producer line lacks.
info=$(readelf --debug-dump=info "$debug" 2>/dev/null)
units=$(awk '
  /DW_TAG_compile_unit/ { cu = 1; producer = ""; next }
  cu && /DW_AT_producer/ { producer = $0; next }
  cu && /DW_AT_name/ {
    cu = 0; name = $NF
    if (name !~ /(^|\/)(src|tools)\/.*\.cc$/ || name ~ /\/tests\//) next
    lacks = ""
    if (producer !~ / -fstack-protector-strong/) lacks = lacks " -fstack-protector-strong"
    if (producer !~ / -fstack-clash-protection/) lacks = lacks " -fstack-clash-protection"
    print name ":" lacks
  }' <<<"$info")
count=$(grep -c . <<<"$units" || true)
if [ "$count" = 0 ]; then
  missing+=("debug information of src/ or tools/ in $debug")
else
  while IFS= read -r u; do
    [ -z "${u#*:}" ] || missing+=("${u#*:} in ${u%%:*}")
  done <<<"$units"
fi
fortified=$(grep -oE '__[a-z0-9]+_chk\b' <<<"$info" | grep -vE '^__(stack|chk)' | sort -u | tr '\n' ' ' || true)
[ -n "$fortified" ] || missing+=("_FORTIFY_SOURCE (no __*_chk call)")

if [ ${#missing[@]} -gt 0 ]; then
  for m in "${missing[@]}"; do echo "check-hardening: $binary lacks $m" >&2; done
  exit 1
fi
$static && kind=static || kind=dynamic
echo "check-hardening: $binary ($kind): PIE $pie, RELRO, bound at start, $count units with" \
  "-fstack-protector-strong -fstack-clash-protection, fortified: $fortified"
