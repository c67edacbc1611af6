# SPDX-License-Identifier: Apache-2.0
# The device side of scripts/bench-chip.sh, run in the guest as a scenario
# (BusyBox ash), with chip timing or none. For each round and each job (an
# image and its burn, /share/JOB.job, format in scripts/bench-chip.sh), burns
# the job once per method, the methods in an order rotated every round, and
# leaves one record per timed command in /share/records.txt (format:
# bench/device/stamp.c; label "ROUND JOB METHOD PHASE"), plus one
# "ROUND JOB METHOD md5 DEV=MD5..." line per burn with what the partitions
# it touched then hold.
#
# Everything the timed commands read or write lives in /tmp (RAM), the
# burner included, so the share's transport is never timed.
set -u
. /lib/device.sh
. /share/bench.conf

B=/tmp/bench
REC=$B/records.txt
S=$B/stamp
FE=/usr/sbin/flash_erase
# Timed commands inside "while read" loops must not eat the loop's input.
st() { $S "$@" </dev/null; }

fail() {
	echo "bench: $*" >&2
	cp "$REC" /share/records.txt 2>/dev/null
	exit 1
}

mkdir -p $B
cp /share/stamp /share/imgwrite /share/*.job $B/ || fail "cannot copy the inputs to $B"
[ ! -e /share/imgwrite-burner ] || cp /share/imgwrite-burner $B/ || fail "cannot copy imgwrite-burner"
case " $METHODS " in
*" baseline "*) cp /share/imgwrite-baseline $B/ || fail "cannot copy imgwrite-baseline" ;;
esac
case " $METHODS " in
*" flashcp "* | *" nandwrite "* | *" dd"*) tools=1 ;;
*) tools=0 ;;
esac
for j in $JOBS; do
	cp "/share/$j.bin" $B/ || fail "cannot copy $j.bin"
	[ ! -f "/share/$j-badcrc.bin" ] || cp "/share/$j-badcrc.bin" $B/ || fail "cannot copy $j-badcrc.bin"
	while read -r kind name _rest; do
		[ "$kind" = W ] || continue
		cp "/share/$name.bin" $B/ || fail "cannot copy $name.bin"
		[ $tools = 0 ] || cp "/share/$name.pad" $B/ || fail "cannot copy $name.pad"
	done <"$B/$j.job"
done
: >"$REC"

# What the flash holds after a burn; compared on the host with what it must.
record_flash() { # ROUND JOB METHOD
	_line="$1 $2 $3 md5"
	while read -r kind dev _rest; do
		[ "$kind" = X ] || continue
		_s=$(md5sum <"$dev") || fail "cannot read $dev"
		_line="$_line $dev=${_s%% *}"
	done <"$B/$2.job"
	echo "$_line" >>"$REC"
}

# ROUND JOB MODE [METHOD]: the burner (METHOD imgwrite, the default) or the
# second slot (baseline: the other burner, or with bench-chip.sh --progress
# this one with the option), untimed copy of the image first; MODE run or
# trace (stamp.c).
burn_imgwrite() {
	_m=${4:-imgwrite}
	_bin=$B/imgwrite
	[ "$_m" = imgwrite ] || _bin=$B/imgwrite-$_m
	cp "$B/$2.bin" /tmp/firmware.bin || fail "cannot copy the image"
	st "$3" "$REC" "$1 $2 $_m $3" "$_bin" /tmp/firmware.bin >$B/out 2>$B/err
	_rc=$?
	[ $_rc = 0 ] && grep -q '^Maintenance_upgrade_fw_end' $B/out || {
		cp $B/out "/share/$_m.out"
		cp $B/err "/share/$_m.err"
		fail "$_m exited $_rc on $2 (its output: $_m.out, $_m.err)"
	}
	[ -e /tmp/firmware.bin ] && fail "$_m succeeded but left the image"
	record_flash "$1" "$2" "$_m-$3"
}

method_imgwrite() { # ROUND JOB
	burn_imgwrite "$1" "$2" run
	burn_imgwrite "$1" "$2" trace
	# Its commands other than the erases, timed apart, to take out of the
	# time it spends waiting for commands.
	st sys "$REC" "$1 $2 imgwrite other-cmds" "$OTHER_CMD1" "$OTHER_CMD2" "$OTHER_CMD3" \
		>/dev/null 2>&1
	[ -f "$B/$2-badcrc.bin" ] || return 0
	# Start-up and intake are the burner's own, also when an agent's wrapper
	# runs it in the burns (imgwrite-burner beside it): the wrapper's part
	# is timed apart, as the wrapper starting the burner without an image.
	_self=$B/imgwrite
	if [ -e $B/imgwrite-burner ]; then
		_self=$B/imgwrite-burner
		st run "$REC" "$1 $2 imgwrite wrapped-start-up" $B/imgwrite >/dev/null 2>&1
	fi
	# Without an argument the burner only starts, prints its usage and exits.
	st run "$REC" "$1 $2 imgwrite start-up" $_self >/dev/null 2>&1
	# One payload byte changed: the burner runs its three other commands,
	# reads the whole image in (CRC-16 and run checksums) and stops at the
	# CRC check, before it erases anything.
	cp "$B/$2-badcrc.bin" /tmp/firmware.bin || fail "cannot copy the image"
	st run "$REC" "$1 $2 imgwrite intake" $_self /tmp/firmware.bin >$B/out 2>&1
	grep -q '^Maintenance_crc_err' $B/out || fail "imgwrite did not stop at the CRC check on $2"
	rm -f /tmp/firmware.bin
}

# The second slot, the same way; its other commands are the same lines, and
# the ones timed in the imgwrite slot stand for them.
method_baseline() { # ROUND JOB
	burn_imgwrite "$1" "$2" run baseline
	burn_imgwrite "$1" "$2" trace baseline
}

# The burner's erase commands as it runs them, and its flash calls for each
# region from memory, in its order.
method_replay() { # ROUND JOB
	while read -r kind a b c d e; do
		case $kind in
		E) st sys "$REC" "$1 $2 replay erase" "$e" || fail "replay: $e failed" ;;
		W) st passes "$REC" "$1 $2 replay" "$B/$a.bin" 0 "$d" "$b" "$c" ||
			fail "replay: $a failed" ;;
		esac
	done <"$B/$2.job"
	record_flash "$1" "$2" replay
}

erase_direct() { # ROUND JOB METHOD DEV START COUNT
	st run "$REC" "$1 $2 $3 erase" $FE -q "$4" "$5" "$6" >/dev/null 2>&1 ||
		fail "$3: flash_erase $4 $5 $6 failed"
}

# The read-back of a region by nanddump or dd (in calls of BYTES), then
# BusyBox cmp.
verify_regions() { # ROUND JOB METHOD TOOL [BYTES]
	while read -r kind name dev off len fc; do
		[ "$kind" = W ] || continue
		[ "$fc" = 1 ] && [ "$3" = flashcp ] && continue
		_pad=$(((len + 2047) / 2048 * 2048))
		case $4 in
		nanddump) st run "$REC" "$1 $2 $3 verify" /usr/sbin/nanddump -q -s "$off" -l $_pad \
			-f $B/back "$dev" ;;
		dd) st run "$REC" "$1 $2 $3 verify" dd if="$dev" of=$B/back bs="$5" skip="$off" \
			count=$_pad iflag=skip_bytes,count_bytes 2>/dev/null ;;
		esac || fail "$3: reading back $name failed"
		st run "$REC" "$1 $2 $3 verify" cmp $B/back "$B/$name.pad" || fail "$3: $name differs"
		rm -f $B/back
	done <"$B/$2.job"
}

# flashcp -A erases the whole device, writes and reads back by itself; it
# writes at the start of a device only, so regions elsewhere (and erases of
# devices it does not write) go through nandwrite and flash_erase.
method_flashcp() { # ROUND JOB
	while read -r kind a b c d e; do
		case $kind in
		E) [ "$d" = 1 ] || erase_direct "$1" "$2" flashcp "$a" "$b" "$c" ;;
		W) if [ "$e" = 1 ]; then
			st trace "$REC" "$1 $2 flashcp fc" /usr/sbin/flashcp -A "$B/$a.pad" "$b" >/dev/null ||
				fail "flashcp $a failed"
		else
			st run "$REC" "$1 $2 flashcp write" /usr/sbin/nandwrite -p -q -s "$c" "$b" "$B/$a.pad" ||
				fail "flashcp: nandwrite $a failed"
		fi ;;
		esac
	done <"$B/$2.job"
	verify_regions "$1" "$2" flashcp nanddump
	record_flash "$1" "$2" flashcp
}

method_nandwrite() { # ROUND JOB
	while read -r kind a b c d e; do
		case $kind in
		E) erase_direct "$1" "$2" nandwrite "$a" "$b" "$c" ;;
		W) st run "$REC" "$1 $2 nandwrite write" /usr/sbin/nandwrite -p -q -s "$c" "$b" "$B/$a.pad" ||
			fail "nandwrite $a failed" ;;
		esac
	done <"$B/$2.job"
	verify_regions "$1" "$2" nandwrite nanddump
	record_flash "$1" "$2" nandwrite
}

# ROUND JOB METHOD BYTES: dd in calls of BYTES, 2048 (one call per page each
# way, as the burner makes) or 131072 (a block a call: what a 2 KiB call
# costs on its own).
burn_dd() {
	while read -r kind a b c d e; do
		case $kind in
		E) erase_direct "$1" "$2" "$3" "$a" "$b" "$c" ;;
		W) st run "$REC" "$1 $2 $3 write" dd if="$B/$a.pad" of="$b" bs="$4" seek="$c" \
			oflag=seek_bytes 2>/dev/null || fail "$3 $a failed" ;;
		esac
	done <"$B/$2.job"
	verify_regions "$1" "$2" "$3" dd "$4"
	record_flash "$1" "$2" "$3"
}
method_dd() { burn_dd "$1" "$2" dd 2048; }
method_dd_bulk() { burn_dd "$1" "$2" dd-bulk 131072; }

# Each round starts one method later, so none always follows the same one.
# shellcheck disable=SC2086 # a list of words
set -- $METHODS
total=$((WARMUP + ROUNDS))
r=1
while [ $r -le $total ]; do
	echo "round $r of $total: $*"
	for j in $JOBS; do
		for m in "$@"; do "method_$(echo "$m" | tr - _)" $r "$j"; done
	done
	_first=$1
	shift
	set -- "$@" "$_first"
	r=$((r + 1))
done
cp "$REC" /share/records.txt || fail "cannot copy the records to the share"
