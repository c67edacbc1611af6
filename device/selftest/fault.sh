# SPDX-License-Identifier: Apache-2.0
# Guest half of device/selftest.sh on a device with another partition map,
# a bad block and an erase tool that does nothing.
. /lib/device.sh
set -u
out=/share/out
mkdir -p "$out"
probe=/share/probe
eraseall='LD_LIBRARY_PATH="/tmp/lib" /tmp/bin/busybox flash_eraseall /dev/mtd1 > /dev/null 2>&1'

cp /proc/mtd "$out/proc-mtd"
cat /sys/class/mtd/mtd0/bad_blocks >"$out/bad_blocks"

dd if=/share/pageA of=/dev/mtd1 bs=2048 count=1 conv=notrunc 2>/dev/null
"$probe" "$eraseall" >"$out/noop.txt"
dump_mtd "$out/noop" 1
eraseall_noop off
"$probe" "$eraseall" >"$out/real.txt"
dump_mtd "$out/real" 1

flash_erase /dev/mtd0 0 0 >"$out/bad-erase.txt" 2>&1

# Left behind on purpose: the next scenario must not see any of it.
dd if=/share/pageA of=/dev/mtd0 bs=2048 count=1 conv=notrunc 2>/dev/null
: >/tmp/left-behind
