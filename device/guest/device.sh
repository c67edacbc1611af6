# SPDX-License-Identifier: Apache-2.0
# Shell library of the virtual device, at /lib/device.sh in the guest.
# Scenarios source it:  . /lib/device.sh
# Written for BusyBox ash.

DEVICE_RUN=/run/device
# The run's settings: DEVICE_ID_BYTES, DEVICE_PARTS, DEVICE_NANDSIM, ...
[ -r /etc/device.conf ] && . /etc/device.conf

# --- helpers for scenarios ---------------------------------------------------

# dump_mtd OUTDIR [N...]
# Copies /dev/mtdN to OUTDIR/mtdN.bin for the listed N, by default for the
# configured partitions.  The simulator's extra partition for the rest of the
# chip (about 236 MiB, 2-3 s to read, 6 s to write to the share) is left out
# unless named.
dump_mtd() {
	_out=$1
	shift
	mkdir -p "$_out" || return 1
	# shellcheck disable=SC2046 # one number per word
	[ $# -gt 0 ] || set -- $(device_partitions)
	for _n in "$@"; do
		dd if="/dev/mtd$_n" of="$_out/mtd$_n.bin" bs=128k 2>/dev/null || {
			echo "dump_mtd: reading /dev/mtd$_n failed" >&2
			return 1
		}
	done
}

# sum_mtd OUTFILE [N...]
# One "MD5 mtdN" line per listed MTD device (default: as dump_mtd).
sum_mtd() {
	_out=$1
	shift
	: >"$_out" || return 1
	# shellcheck disable=SC2046 # one number per word
	[ $# -gt 0 ] || set -- $(device_partitions)
	for _n in "$@"; do
		_s=$(md5sum <"/dev/mtd$_n") || return 1
		echo "${_s%% *} mtd$_n" >>"$_out"
	done
}

# list_tmp OUTDIR
# Writes OUTDIR/tmp.list: one "TYPE SIZE PATH" line per entry under /tmp,
# sorted by path; TYPE is f (file, SIZE in bytes), d (directory), l (symlink,
# SIZE is "->TARGET").  The device itself provides /tmp/bin/busybox and
# /tmp/lib, so those appear too.
list_tmp() {
	mkdir -p "$1" || return 1
	find /tmp -mindepth 1 | LC_ALL=C sort | while IFS= read -r _p; do
		if [ -L "$_p" ]; then
			echo "l ->$(readlink "$_p") $_p"
		elif [ -d "$_p" ]; then
			echo "d - $_p"
		else
			echo "f $(wc -c <"$_p") $_p"
		fi
	done >"$1/tmp.list"
}

# run_capture OUT RC CMD [ARG...]
# Runs CMD with stdout to OUT, stderr to OUT.err, and its exit status to RC.
# Returns 0 whatever CMD returned, so a scenario goes on to collect results.
run_capture() {
	_o=$1
	_r=$2
	shift 2
	"$@" >"$_o" 2>"$_o.err" </dev/null
	echo $? >"$_r"
}

# run_killed WHEN OUT RC CMD [ARG...]
# Like run_capture, but sends SIGKILL to CMD when WHEN is reached:
#   SECONDS       e.g. 0.5: after that much time
#   wchar:BYTES   once CMD has written at least BYTES bytes (its /proc/PID/io
#                 wchar), which does not depend on how fast the emulator runs
# RC gets 137 when the kill landed, CMD's own status if it ended first.
# OUT.kill gets "killed" or "exited".
run_killed() {
	_w=$1
	_o=$2
	_r=$3
	shift 3
	"$@" >"$_o" 2>"$_o.err" </dev/null &
	_pid=$!
	case $_w in
	wchar:*)
		_lim=${_w#wchar:}
		while kill -0 "$_pid" 2>/dev/null; do
			_c=$(sed -n 's/^wchar: //p' "/proc/$_pid/io" 2>/dev/null)
			[ -n "$_c" ] && [ "$_c" -ge "$_lim" ] && break
			usleep 2000
		done
		;;
	*)
		sleep "$_w"
		;;
	esac
	if kill -9 "$_pid" 2>/dev/null; then
		_how=killed
	else
		_how=exited
	fi
	wait "$_pid"
	echo $? >"$_r"
	echo "$_how" >"$_o.kill"
}

# eraseall_noop on|off
# Makes "/tmp/bin/busybox flash_eraseall" succeed without erasing (on), or
# erase again (off).
eraseall_noop() {
	mkdir -p "$DEVICE_RUN"
	case $1 in
	on) : >"$DEVICE_RUN/eraseall-noop" ;;
	off) rm -f "$DEVICE_RUN/eraseall-noop" ;;
	*) echo "eraseall_noop: on or off" >&2; return 2 ;;
	esac
}

# eraseall_fail DEVICE STATUS|off
# Makes "/tmp/bin/busybox flash_eraseall" erase nothing of DEVICE (mtd4, say)
# and exit with STATUS (0: it says it succeeded), or erase it again (off).
eraseall_fail() {
	mkdir -p "$DEVICE_RUN"
	case $2 in
	off) rm -f "$DEVICE_RUN/eraseall-fail.$1" ;;
	*) echo "$2" >"$DEVICE_RUN/eraseall-fail.$1" ;;
	esac
}

# fresh_tmp
# What a reboot does to RAM: empties /tmp and puts back the device's own
# /tmp/bin/busybox and /tmp/lib.  The flash keeps its contents.
fresh_tmp() {
	rm -rf /tmp/* /tmp/.[!.]* 2>/dev/null
	device_install_tmp
}

# as_user CMD
# Runs the shell command CMD as another user of the device, nobody (uid and
# gid 65534, no other groups), from /, so that it reaches only what any user
# can. Returns CMD's exit status.
as_user() {
	(cd / && su -s /bin/sh nobody -c "$1")
}

# --- device setup, used by /init ---------------------------------------------

device_mtd_numbers() {
	sed -n 's/^mtd\([0-9]*\):.*/\1/p' /proc/mtd
}

# The numbers of the configured partitions, without the simulator's extra one
# for the rest of the chip.
device_partitions() {
	_count=$(echo "$DEVICE_PARTS" | tr ',' '\n' | grep -c .)
	device_mtd_numbers | head -n "$_count"
}

device_install_tmp() {
	mkdir -p /tmp/bin /tmp/lib &&
		cp /lib/device/busybox-shim /tmp/bin/busybox &&
		chmod 755 /tmp/bin/busybox
}

# The simulator names its partitions "NAND simulator partition N" and has no
# way to rename them, so renamed copies are bind-mounted over /proc/mtd and
# the sysfs name attributes; sizes, numbering and NAND behaviour stay real.
device_name_mtd() {
	mkdir -p "$DEVICE_RUN"
	awk -v names="$DEVICE_NAMES" '
		BEGIN { n = split(names, a, ",") }
		/^mtd[0-9]+:/ {
			i = substr($1, 4) + 1
			if (i <= n) sub(/".*"/, "\"" a[i] "\"")
		}
		{ print }' /proc/mtd >"$DEVICE_RUN/proc-mtd" || return 1
	mount --bind "$DEVICE_RUN/proc-mtd" /proc/mtd || return 1
	# Splitting in the shell: every forked tool costs ~20 ms in the emulator.
	_n=0
	_old_ifs=$IFS
	IFS=,
	for _name in $DEVICE_NAMES; do
		IFS=$_old_ifs
		[ -e "/sys/class/mtd/mtd$_n/name" ] || break
		echo "$_name" >"$DEVICE_RUN/mtd$_n.name"
		mount --bind "$DEVICE_RUN/mtd$_n.name" "/sys/class/mtd/mtd$_n/name" || return 1
		_n=$((_n + 1))
	done
	IFS=$_old_ifs
}

device_unload_flash() {
	[ -d /sys/module/nandsim ] || return 0
	_mnts=
	while read -r _dev _mnt _rest; do
		case $_mnt in
		/proc/mtd | /sys/devices/virtual/mtd/*) _mnts="$_mnts $_mnt" ;;
		esac
	done </proc/mounts
	for _mnt in $_mnts; do umount "$_mnt" || return 1; done
	rmmod nandsim
}

device_load_flash() {
	# shellcheck disable=SC2086 # DEVICE_NANDSIM holds several parameters
	insmod /lib/modules/nandsim.ko id_bytes="${DEVICE_ID_BYTES:-0x20,0xaa,0x00,0x15}" \
		parts="$DEVICE_PARTS" $DEVICE_NANDSIM || return 1
	[ -c /dev/mtd0 ] || { echo "no /dev/mtd0 after loading nandsim" >&2; return 1; }
	device_name_mtd
}

# A new device: fresh flash (all erased), empty /tmp.
device_reset() {
	device_unload_flash || return 1
	rm -f "$DEVICE_RUN/eraseall-noop"
	[ "$DEVICE_ERASEALL_NOOP" = 1 ] && eraseall_noop on
	device_load_flash || return 1
	fresh_tmp
}
