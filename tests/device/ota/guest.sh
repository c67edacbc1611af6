# SPDX-License-Identifier: Apache-2.0
# The over-the-air scenarios in the guest, sourced after CASE is set (and
# UPDATE for an install from a file). Results go to /share/out/CASE.
. /lib/device.sh
o=/share/out/$CASE
rm -rf "$o" && mkdir -p "$o"
# SWUpdate's files, unpacked from Debian's armhf packages, and how it is run:
# through the dynamic loader, with its own libraries.
R=/share/swupdate
SWU_LIBS=$R/lib/arm-linux-gnueabihf:$R/usr/lib/arm-linux-gnueabihf
PROGRESS_SOCKET=/tmp/swupdateprog
export LUA_PATH="/share/lua/?.lua"

swu_run() { /lib/ld-linux-armhf.so.3 --library-path "$SWU_LIBS" "$@"; }
# SWUpdate as a device runs it: every MTD number after -b (no UBI scan), the
# board and revision, the certificate that updates must be signed with.
swupdate_cmd() {
	swu_run $R/usr/bin/swupdate -v -b "0 1 2 3 4 5" -H imgwrite-board:1.0 \
		-k /share/keys/signer.crt --cert-purpose codeSigning "$@"
}

# wait_for SECONDS COMMAND...: until COMMAND succeeds, 0; 1 when time is up.
wait_for() {
	_n=$(($1 * 10))
	shift
	until "$@"; do
		_n=$((_n - 1))
		[ $_n -gt 0 ] || return 1
		usleep 100000
	done
}

# The burner at the handler's fixed path; each start is noted, and the
# uptime as it starts and ends.
cat >/usr/bin/imgwrite <<WRAP
#!/bin/sh
echo "\$*" >>$o/burner.starts
read up _ </proc/uptime && echo "start \$up" >>$o/burner.times
/share/imgwrite "\$@"
rc=\$?
read up _ </proc/uptime && echo "end \$up" >>$o/burner.times
exit \$rc
WRAP
chmod 755 /usr/bin/imgwrite
# Where an update's script leaves its evidence (see run_ota.sh).
rm -rf /run/ota-evidence && mkdir -m 700 /run/ota-evidence

# A flash that holds something: the full image burned by hand, so that an
# erase shows. /tmp as after a reboot.
prefill() {
	cp /share/updates/full.bin /tmp/firmware.bin &&
		run_capture "$o/prefill.out" "$o/prefill.rc" /share/imgwrite /tmp/firmware.bin &&
		[ "$(cat "$o/prefill.rc")" = 0 ] || { echo "prefill failed" >&2; exit 1; }
	fresh_tmp
}

connected() { [ "$(grep -c "$PROGRESS_SOCKET" /proc/net/unix)" -ge 2 ]; }
# swupdate-progress has read all there was once it finds SWUpdate gone.
ended() { grep -q 'cannot communicate with SWUpdate' "$o/progress.out"; }

# install_update [SWUPDATE_OPTION...]: swupdate -i of /share/updates/$UPDATE,
# watched by swupdate-progress from before the first byte. The update goes
# through a FIFO, which swupdate opens only after its progress socket is up.
install_update() {
	mkdir -m 700 /tmp/ota && mkfifo /tmp/ota/update || exit 1
	swupdate_cmd "$@" -i /tmp/ota/update >"$o/swupdate.log" 2>&1 &
	_sp=$!
	wait_for 60 test -S "$PROGRESS_SOCKET" || { echo "no progress socket" >&2; exit 1; }
	swu_run $R/usr/bin/swupdate-progress >"$o/progress.out" 2>&1 &
	_pp=$!
	wait_for 30 connected || { echo "swupdate-progress did not connect" >&2; exit 1; }
	cat "/share/updates/$UPDATE" >/tmp/ota/update 2>/dev/null &
	_cp=$!
	wait $_sp
	echo $? >"$o/swupdate.rc"
	wait_for 10 ended || echo "swupdate-progress did not see SWUpdate end" >>"$o/progress.out"
	kill $_pp $_cp 2>/dev/null
	wait $_pp $_cp 2>/dev/null
	rm -rf /tmp/ota
}

# uptime FILE LABEL: the guest's uptime, to the hundredth of a second.
uptime_to() { read _up _ </proc/uptime && echo "$2 $_up" >>"$1"; }

# time_burn IMAGE: the burner alone on IMAGE, as the caller runs it, staged
# in /tmp as the handler stages its copy.
time_burn() {
	cp "/share/updates/$1" /tmp/firmware.bin || exit 1
	uptime_to "$o/times" "burn-start"
	/share/imgwrite /tmp/firmware.bin >>"$o/burn.out" 2>&1
	echo $? >>"$o/burn.rc"
	uptime_to "$o/times" "burn-end"
	fresh_tmp
}

# time_install UPDATE: swupdate -i of UPDATE from a file in /tmp, with
# nothing else watching; the burner's own start and end are in burner.times.
time_install() {
	mkdir -m 700 /tmp/ota && cp "/share/updates/$1" /tmp/ota/update.swu || exit 1
	# What starting the program alone costs: its loader and libraries.
	uptime_to "$o/times" "load-start"
	swu_run $R/usr/bin/swupdate -h >/dev/null 2>&1
	uptime_to "$o/times" "load-end"
	uptime_to "$o/times" "install-start"
	swupdate_cmd -i /tmp/ota/update.swu >>"$o/swupdate.log" 2>&1
	echo $? >>"$o/swupdate.rc"
	uptime_to "$o/times" "install-end"
	fresh_tmp
}

# What is left: every partition, /tmp, and whether the burner ran at all
# (it always leaves /tmp/mtd.log); what an update's script left.
finish() {
	mkdir -p "$o/evidence" && cp -a /run/ota-evidence/. "$o/evidence/" || exit 1
	sum_mtd "$o/after.sums" && dump_mtd "$o" || exit 1
	list_tmp "$o" || exit 1
}

# stop PID: the process and the processes it started, by their PIDs: TERM,
# then KILL for what is still there after 10 s.
stop() {
	_kids=$(ps -o pid,ppid | awk -v p="$1" '$2 == p { print $1 }')
	kill "$1" $_kids 2>/dev/null
	for _p in "$1" $_kids; do
		wait_for 10 gone "$_p" || kill -9 "$_p" 2>/dev/null
	done
	wait "$1" 2>/dev/null
}
gone() { ! kill -0 "$1" 2>/dev/null; }
