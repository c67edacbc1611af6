# shellcheck shell=bash
# SPDX-License-Identifier: Apache-2.0
# What the packer's shell tests share; sourced.
#   packer_test IMGPACK EMULATOR NAME: sets `imgpack` (run through EMULATOR,
#   when given, for a cross-built packer), `work`, a fresh directory removed
#   at exit, and `failures`.

packer_test() {
  imgpack=$(realpath "$1")
  work=$(mktemp -d "${TEST_TMPDIR:?TEST_TMPDIR must be set}/$3-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  if [ -n "$2" ]; then
    printf '#!/bin/sh\nexec "%s" "%s" "$@"\n' "$2" "$imgpack" >"$work/imgpack"
    chmod +x "$work/imgpack"
    imgpack=$work/imgpack
  fi
  failures=0
}

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# staging_places LABEL FIRST: the places to stage in, in `places`: FIRST, and
# a directory on another file system (the copy into OUT's directory) when
# /dev/shm is one, removed at exit with the scratch directory.
staging_places() {
  places=("$2")
  if [ -d /dev/shm ] && [ -w /dev/shm ] && [ "$(stat -c %d /dev/shm)" != "$(stat -c %d "$work")" ]; then
    other=$(mktemp -d "/dev/shm/imgpack-$1-XXXXXX")
    trap 'rm -rf "$work" "$other"' EXIT
    places+=("$other")
  fi
}
