# SPDX-License-Identifier: Apache-2.0
# ARG STATUS|badblock. A page of data is written into the etc partition
# (mtd4 0x20000, or 0x40000, the block this boot marks bad) before a full
# burn; etc.before and etc.after: that page's MD5 before and after the burn.
#   STATUS    the etc partition's erase tool erases nothing and exits STATUS
#             (0: it says it succeeded)
#   badblock  the erase tool skips the bad block, as it must, and the page
#             written there stays: no fault of the burn's
at=0x20000
[ "$ARG" = badblock ] && at=0x40000
page=/run/etc-page.bin
printf 'etc data of the firmware before' | dd of=$page bs=2048 conv=sync status=none || exit 1
# Straight through the character device: nandwrite would skip the bad block.
dd if=$page of=/dev/mtd4 bs=2048 seek=$(($at / 2048)) count=1 status=none || exit 1
etc_page() { dd if=/dev/mtd4 bs=2048 skip=$(($at / 2048)) count=1 status=none | md5sum | cut -c1-32; }
etc_page >"$o/etc.before"
md5sum <$page | cut -c1-32 >"$o/etc.written"
[ "$ARG" = badblock ] || eraseall_fail mtd4 "$ARG"
stage full
burn
eraseall_fail mtd4 off
etc_page >"$o/etc.after"
rm -f $page
finish
