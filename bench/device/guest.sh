# The device side of scripts/bench-device.sh, run in the guest as a scenario
# (BusyBox ash). Burns the same regular image WARMUP + ROUNDS times in five
# ways, in turn, and leaves one record per timed command in
# /share/records.txt (format: bench/device/stamp.c; the label is
# "ROUND METHOD PHASE"), plus one "ROUND METHOD md5 ..." line per burn with
# what the kernel and rootfs partitions then hold.
#
# Everything the timed commands read or write lives in /tmp (RAM), so the
# share's transport is never timed. Only the burner itself runs from /share,
# as it does in the other device jobs; its start-up is timed apart.
set -u
. /lib/device.sh
. /share/bench.conf

B=/tmp/bench
REC=$B/records.txt
S=$B/stamp
FE=/usr/sbin/flash_erase
DD=$(command -v dd)
CMP=$(command -v cmp)
TAG_PAGE=$((TAG_OFFSET / 2048))

fail() {
	echo "bench: $*" >&2
	cp "$REC" /share/records.txt 2>/dev/null
	exit 1
}

mkdir -p $B
cp /share/stamp /share/image.bin /share/image-badcrc.bin /share/kernel.pad /share/rootfs.pad /share/tag.bin $B/ ||
	fail "cannot copy the inputs to $B"
: >"$REC"

# What the flash holds after a burn; compared on the host with what it must.
record_flash() { # ROUND METHOD
	_k=$(md5sum </dev/mtd1) && _r=$(md5sum </dev/mtd2) || fail "cannot read the flash"
	echo "$1 $2 md5 mtd1=${_k%% *} mtd2=${_r%% *}" >>"$REC"
}

# The erases the burner's regular sequence runs, in its order, each started
# directly rather than through a shell.
erase_direct() { # LABEL
	$S run "$REC" "$1" $FE /dev/mtd2 0x6F8000 1 >/dev/null 2>&1 &&
		$S run "$REC" "$1" $FE /dev/mtd1 0 0 >/dev/null 2>&1 &&
		$S run "$REC" "$1" $FE /dev/mtd2 0 0 >/dev/null 2>&1 ||
		fail "$1 failed"
}

burn_imgwrite() { # ROUND
	cp $B/image.bin /tmp/firmware.bin || fail "cannot copy the image"
	$S run "$REC" "$1 imgwrite total" /share/imgwrite /tmp/firmware.bin \
		>$B/imgwrite.out 2>$B/imgwrite.err
	_rc=$?
	[ $_rc = 0 ] && grep -q '^Maintenance_upgrade_fw_end' $B/imgwrite.out || {
		cp $B/imgwrite.out /share/imgwrite.out
		cp $B/imgwrite.err /share/imgwrite.err
		fail "imgwrite exited $_rc (its output: imgwrite.out, imgwrite.err)"
	}
	[ -e /tmp/firmware.bin ] && fail "imgwrite succeeded but left the image"
	record_flash "$1" imgwrite
	# The same external commands, through system() as the burner runs them,
	# timed on their own. mkdir fails here as in every burn but the first.
	$S sys "$REC" "$1 imgwrite erase-cmds" "$CMD_ERASE_TAG" "$CMD_ERASE_KERNEL" \
		"$CMD_ERASE_ROOTFS" || fail "the burner's erase commands failed"
	# The burner's flash calls and nothing else, on the flash those
	# commands just erased; then again with its source reads.
	replay "$1" pages flash
	erase_direct "$1 replay erase"
	replay "$1" pages+src flash+source
	$S sys "$REC" "$1 imgwrite other-cmds" "$CMD_CENSUS" "$CMD_MKDIR" "$CMD_SNAPSHOT" \
		>/dev/null 2>&1
	# Without an argument the burner only starts, prints its usage and exits.
	$S run "$REC" "$1 imgwrite start-up" /share/imgwrite >/dev/null 2>&1
	# One payload byte changed: the burner stops at the CRC check, after its
	# start-up, its first three commands, the mapping and one CRC pass.
	cp $B/image-badcrc.bin /tmp/firmware.bin || fail "cannot copy the image"
	$S run "$REC" "$1 imgwrite intake-only" /share/imgwrite /tmp/firmware.bin >$B/intake.out 2>&1
	grep -q '^Maintenance_crc_err' $B/intake.out || fail "imgwrite did not stop at the CRC check"
	rm -f /tmp/firmware.bin
	# The image read as the writer reads its sources, and in bigger calls.
	$S read "$REC" "$1 read 2KiB" $B/image.bin 2048 &&
		$S read "$REC" "$1 read 128KiB" $B/image.bin 131072 || fail "cannot read $B/image.bin"
	# What starting dd costs, to take out of the dd phases.
	$S run "$REC" "$1 null dd" "$DD" if=/dev/zero of=/dev/null bs=2048 count=0 \
		>/dev/null 2>&1 || fail "dd failed"
}

replay() { # ROUND MODE PHASE
	$S $2 "$REC" "$1 replay $3" $B/image.bin $KERNEL_OFF $KERNEL_LEN /dev/mtd1 0 &&
		$S $2 "$REC" "$1 replay $3" $B/image.bin $ROOTFS_OFF $ROOTFS_LEN /dev/mtd2 0 &&
		$S $2 "$REC" "$1 replay $3" $B/tag.bin 0 2048 /dev/mtd2 $TAG_OFFSET ||
		fail "the replay of the burner's calls failed"
	record_flash "$1" "replay-$3"
}

burn_flashcp() { # ROUND
	_l="$1 flashcp"
	erase_direct "$_l erase"
	# flashcp verifies what it wrote itself; it has no start address, so the
	# one-page size tag goes through nandwrite and is read back with nanddump.
	$S run "$REC" "$_l write+verify" /usr/sbin/flashcp -v $B/kernel.pad /dev/mtd1 >/dev/null &&
		$S run "$REC" "$_l write+verify" /usr/sbin/flashcp -v $B/rootfs.pad /dev/mtd2 >/dev/null &&
		$S run "$REC" "$_l write+verify" /usr/sbin/nandwrite -p -q -s $TAG_OFFSET /dev/mtd2 \
			$B/tag.bin &&
		$S run "$REC" "$_l write+verify" /usr/sbin/nanddump -q -s $TAG_OFFSET -l 2048 \
			-f $B/tag.back /dev/mtd2 &&
		$S run "$REC" "$_l write+verify" "$CMP" $B/tag.back $B/tag.bin ||
		fail "$_l failed"
	record_flash "$1" flashcp
}

burn_nandwrite() { # ROUND
	_l="$1 nandwrite"
	erase_direct "$_l erase"
	$S run "$REC" "$_l write" /usr/sbin/nandwrite -p -q /dev/mtd1 $B/kernel.pad &&
		$S run "$REC" "$_l write" /usr/sbin/nandwrite -p -q /dev/mtd2 $B/rootfs.pad &&
		$S run "$REC" "$_l write" /usr/sbin/nandwrite -p -q -s $TAG_OFFSET /dev/mtd2 $B/tag.bin &&
		$S run "$REC" "$_l read" /usr/sbin/nanddump -q -l $KERNEL_PAD -f $B/kernel.back /dev/mtd1 &&
		$S run "$REC" "$_l read" /usr/sbin/nanddump -q -l $ROOTFS_PAD -f $B/rootfs.back /dev/mtd2 &&
		$S run "$REC" "$_l read" /usr/sbin/nanddump -q -s $TAG_OFFSET -l 2048 -f $B/tag.back \
			/dev/mtd2 &&
		$S run "$REC" "$_l compare" "$CMP" $B/kernel.back $B/kernel.pad &&
		$S run "$REC" "$_l compare" "$CMP" $B/rootfs.back $B/rootfs.pad &&
		$S run "$REC" "$_l compare" "$CMP" $B/tag.back $B/tag.bin ||
		fail "$_l failed"
	rm -f $B/*.back
	record_flash "$1" nandwrite
}

burn_dd() { # ROUND METHOD BLOCK_BYTES
	_l="$1 $2"
	_kb=$((KERNEL_PAD / $3))
	_rb=$((ROOTFS_PAD / $3))
	erase_direct "$_l erase"
	# stderr carries dd's record counts.
	{
		$S run "$REC" "$_l write" "$DD" if=$B/kernel.pad of=/dev/mtd1 bs=$3 &&
			$S run "$REC" "$_l write" "$DD" if=$B/rootfs.pad of=/dev/mtd2 bs=$3 &&
			$S run "$REC" "$_l write" "$DD" if=$B/tag.bin of=/dev/mtd2 bs=2048 seek=$TAG_PAGE &&
			$S run "$REC" "$_l read" "$DD" if=/dev/mtd1 of=$B/kernel.back bs=$3 count=$_kb &&
			$S run "$REC" "$_l read" "$DD" if=/dev/mtd2 of=$B/rootfs.back bs=$3 count=$_rb &&
			$S run "$REC" "$_l read" "$DD" if=/dev/mtd2 of=$B/tag.back bs=2048 skip=$TAG_PAGE \
				count=1 &&
			$S run "$REC" "$_l compare" "$CMP" $B/kernel.back $B/kernel.pad &&
			$S run "$REC" "$_l compare" "$CMP" $B/rootfs.back $B/rootfs.pad &&
			$S run "$REC" "$_l compare" "$CMP" $B/tag.back $B/tag.bin
	} 2>/dev/null || fail "$_l failed"
	rm -f $B/*.back
	record_flash "$1" "$2"
}

burn() { # ROUND METHOD
	case $2 in
	imgwrite) burn_imgwrite "$1" ;;
	flashcp) burn_flashcp "$1" ;;
	nandwrite) burn_nandwrite "$1" ;;
	dd) burn_dd "$1" dd 2048 ;;
	dd-bulk) burn_dd "$1" dd-bulk 131072 ;;
	esac
}

# Each round starts one method later, so none is always first after another.
set -- imgwrite flashcp nandwrite dd dd-bulk
total=$((WARMUP + ROUNDS))
r=1
while [ $r -le $total ]; do
	echo "round $r of $total: $*"
	for m in "$@"; do burn $r $m; done
	_first=$1
	shift
	set -- "$@" "$_first"
	r=$((r + 1))
done
cp "$REC" /share/records.txt || fail "cannot copy the records to the share"
