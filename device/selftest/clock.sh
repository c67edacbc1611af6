# SPDX-License-Identifier: Apache-2.0
# Guest half of the chip-timing check of device/selftest.sh: 16 block erases,
# then 1024 page programs and 1024 page reads in mtd1, each call timed alone.
# The same scenario runs once without and once with chip timing.
set -u
mkdir -p /share/out
/share/opclock /dev/mtd1 16 >/share/out/clock.txt
