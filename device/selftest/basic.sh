# SPDX-License-Identifier: Apache-2.0
# Guest half of device/selftest.sh on the default device: names, the burner's
# exact external command lines, page I/O and what is left in /tmp.
. /lib/device.sh
set -u
out=/share/out
st=/run/selftest
mkdir -p "$out" "$st"
probe=/share/probe

cp /proc/mtd "$out/proc-mtd"
for n in 0 1 2 3 4 5; do cat "/sys/class/mtd/mtd$n/name"; done >"$out/sys-names"

# Page images come from the host; writing them from files (not pipes) keeps
# every write a whole page.
put() { # DEV PAGE_INDEX FILE
	dd if="$3" of="$1" bs=2048 seek="$2" count=1 conv=notrunc 2>>"$out/dd.err"
}
for n in 0 1 2 3 4; do put "/dev/mtd$n" 0 /share/pageA; done
# In mtd2: the block before the one at 0x6F8000, that block's first page and
# the page at 0x6F8000 itself.
for p in 3456 3520 3568; do put /dev/mtd2 "$p" /share/pageB; done
dump_mtd "$out/written"

"$probe" '/usr/bin/flash_erase /dev/mtd2 0x6F8000 1 > /dev/null 2>&1' >"$out/erase-part.txt"
dump_mtd "$out/after-part" 2

"$probe" \
	'LD_LIBRARY_PATH="/tmp/lib" /tmp/bin/busybox flash_eraseall /dev/mtd0 > /dev/null 2>&1' \
	'LD_LIBRARY_PATH="/tmp/lib" /tmp/bin/busybox flash_eraseall /dev/mtd1 > /dev/null 2>&1' \
	'LD_LIBRARY_PATH="/tmp/lib" /tmp/bin/busybox flash_eraseall /dev/mtd2 > /dev/null 2>&1' \
	'LD_LIBRARY_PATH="/tmp/lib" /tmp/bin/busybox flash_eraseall /dev/mtd3 > /dev/null 2>&1' \
	'LD_LIBRARY_PATH="/tmp/lib" /tmp/bin/busybox flash_eraseall /dev/mtd4 > /dev/null 2>&1' \
	>"$out/eraseall.txt"
dump_mtd "$out/after-all"

# One random page to mtd1 at its second page, read back in the guest too.
put /dev/mtd1 1 /share/pageR
dd if=/dev/mtd1 of="$st/readback" bs=2048 skip=1 count=1 2>>"$out/dd.err"
cp "$st/readback" "$out/readback"
if cmp -s "$st/readback" /share/pageR; then echo same; else echo different; fi >"$out/readback-cmp"

"$probe" \
	'LD_LIBRARY_PATH="/tmp/lib" /tmp/bin/busybox grep "mtd" /proc/mtd > /tmp/mtd.log' \
	'mkdir /tmp/proc' \
	'cp -f /proc/mtd /tmp/proc/' \
	>"$out/cmds.txt"
cp /tmp/mtd.log "$out/mtd.log"
list_tmp "$out"

# A second run of a program in the same boot, and one killed midway.
run_capture "$out/again" "$out/again.rc" "$probe" 'true' 'exit 3'
run_killed 0.5 "$out/killed" "$out/killed.rc" "$probe" 'sleep 20'
