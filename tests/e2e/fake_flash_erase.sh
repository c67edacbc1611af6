#!/bin/sh
# flash_erase DEV START COUNT on a flash file with 128 KiB erase blocks: the
# start is rounded down to its block, as the real tool does on NAND. A hook at
# /dev/.hooks/flash_erase runs first (see fake_busybox.sh).
[ -x /dev/.hooks/flash_erase ] && /dev/.hooks/flash_erase
[ -n "${IMGWRITE_TOOL_LOG:-}" ] && echo "flash_erase $*" >>"$IMGWRITE_TOOL_LOG"
block=131072
start=$(( $2 / block ))
head -c $(( $3 * block )) /dev/zero | tr '\0' '\377' |
  dd of="$1" bs=$block seek="$start" conv=notrunc status=none
