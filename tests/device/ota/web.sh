# SPDX-License-Identifier: Apache-2.0
# The daemon with the project's page, for the browser on the host. Before
# each upload the host asks for the flash it needs (control/N.req holds
# "plain", or "noop": an erase that erases nothing, so that the next burn
# changes the flash and fails), and waits for control/N.ready; it leaves
# control/stop at the end, and the flash is read out. The flash's sums
# before each upload N are in sums.N, for the host to tell what it changed.
CASE=web
. /share/ota/guest.sh
# The address that run.sh --net forwards the host's loopback port to.
swupdate_cmd -w "-r /share/www -p http://$DEVICE_NET_ADDR:8080" >"$o/swupdate.log" 2>&1 &
sp=$!
echo "$sp" >"$o/daemon.pid"
asked() { [ -e "/share/control/$n.req" ] || [ -e /share/control/stop ]; }
n=1
while wait_for 300 asked; do
	[ -e "/share/control/$n.req" ] || break
	sum_mtd "$o/sums.$n" || exit 1
	case $(cat "/share/control/$n.req") in
	noop) eraseall_noop on ;;
	*) eraseall_noop off ;;
	esac
	: >"/share/control/$n.ready"
	n=$((n + 1))
done
[ -e /share/control/stop ] || echo "the host never said stop" >"$o/timeout"
stop "$sp"
eraseall_noop off
finish
