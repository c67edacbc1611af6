# SPDX-License-Identifier: Apache-2.0
# The daemon with its web server, for the browser on the host: it serves
# until the host leaves /share/control/stop, then the flash is read out.
CASE=web
. /share/ota/guest.sh
# The address that run.sh --net forwards the host's loopback port to.
swupdate_cmd -w "-r $R/usr/share/swupdate/www -p http://$DEVICE_NET_ADDR:8080" >"$o/swupdate.log" 2>&1 &
sp=$!
echo "$sp" >"$o/daemon.pid"
wait_for 400 test -e /share/control/stop || echo "the host never said stop" >"$o/timeout"
stop "$sp"
finish
