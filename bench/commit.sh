# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# Sourced by the benchmark scripts: what a figure measured is the commit the
# burner's sources were built from, so every report names it.

# bench_commit TREE: "commit abc1234", with a note when the burner's sources
# there differ from it, or "TREE is not a git checkout" (a git archive, for
# instance, whose commit the caller must say).
bench_commit() {
  local top id dirty
  top=$(git -C "$1" rev-parse --show-toplevel 2>/dev/null) || top=
  # A tree unpacked inside another checkout would otherwise borrow its commit.
  if [ -z "$top" ] || [ "$(cd "$top" && pwd -P)" != "$(cd "$1" && pwd -P)" ]; then
    echo "$1 is not a git checkout"
    return
  fi
  id=$(git -C "$1" rev-parse --short HEAD)
  dirty=$(git -C "$1" status --porcelain -- src cmake CMakeLists.txt bench)
  if [ -n "$dirty" ]; then
    echo "commit $id with uncommitted changes in src/, cmake/, CMakeLists.txt or bench/"
  else
    echo "commit $id"
  fi
}
