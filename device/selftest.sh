#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Proves the virtual device: a boot on the default device, one with fault
# options and two scenarios, each checked on the host against what the flash
# must hold, and one with chip timing, whose flash operations must take the
# chip's figures longer than on the default device.
#
# usage: device/selftest.sh [--keep] [--cache DIR]
#   --keep   keep the work directory (printed) even when everything passed
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
keep=0
cache=${IMGWRITE_DEVICE_CACHE:-$repo/build/device}
while [ $# -gt 0 ]; do
  case $1 in
    --keep) keep=1; shift ;;
    --cache) cache=$2; shift 2 ;;
    *) echo "usage: device/selftest.sh [--keep] [--cache DIR]" >&2; exit 2 ;;
  esac
done

"$here/setup.sh" "$cache"

work=$(mktemp -d "${TMPDIR:-/tmp}/imgwrite-selftest.XXXXXX")
passed=0
failed=0
finish() {
  echo "selftest: $passed passed, $failed failed"
  if [ $failed -gt 0 ] || [ $keep = 1 ]; then
    echo "selftest: results kept in $work" >&2
  else
    rm -rf "$work"
  fi
}
trap finish EXIT

check() { # DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $what" >&2
  fi
}
same_file() { cmp -s "$1" "$2"; }
same_text() { [ "$(cat "$1" 2>/dev/null)" = "$2" ]; }

KiB=1024
erased() { # FILE BYTES: a flash image of BYTES erased bytes
  head -c "$2" /dev/zero | tr '\0' '\377' >"$1"
}
poke() { # IMAGE PAGE_INDEX PAGE_FILE
  dd if="$3" of="$1" bs=2048 seek="$2" count=1 conv=notrunc status=none
}

arm-linux-gnueabihf-gcc -static -O2 -Wall -Wextra -Werror \
  -o "$work/probe" "$here/selftest/probe.c"
arm-linux-gnueabihf-gcc -static -O2 -Wall -Wextra -Werror \
  -o "$work/opclock" "$here/selftest/opclock.c"

# Pages unlike erased flash and unlike each other.
head -c 2048 /dev/zero | tr '\0' 'A' >"$work/pageA"
head -c 2048 /dev/zero | tr '\0' 'B' >"$work/pageB"
head -c 2048 /dev/urandom >"$work/pageR"

share_with() { # DIR: a share holding the probe, the pages and the scenarios
  mkdir -p "$1"
  cp "$work/probe" "$work/opclock" "$work/pageA" "$work/pageB" "$work/pageR" "$here"/selftest/*.sh "$1/"
}

# --- boot 1: the default device ----------------------------------------------
# Its second scenario is the zero-timing half of the chip-timing check (boot 4).
s1=$work/default
share_with "$s1"
t0=$(date +%s%N)
rc=0
"$here/run.sh" --cache "$cache" --scenario basic.sh --scenario clock.sh "$s1" || rc=$?
t1=$(date +%s%N)
check "default boot runs its scenario (run.sh exit $rc)" [ $rc = 0 ]
o=$s1/out
e=$work/expect1
mkdir -p "$e"

proc_mtd='dev:    size   erasesize  name
mtd0: 00080000 00020000 "boot"
mtd1: 00400000 00020000 "kernel"
mtd2: 00700000 00020000 "rootfs"
mtd3: 00400000 00020000 "rescue"
mtd4: 00400000 00020000 "etc"
mtd5: 0ec80000 00020000 "data"'
check "/proc/mtd has the six named partitions" same_text "$o/proc-mtd" "$proc_mtd"
check "sysfs names follow /proc/mtd" same_text "$o/sys-names" "$(printf '%s\n' boot kernel rootfs rescue etc data)"

sizes=(512 4096 7168 4096 4096) # KiB, mtd0..mtd4
for n in 0 1 2 3 4; do
  erased "$e/mtd$n.bin" $((sizes[n] * KiB))
  poke "$e/mtd$n.bin" 0 "$work/pageA"
done
for p in 3456 3520 3568; do poke "$e/mtd2.bin" $p "$work/pageB"; done
for n in 0 1 2 3 4; do
  check "page writes land in mtd$n" same_file "$o/written/mtd$n.bin" "$e/mtd$n.bin"
done

# flash_erase rounds 0x6F8000 down to its block: 0x6E0000..0x700000 erased,
# the block before untouched.
erased "$e/mtd2-part.bin" $((7168 * KiB))
poke "$e/mtd2-part.bin" 0 "$work/pageA"
poke "$e/mtd2-part.bin" 3456 "$work/pageB"
check "flash_erase /dev/mtd2 0x6F8000 1 exits 0" \
  same_text "$o/erase-part.txt" "0 /usr/bin/flash_erase /dev/mtd2 0x6F8000 1 > /dev/null 2>&1"
check "flash_erase erases exactly the block holding 0x6F8000" \
  same_file "$o/after-part/mtd2.bin" "$e/mtd2-part.bin"

expect_erase=
for n in 0 1 2 3 4; do
  expect_erase+="0 LD_LIBRARY_PATH=\"/tmp/lib\" /tmp/bin/busybox flash_eraseall /dev/mtd$n > /dev/null 2>&1"$'\n'
done
check "the five flash_eraseall command lines exit 0" same_text "$o/eraseall.txt" "${expect_erase%$'\n'}"
for n in 0 1 2 3 4; do
  erased "$e/blank$n.bin" $((sizes[n] * KiB))
  check "flash_eraseall leaves mtd$n erased" same_file "$o/after-all/mtd$n.bin" "$e/blank$n.bin"
done

check "a page written to mtd1 reads back in the guest" same_text "$o/readback-cmp" same
check "a page written to mtd1 reads back on the host" same_file "$o/readback" "$work/pageR"

check "grep, mkdir and cp command lines exit 0" same_text "$o/cmds.txt" \
  "0 LD_LIBRARY_PATH=\"/tmp/lib\" /tmp/bin/busybox grep \"mtd\" /proc/mtd > /tmp/mtd.log
0 mkdir /tmp/proc
0 cp -f /proc/mtd /tmp/proc/"
check "busybox grep mtd lists the six partitions" same_text "$o/mtd.log" "$(grep mtd <<<"$proc_mtd")"
shim_size=$(wc -c <"$here/guest/busybox-shim")
check "/tmp holds the device's tools and what the commands left" same_text "$o/tmp.list" \
  "d - /tmp/bin
f $shim_size /tmp/bin/busybox
d - /tmp/lib
f $(grep mtd <<<"$proc_mtd" | wc -c) /tmp/mtd.log
d - /tmp/proc
f $(wc -c <<<"$proc_mtd") /tmp/proc/mtd"

check "run_capture records output and status" same_text "$o/again" "0 true
3 exit 3"
check "run_capture status file" same_text "$o/again.rc" 3
check "run_killed kills a running program" same_text "$o/killed.rc" 137
check "run_killed says it killed" same_text "$o/killed.kill" killed

# --- boot 2: another map, a bad block, a do-nothing erase tool, two scenarios --
s2=$work/faults
share_with "$s2"
rc=0
"$here/run.sh" --cache "$cache" --parts 8,8 --names alpha,beta --nandsim badblocks=1 \
  --eraseall-noop --scenario fault.sh --scenario fresh.sh "$s2" || rc=$?
check "fault boot runs both scenarios (run.sh exit $rc)" [ $rc = 0 ]
o=$s2/out
e=$work/expect2
mkdir -p "$e"
check "--parts and --names change the map; unnamed ones keep the simulator's name" same_text "$o/proc-mtd" \
  'dev:    size   erasesize  name
mtd0: 00100000 00020000 "alpha"
mtd1: 00100000 00020000 "beta"
mtd2: 0fe00000 00020000 "NAND simulator partition 2"'
check "--nandsim badblocks=1 marks a block of mtd0 bad" same_text "$o/bad_blocks" 1
check "flash_erase skips the bad block" grep -q 'Skipping bad block at 00020000' "$o/bad-erase.txt"
erased "$e/mtd1.bin" $((1024 * KiB))
cp "$e/mtd1.bin" "$e/blank1.bin"
poke "$e/mtd1.bin" 0 "$work/pageA"
check "--eraseall-noop: flash_eraseall exits 0" grep -q '^0 ' "$o/noop.txt"
check "--eraseall-noop: flash_eraseall erases nothing" same_file "$o/noop/mtd1.bin" "$e/mtd1.bin"
check "eraseall_noop off: flash_eraseall erases again" same_file "$o/real/mtd1.bin" "$e/blank1.bin"

erased "$e/blank0.bin" $((1024 * KiB))
check "a second scenario gets a fresh flash" same_file "$o/fresh/mtd0.bin" "$e/blank0.bin"
check "a second scenario gets a fresh /tmp" same_text "$o/fresh/tmp.list" \
  "d - /tmp/bin
f $shim_size /tmp/bin/busybox
d - /tmp/lib"
check "a second scenario keeps the run's erase option" same_text "$o/fresh/noop" on

# --- a failing scenario is reported as such ----------------------------------
s3=$work/failing
mkdir -p "$s3"
printf 'echo about to fail\nexit 7\n' >"$s3/scenario.sh"
rc=0
"$here/run.sh" --cache "$cache" "$s3" 2>"$work/failing.err" || rc=$?
check "a failing scenario makes run.sh exit 1" [ $rc = 1 ]
check "its status is recorded" same_text "$s3/scenario.rc" 7
check "its output is recorded" same_text "$s3/scenario.out" "about to fail"

rc=0
"$here/run.sh" --cache "$cache" --nandsim badblock=3 "$s3" 2>/dev/null || rc=$?
check "a misspelt nandsim parameter is refused (exit $rc)" [ $rc = 2 ]

# --- boot 4: chip timing ------------------------------------------------------
# Each kind of operation, timed call by call, must take longer by the chip's
# figure, within 10 %: median with chip timing minus median without. The
# simulator busy-waits per block erase erase_delay ms, per page program
# programm_delay + output_cycle x 2048 bytes, per page read access_delay +
# input_cycle x 2048 bytes, in whole microseconds (run.sh: 2 ms, 200 + 51 us,
# 25 + 51 us).
s4=$work/chip
share_with "$s4"
rc=0
"$here/run.sh" --cache "$cache" --timing chip --scenario clock.sh "$s4" || rc=$?
check "chip-timing boot runs its scenario (run.sh exit $rc)" [ $rc = 0 ]
added_within() { # KIND EXPECTED_US
  local zero chip
  zero=$(awk -v k="$1" '$1 == k { print $3 }' "$s1/out/clock.txt" 2>/dev/null)
  chip=$(awk -v k="$1" '$1 == k { print $3 }' "$s4/out/clock.txt" 2>/dev/null)
  [ -n "$zero" ] && [ -n "$chip" ] || return 1
  printf 'selftest: chip timing adds %5d us per %-7s (median %d -> %d us; chip %d us)\n' \
    $((chip - zero)) "$1" "$zero" "$chip" "$2"
  [ $((10 * (chip - zero - $2))) -le "$2" ] && [ $((10 * (zero + $2 - chip))) -le "$2" ]
}
check "chip timing adds 2 ms per block erase" added_within erase 2000
check "chip timing adds 251 us per page program" added_within program 251
check "chip timing adds 76 us per page read" added_within read 76

ms=$(((t1 - t0) / 1000000))
printf 'selftest: the default boot took %d.%01d s\n' $((ms / 1000)) $((ms % 1000 / 100))
[ $failed = 0 ]
