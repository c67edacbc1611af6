#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# clang-tidy, with the checks .clang-tidy names, over every file of src/ and
# tools/ (their tests left out) at once, from BUILD's compile_commands.json;
# fails on any finding, each file's in BUILD/tidy/.
#   tidy.sh BUILD
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
[ -f "$build/compile_commands.json" ] ||
  { echo "tidy: $build/compile_commands.json is missing (CMAKE_EXPORT_COMPILE_COMMANDS)" >&2; exit 1; }
out=$build/tidy
rm -rf "$out"
mkdir -p "$out"
mapfile -t files < <(find src tools -name '*.cc' -not -path '*/tests/*' | LC_ALL=C sort)
# A file takes half a minute on an idle machine, the slowest; beside the
# test command's builds and fuzzing, several minutes.
limit=900
one() { # FILE: its findings into a log of its own; passed or failed after
  local log=$out/${1//\//_}.log status=0
  timeout "$limit" clang-tidy -p "$build" --quiet "$1" >"$log" 2>&1 || status=$?
  [ "$status" != 124 ] || echo "tidy: $1: no answer in $limit s" >>"$log"
  if [ "$status" = 0 ]; then
    echo "$1" >>"$out/passed"
  else
    echo "$1" >>"$out/failed"
  fi
}
export -f one
export build out limit
printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -I{} bash -c 'one "$1"' _ {} &
pid=$!
# A line every 15 s while the files go; each file bounded by its timeout.
while kill -0 "$pid" 2>/dev/null; do
  for _ in 1 2 3; do
    sleep 5
    kill -0 "$pid" 2>/dev/null || break 2
  done
  echo "tidy: $(cat "$out/passed" "$out/failed" 2>/dev/null | wc -l) of ${#files[@]} files"
done
wait "$pid" || true
if [ -s "$out/failed" ]; then
  while read -r f; do cat "$out/${f//\//_}.log"; done <"$out/failed"
  echo "tidy: findings in $(wc -l <"$out/failed") of ${#files[@]} files" >&2
  exit 1
fi
[ "$(wc -l <"$out/passed")" = "${#files[@]}" ] || { echo "tidy: not every file was checked" >&2; exit 1; }
echo "tidy: ${#files[@]} files of src/ and tools/, no finding"
