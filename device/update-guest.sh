# SPDX-License-Identifier: Apache-2.0
# In the virtual device, for device/update.sh: SWUpdate's daemon (Debian's
# armhf build, from the share) with imgwrite's handler and page, until the
# host leaves control/stop. The host's settings are in update.conf.
. /lib/device.sh
. /share/update.conf
o=/share/out
mkdir -p "$o" /share/control
R=/share/swupdate
SWU_LIBS=$R/lib/arm-linux-gnueabihf:$R/usr/lib/arm-linux-gnueabihf
export LUA_PATH="/share/lua/?.lua"
swu_run() { /lib/ld-linux-armhf.so.3 --library-path "$SWU_LIBS" "$@"; }
# SWUpdate keeps the update's description and its control and progress
# sockets in TMPDIR: a directory of root's alone, never the shared /tmp
# (docs/over-the-air.md).
export TMPDIR=/run/swupdate
mkdir -p -m 700 "$TMPDIR" && chmod 700 "$TMPDIR" || exit 1

# wait_for TENTHS COMMAND...: until COMMAND succeeds; 1 when time is up.
wait_for() {
	_n=$1
	shift
	until "$@"; do
		_n=$((_n - 1))
		[ $_n -gt 0 ] || return 1
		usleep 100000
	done
}
stopped() { [ -e /share/control/stop ]; }

# The burner where the handler runs it.
cp /share/imgwrite /usr/bin/imgwrite && chmod 755 /usr/bin/imgwrite || exit 1
# Lua also looks in the current directory: a root-owned one.
cd /
swu_run $R/usr/bin/swupdate -v -b "0 1 2 3 4 5" -H "$UPDATE_HARDWARE" -k /share/cert.pem \
	--cert-purpose codeSigning -w "-r /share/www -p http://$DEVICE_NET_ADDR:8080" >"$o/swupdate.log" 2>&1 &
daemon=$!
wait_for 600 test -S "$TMPDIR/swupdateprog" || { echo "SWUpdate made no progress socket" >&2; exit 1; }
# Each update's outcome, a line in outcomes, for the host to print with the
# verdict from SWUpdate's log (swupdate-progress's own output is buffered).
printf '#!/bin/sh\necho "$1" >>%s/outcomes\n' "$o" >/run/outcome && chmod 755 /run/outcome || exit 1
swu_run $R/usr/bin/swupdate-progress -w -e /run/outcome >"$o/progress.out" 2>&1 &
watcher=$!
wait_for 600 wget -q -O /dev/null "http://$DEVICE_NET_ADDR:8080/" || { echo "the web server is not up" >&2; exit 1; }
: >/share/control/up
# The host says when; run.sh's timeout bounds the boot.
until stopped; do usleep 500000; done
kill "$watcher" "$daemon" 2>/dev/null
wait "$watcher" "$daemon" 2>/dev/null
sum_mtd "$o/flash.sums"
