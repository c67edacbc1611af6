# SPDX-License-Identifier: Apache-2.0
# ARG OLD,NEW: OLD burned normally; NEW burned with a flash_eraseall that
# erases nothing, the raw pages of mtd1 and mtd2 read without ECC into raw/;
# then the image the failed run kept is burned again with the tool repaired.
old=${ARG%,*} new=${ARG#*,}
stage "$old"
burn
fresh_tmp  # the device reboots between two upgrades
eraseall_noop on
stage "$new"
burn
mkdir -p "$o/raw"
# By way of /run: nanddump writes a page at a time, which the share takes slowly.
for n in 1 2; do
	nanddump --noecc --quiet -f /run/raw.bin /dev/mtd$n && cp /run/raw.bin "$o/raw/mtd$n.bin" || exit 1
done
rm -f /run/raw.bin
eraseall_noop off
burn
finish
