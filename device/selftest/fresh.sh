# SPDX-License-Identifier: Apache-2.0
# Guest half of device/selftest.sh: the second scenario of one boot gets a
# new device.
. /lib/device.sh
set -u
out=/share/out/fresh
mkdir -p "$out"
dump_mtd "$out" 0
list_tmp "$out"
[ -e /run/device/eraseall-noop ] && echo on >"$out/noop" || echo off >"$out/noop"
