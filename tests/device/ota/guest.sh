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
# SWUpdate keeps the update's description (parsed by name again after its
# signature is checked) and its control and progress sockets in TMPDIR, /tmp
# when unset: in a directory another user may enter or write, they could
# rewrite a checked description or hand the daemon an update of their
# choosing. Every SWUpdate program here runs with a TMPDIR of root's alone.
export TMPDIR=/run/swupdate
mkdir -p -m 700 "$TMPDIR" && chmod 700 "$TMPDIR" || exit 1
PROGRESS_SOCKET=$TMPDIR/swupdateprog
export LUA_PATH="/share/lua/?.lua"

swu_run() { /lib/ld-linux-armhf.so.3 --library-path "$SWU_LIBS" "$@"; }
# SWUpdate as a device runs it: every MTD number after -b (no UBI scan), the
# board and revision, the certificate that updates must be signed with.
# SWU_HOLD, when set, is a prefix that runs SWUpdate under it (see
# attack_description).
swupdate_cmd() {
	${SWU_HOLD:-} /lib/ld-linux-armhf.so.3 --library-path "$SWU_LIBS" $R/usr/bin/swupdate -v -b "0 1 2 3 4 5" -H imgwrite-board:1.0 \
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
# The device as it boots: nothing burned since, no leave to go back.
rm -rf /run/imgwrite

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

# attack_description: another user of the device (as_user) makes
# /tmp/sw-description a file of their own before SWUpdate starts, which its
# default TMPDIR writes the update's description into (root's write keeps
# their owner), and rewrites it once SWUpdate has checked the signature and
# before it parses it: the update, signed for revision 2.0 of the board,
# says 1.0 when it is read. That window is a few microseconds wide; strace
# holds SWUpdate's third open of the name (the copy, the signature check,
# the parse) for 5 s, so that the rewrite lands in it every time. The
# attacker's log, $o/attacker.log, says what it planted, saw and did; where
# SWUpdate never writes into its file, it stops when the install has ended.
attack_description() {
	rm -f /tmp/attacker.stop
	cat >/tmp/attacker.sh <<'ATTACK'
: >/tmp/sw-description && chmod 644 /tmp/sw-description || exit 1
echo "acted: planted /tmp/sw-description: $(stat -c '%u %a' /tmp/sw-description)"
n=0
until [ -s /tmp/sw-description.sig ]; do
	if [ -e /tmp/attacker.stop ]; then
		echo "SWUpdate never wrote the description into the planted file"
		exit 0
	fi
	n=$((n + 1))
	[ $n -lt 1200 ] || { echo "no signature in /tmp after 120 s"; exit 1; }
	usleep 100000
done
usleep 1500000
echo "owner and size after SWUpdate wrote it: $(stat -c '%u %s' /tmp/sw-description)"
sed 's/"2\.0"/"1.0"/' /tmp/sw-description >/tmp/attacker.desc
cat /tmp/attacker.desc >/tmp/sw-description && grep -q '"1\.0"' /tmp/sw-description &&
	echo "rewrote the checked description: revision 1.0"
ATTACK
	chmod 644 /tmp/attacker.sh
	as_user 'sh /tmp/attacker.sh' >"$o/attacker.log" 2>&1 &
	_ap=$!
	wait_for 10 grep -q '^acted: ' "$o/attacker.log" || { echo "the attacker did not start" >&2; exit 1; }
	SWU_HOLD="strace -f -qq -o /dev/null -P /tmp/sw-description -e trace=openat -e inject=openat:delay_enter=5000000:when=3"
	install_update
	SWU_HOLD=
	: >/tmp/attacker.stop
	wait $_ap
	echo "fs.protected_regular=$(cat /proc/sys/fs/protected_regular) fs.protected_symlinks=$(cat /proc/sys/fs/protected_symlinks)" >>"$o/attacker.log"
}

# attack_control_socket: SWUpdate kept running as a daemon, as a device
# runs it, and another user of the device (as_user) hands it the update
# /share/updates/$UPDATE through its control socket in /tmp, which SWUpdate
# makes writable by everyone: a signed update of their choosing (an older
# one, one meant for another time), installed when they choose, by root.
# Their log, $o/attacker.log, says they ran the client and what it said.
attack_control_socket() {
	cp "/share/updates/$UPDATE" /tmp/attacker.swu && chmod 644 /tmp/attacker.swu || exit 1
	swupdate_cmd >"$o/swupdate.log" 2>&1 &
	_dp=$!
	wait_for 60 grep -q 'creating socket at .*sockinstctrl' "$o/swupdate.log" ||
		{ echo "the daemon made no control socket" >&2; exit 1; }
	usleep 500000
	as_user "echo \"acted: swupdate-client as uid \$(id -u)\"
		timeout 120 /lib/ld-linux-armhf.so.3 --library-path $SWU_LIBS $R/usr/bin/swupdate-client /tmp/attacker.swu" \
		>"$o/attacker.log" 2>&1
	echo "client exit status $?" >>"$o/attacker.log"
	stop "$_dp"
}

# install_step STEP UPDATE: one of several installs in turn (swupdate -i of
# /share/updates/UPDATE), its log, exit status and progress in $o/STEP.*,
# then how often the burner has started so far, the version the handler
# noted as burned, and whether the operator's leave is still there.
install_step() {
	UPDATE=$2
	install_update
	for _f in swupdate.log swupdate.rc progress.out; do mv "$o/$_f" "$o/$1.$_f" || exit 1; done
	{ cat "$o/burner.starts" 2>/dev/null || true; } | wc -l >"$o/$1.starts"
	cat /run/imgwrite/burned-version >"$o/$1.burned" 2>/dev/null || : >"$o/$1.burned"
	if [ -e /run/imgwrite/allow-older ]; then echo left; else echo gone; fi >"$o/$1.leave"
}

# allow_older VERSION: the operator's one-time leave to install VERSION over
# a newer firmware, as the README says to give it.
allow_older() {
	mkdir -p -m 700 /run/imgwrite && echo "$1" >/run/imgwrite/allow-older
}

# allow_older_theirs VERSION: root left the handler's directory writable by
# all, and another user writes the leave there; it must be theirs.
allow_older_theirs() {
	mkdir -p /run/imgwrite && chmod 777 /run/imgwrite &&
		as_user "echo $1 >/run/imgwrite/allow-older" &&
		[ "$(stat -c %u /run/imgwrite/allow-older)" = 65534 ] ||
		{ echo "another user could not write the leave" >&2; exit 1; }
}

# uptime_to FILE LABEL: the guest's uptime, to the hundredth of a second.
uptime_to() { read _up _ </proc/uptime && echo "$2 $_up" >>"$1"; }

# fresh_flash: the flash as a new device's (all erased) and /tmp as after a
# reboot, except for a running daemon's sockets, so that each timed burn
# starts where the first one did.
fresh_flash() {
	device_unload_flash && device_load_flash || { echo "no fresh flash" >&2; exit 1; }
	for _f in /tmp/* /tmp/.[!.]*; do
		case $_f in
		"$PROGRESS_SOCKET" | "$TMPDIR/sockinstctrl") ;;
		*) rm -rf "$_f" ;;
		esac
	done
	device_install_tmp
}

# The burner alone against an install, timed: KIND is regular or full, the
# image /share/updates/KIND.bin and its update KIND.swu; each function adds
# its LABEL-start and LABEL-end to $o/KIND.times.

# time_burn KIND: the burner alone, as the caller runs it, on the image
# staged in /tmp as the handler stages its copy.
time_burn() {
	fresh_flash
	cp "/share/updates/$1.bin" /tmp/firmware.bin || exit 1
	uptime_to "$o/$1.times" "burn-start"
	/share/imgwrite /tmp/firmware.bin >>"$o/burn.out" 2>&1
	echo $? >>"$o/$1.burn.rc"
	uptime_to "$o/$1.times" "burn-end"
}

# time_load: what starting SWUpdate alone costs, its loader and libraries.
time_load() {
	uptime_to "$o/load.times" "load-start"
	swu_run $R/usr/bin/swupdate -h >/dev/null 2>&1
	uptime_to "$o/load.times" "load-end"
}

# time_install KIND: swupdate -i of the update from a file in /tmp, with
# nothing else watching; the burner's own start and end are in burner.times.
time_install() {
	fresh_flash
	mkdir -m 700 /tmp/ota && cp "/share/updates/$1.swu" /tmp/ota/update.swu || exit 1
	uptime_to "$o/$1.times" "install-start"
	swupdate_cmd -i /tmp/ota/update.swu >>"$o/swupdate.log" 2>&1
	echo $? >>"$o/$1.swupdate.rc"
	uptime_to "$o/$1.times" "install-end"
}

# start_daemon: SWUpdate kept running, as on a device, with its web server
# on the device's loopback, and swupdate-progress watching it, which runs
# /run/ota-result at the end of each update: the outcome and the time go to
# a FIFO that the scenario waits on without polling (a poll would take the
# CPU from the install it times). The uploads are made ready here, in RAM,
# as a browser holds the file before it sends it.
DAEMON_URL=http://127.0.0.1:8080
UPLOAD_BOUNDARY=imgwrite-upload-7c1e
start_daemon() {
	ip link set lo up || exit 1
	rm -f /run/ota-done && mkfifo /run/ota-done || exit 1
	cat >/run/ota-result <<'RESULT'
#!/bin/sh
read up _ </proc/uptime
echo "$1 $up" >/run/ota-done
RESULT
	chmod 755 /run/ota-result
	for _kind in regular full; do
		{
			printf -- '--%s\r\nContent-Disposition: form-data; name="file"; filename="%s.swu"\r\n' \
				"$UPLOAD_BOUNDARY" "$_kind"
			printf 'Content-Type: application/octet-stream\r\n\r\n'
			cat "/share/updates/$_kind.swu"
			printf -- '\r\n--%s--\r\n' "$UPLOAD_BOUNDARY"
		} >"/run/ota-upload.$_kind" || exit 1
	done
	# What a swupdate -i before left behind is no daemon's.
	rm -f "$PROGRESS_SOCKET" "$TMPDIR/sockinstctrl"
	swupdate_cmd -w "-r $R/usr/share/swupdate/www -p $DAEMON_URL" >"$o/daemon.log" 2>&1 &
	_dp=$!
	wait_for 60 test -S "$PROGRESS_SOCKET" || { echo "the daemon made no progress socket" >&2; exit 1; }
	wait_for 60 wget -q -O /dev/null "$DAEMON_URL/" || { echo "the web server is not up" >&2; exit 1; }
	# The web server is a client of the progress socket too: the watcher
	# counts once it adds a connection of its own. Its bar goes nowhere:
	# drawn on the share it would take the CPU from the burner (Debian's
	# 2022.12 build refuses the -q its help lists).
	_clients=$(grep -c "$PROGRESS_SOCKET" /proc/net/unix)
	swu_run $R/usr/bin/swupdate-progress -w -e /run/ota-result >/dev/null 2>"$o/daemon-progress.err" &
	_dpp=$!
	wait_for 30 watching "$_clients" || { echo "swupdate-progress did not connect" >&2; exit 1; }
	# Opened both ways, so that neither side's open waits for the other.
	exec 3<>/run/ota-done
}
# The daemon and its watcher, by their PIDs (their end by TERM is no
# failure here).
stop_daemon() {
	exec 3<&-
	stop "$_dpp"
	stop "$_dp"
	return 0
}

watching() { kill -0 "$_dpp" 2>/dev/null && [ "$(grep -c "$PROGRESS_SOCKET" /proc/net/unix)" -gt "$1" ]; }
waiting() { [ "$(grep -c 'Waiting for requests' "$o/daemon.log")" -gt "$1" ]; }

# time_daemon KIND: the update uploaded to the running daemon as the web
# page does (POST /upload, multipart), from the upload's first byte to the
# end of the update (upload-start, upload-end when the web server has
# answered, and the outcome with its time in KIND.daemon.times). The
# request's head goes first and its body a moment later, as a browser sends
# them: SWUpdate 2022.12's web server loses the body's first bytes when they
# come in the same read as the head, and the install never starts.
time_daemon() {
	fresh_flash
	_length=$(wc -c <"/run/ota-upload.$1")
	_idle=$(grep -c 'Waiting for requests' "$o/daemon.log")
	uptime_to "$o/$1.times" "upload-start"
	{
		printf 'POST /upload HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: multipart/form-data; boundary=%s\r\nContent-Length: %s\r\n\r\n' \
			"$UPLOAD_BOUNDARY" "$_length"
		usleep 100000
		cat "/run/ota-upload.$1"
	} | timeout 60 nc 127.0.0.1 8080 >>"$o/$1.upload.answers" 2>&1
	uptime_to "$o/$1.times" "upload-end"
	read -t 30 _outcome _at <&3 || _outcome=none-within-30-s _at=
	echo "$_outcome $_at" >>"$o/$1.daemon.times"
	# Idle again before the next upload.
	wait_for 30 waiting "$_idle" || echo "the daemon did not come back idle" >>"$o/$1.upload.answers"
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
