#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# flash_erase DEV START COUNT on a flash file with 128 KiB erase blocks: the
# start is rounded down to its block, as the real tool does on NAND. A hook at
# /dev/.hooks/flash_erase runs first (see fake_busybox.sh).
[ -x /dev/.hooks/flash_erase ] && /dev/.hooks/flash_erase
[ -n "${IMGWRITE_TOOL_LOG:-}" ] && echo "flash_erase $*" >>"$IMGWRITE_TOOL_LOG"
# With IMGWRITE_ERASE_HOLD set, the first call announces itself at
# $IMGWRITE_ERASE_HOLD.held and waits for that path to appear, so that a test
# can act while a burn is in progress; later calls go straight on.
hold=${IMGWRITE_ERASE_HOLD:-}
if [ -n "$hold" ] && mkdir "$hold.held" 2>/dev/null; then
  tries=0
  while [ ! -e "$hold" ] && [ $tries -lt 1200 ]; do sleep 0.05; tries=$((tries + 1)); done
fi
block=131072
start=$(( $2 / block ))
head -c $(( $3 * block )) /dev/zero | tr '\0' '\377' |
  dd of="$1" bs=$block seek="$start" conv=notrunc status=none
