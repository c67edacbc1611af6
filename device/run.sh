#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Boots the virtual ARM device, runs scenarios in it and powers it off.
# See device/README.md.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: device/run.sh [options] SHARE_DIR

Boots the virtual ARM device with SHARE_DIR mounted at /share and runs
/share/scenario.sh there as root with /bin/sh, on a freshly erased flash.
The scenario leaves its results in SHARE_DIR; the device adds NAME.out (the
scenario's stdout and stderr) and NAME.rc (its exit status) for scenario
NAME.sh, and console.log.

options:
  --scenario PATH    scenario to run, relative to SHARE_DIR; repeat to run
                     several in one boot, each on a fresh device (fresh
                     flash, fresh /tmp).  Default: scenario.sh
  --nandsim K=V      extra nandsim parameter, e.g. badblocks=3,9 or
                     weakpages=40 or bitflips=100; repeatable
  --geometry CHIP    2k (default): 2048-byte pages, 128 KiB erase blocks;
                     4k: 4096-byte pages, 256 KiB erase blocks, 1 KiB
                     sub-pages.  Same partition sizes in bytes on both
  --parts LIST       partition map in erase blocks (default 4,32,56,32,32,
                     with --geometry 4k 2,16,28,16,16)
  --names LIST       partition names, mtd0 first
                     (default boot,kernel,rootfs,rescue,etc,data)
  --eraseall-noop    /tmp/bin/busybox flash_eraseall succeeds but erases
                     nothing
  --timing MODE      how long flash operations take: none (default, as fast
                     as the simulator goes) or chip (a typical 2 KiB-page SLC
                     NAND: program 200 us, read 25 us, erase 2 ms per block,
                     25 ns per byte on the bus)
  --net HOSTPORT     a network: a virtio-net card on QEMU's user network
                     (restrict=on: the guest reaches nothing outside), the
                     guest at 10.0.2.15 with lo up, and 127.0.0.1:HOSTPORT on
                     this host forwarded to the guest's port 8080
  --firmware-version V
                     the version the device's firmware says it is: the line
                     "firmware V" in /etc/sw-versions of its root file
                     system, where imgwrite's SWUpdate handler reads it
                     (default: no such file)
  --timeout SEC      limit for the whole boot (default 120)
  --console FILE     console log (default SHARE_DIR/console.log)
  --follow FD        while the device runs, a line per scenario as it ends
                     (name, ok or FAILED and the exit status, seconds) and a
                     line after 20 s without one, on descriptor FD: 1 for
                     stdout, or 3 after 3>&1 when stdout goes to a log; see
                     device/follow.sh
  --kernel-log       kernel messages on the console too (loglevel=7)
  --cache DIR        cache of device/setup.sh (default $IMGWRITE_DEVICE_CACHE
                     or build/device)
  -h, --help         this text

exit status: 0 every scenario exited 0; 1 a scenario exited non-zero;
2 bad usage; 3 the device failed (did not boot, timed out, crashed).
EOF
}

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")

die_usage() { printf 'device/run: %s\n' "$*" >&2; usage >&2; exit 2; }

scenarios=()
nandsim=()
geometry=2k
parts=
names=boot,kernel,rootfs,rescue,etc,data
noop=0
timing=none
loglevel=3
timeout_s=120
net_port=
firmware_version=
console=
follow_fd=
cache=${IMGWRITE_DEVICE_CACHE:-$repo/build/device}
share=

while [ $# -gt 0 ]; do
  case $1 in
    --scenario) [ $# -ge 2 ] || die_usage "$1 needs a value"; scenarios+=("$2"); shift 2 ;;
    --nandsim) [ $# -ge 2 ] || die_usage "$1 needs a value"; nandsim+=("$2"); shift 2 ;;
    --geometry) [ $# -ge 2 ] || die_usage "$1 needs a value"; geometry=$2; shift 2 ;;
    --parts) [ $# -ge 2 ] || die_usage "$1 needs a value"; parts=$2; shift 2 ;;
    --names) [ $# -ge 2 ] || die_usage "$1 needs a value"; names=$2; shift 2 ;;
    --eraseall-noop) noop=1; shift ;;
    --timing) [ $# -ge 2 ] || die_usage "$1 needs a value"; timing=$2; shift 2 ;;
    --kernel-log) loglevel=7; shift ;;
    --timeout) [ $# -ge 2 ] || die_usage "$1 needs a value"; timeout_s=$2; shift 2 ;;
    --net) [ $# -ge 2 ] || die_usage "$1 needs a value"; net_port=$2; shift 2 ;;
    --firmware-version) [ $# -ge 2 ] || die_usage "$1 needs a value"; firmware_version=$2; shift 2 ;;
    --console) [ $# -ge 2 ] || die_usage "$1 needs a value"; console=$2; shift 2 ;;
    --follow) [ $# -ge 2 ] || die_usage "$1 needs a value"; follow_fd=$2; shift 2 ;;
    --cache) [ $# -ge 2 ] || die_usage "$1 needs a value"; cache=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    --) shift; break ;;
    -*) die_usage "unknown option $1" ;;
    *) [ -z "$share" ] || die_usage "one SHARE_DIR only"; share=$1; shift ;;
  esac
done
if [ $# -gt 0 ]; then
  [ -z "$share" ] && [ $# -eq 1 ] || die_usage "one SHARE_DIR only"
  share=$1
fi
[ -n "$share" ] || die_usage "SHARE_DIR missing"
[ -d "$share" ] || die_usage "SHARE_DIR $share is not a directory"
share=$(cd "$share" && pwd)
[ ${#scenarios[@]} -gt 0 ] || scenarios=(scenario.sh)

# The chips of the hardware revisions, as nandsim ids, and the standard
# partition map in each one's erase blocks.
case $geometry in
  2k) id_bytes=0x20,0xaa,0x00,0x15 parts=${parts:-4,32,56,32,32} ;;
  4k) id_bytes=0x2c,0xdc,0x90,0xa6 parts=${parts:-2,16,28,16,16} ;;
  *) die_usage "--geometry: 2k or 4k, got '$geometry'" ;;
esac
# Everything below ends up in the guest's shell, so only plain values pass.
[[ $parts =~ ^[0-9]+(,[0-9]+)*$ ]] || die_usage "--parts: erase block counts separated by commas"
[[ $names =~ ^[A-Za-z0-9_.-]+(,[A-Za-z0-9_.-]+)*$ ]] || die_usage "--names: names of [A-Za-z0-9_.-] separated by commas"
[[ $timeout_s =~ ^[0-9]+$ ]] && [ "$timeout_s" -gt 0 ] || die_usage "--timeout: seconds"
[[ -z $firmware_version || $firmware_version =~ ^[A-Za-z0-9.+~_-]+$ ]] ||
  die_usage "--firmware-version: letters, digits and . + ~ _ -, got '$firmware_version'"
# The guest's address on QEMU's user network, and the port forwarded to it.
guest_addr=10.0.2.15 guest_port=8080
net=(-net none)
if [ -n "$net_port" ]; then
  [[ $net_port =~ ^[1-9][0-9]*$ ]] && [ "$net_port" -le 65535 ] || die_usage "--net: a port number, got '$net_port'"
  net=(-netdev "user,id=n0,restrict=on,hostfwd=tcp:127.0.0.1:$net_port-$guest_addr:$guest_port"
       -device virtio-net-device,netdev=n0)
fi
for s in "${scenarios[@]}"; do
  [[ $s =~ ^[A-Za-z0-9_][A-Za-z0-9_./-]*\.sh$ && $s != *..* ]] ||
    die_usage "--scenario: a .sh path inside SHARE_DIR, got '$s'"
  [ -f "$share/$s" ] || die_usage "no scenario $share/$s"
done
[ -n "$console" ] || console=$share/console.log
if [ -n "$follow_fd" ]; then
  [[ $follow_fd =~ ^[1-9]$ ]] && { true >&"$follow_fd"; } 2>/dev/null ||
    die_usage "--follow: a descriptor open for writing, 1-9, got '$follow_fd'"
fi

# Chip timing: datasheet figures of a typical SLC NAND with 2 KiB pages and
# 128 KiB blocks (see device/README.md). The simulator busy-waits them out in
# the calling process: per page program programm_delay + output_cycle x 2048,
# per page read access_delay + input_cycle x 2048, per block erase_delay (in
# whole milliseconds).
case $timing in
  none) ;;
  chip) nandsim+=(do_delays=1 programm_delay=200 access_delay=25 erase_delay=2
                  input_cycle=25 output_cycle=25) ;;
  *) die_usage "--timing: none or chip, got '$timing'" ;;
esac

qemu_err=
fail() {
  printf 'device/run: error: %s\n' "$*" >&2
  if [ -n "$qemu_err" ] && [ -s "$qemu_err" ]; then
    printf -- '--- qemu:\n' >&2
    tail -n 20 "$qemu_err" >&2
  fi
  printf -- '--- last lines of %s:\n' "$console" >&2
  tail -n 30 "$console" >&2 2>/dev/null || true
  exit 3
}

# Brings a missing or outdated cache up to date; a fraction of a second when
# it is current.
"$here/setup.sh" "$cache" || fail "device/setup.sh failed"
cache=$(cd "$cache" && pwd)

# The simulator ignores unknown parameters, so a typo would silently drop a
# fault; check them against the module's own list.
for p in "${nandsim[@]}"; do
  [[ $p =~ ^[a-z_]+=[A-Za-z0-9,._:-]+$ ]] || die_usage "--nandsim: KEY=VALUE, got '$p'"
  key=${p%%=*}
  case $key in
    id_bytes|first_id_byte|second_id_byte|third_id_byte|fourth_id_byte|parts)
      die_usage "--nandsim $key: the chip is chosen with --geometry, the map with --parts" ;;
  esac
  grep -qx "$key" "$cache/armhf/nandsim.params" ||
    die_usage "--nandsim $key: nandsim has no such parameter (it has: $(tr '\n' ' ' <"$cache/armhf/nandsim.params"))"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/imgwrite-device.XXXXXX")
qemu_pid='' follower=''
# A run.sh that is stopped early takes its device and follower with it.
# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() {
  [ -z "$qemu_pid" ] || kill "$qemu_pid" 2>/dev/null || true
  [ -z "$follower" ] || kill "$follower" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
qemu_err=$work/qemu.err

# The guest scripts and this run's settings travel as a second cpio archive
# appended to the cached base; the kernel unpacks both in order.
ov=$work/overlay
mkdir -p "$ov/lib/device" "$ov/etc"
install -m 0755 "$here/guest/init" "$ov/init"
install -m 0644 "$here/guest/device.sh" "$ov/lib/device.sh"
install -m 0755 "$here/guest/busybox-shim" "$ov/lib/device/busybox-shim"
# Another user of the device, for scenarios that act as one (as_user).
printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/sh\n' >"$ov/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' >"$ov/etc/group"
[ -z "$firmware_version" ] || printf 'firmware %s\n' "$firmware_version" >"$ov/etc/sw-versions"
token=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
{
  printf "DEVICE_TOKEN='%s'\n" "$token"
  printf "DEVICE_ID_BYTES='%s'\n" "$id_bytes"
  printf "DEVICE_PARTS='%s'\n" "$parts"
  printf "DEVICE_NAMES='%s'\n" "$names"
  printf "DEVICE_NANDSIM='%s'\n" "${nandsim[*]}"
  printf "DEVICE_ERASEALL_NOOP=%s\n" "$noop"
  printf "DEVICE_SCENARIOS='%s'\n" "${scenarios[*]}"
  printf "DEVICE_NET=%s\n" "$([ -n "$net_port" ] && echo 1 || echo 0)"
  printf "DEVICE_NET_ADDR='%s'\n" "$guest_addr"
} >"$ov/etc/device.conf"
(cd "$ov" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$work/overlay.cpio"
cat "$cache/armhf/base.cpio" "$work/overlay.cpio" >"$work/initrd"

for s in "${scenarios[@]}"; do rm -f "$share/${s%.sh}.rc" "$share/${s%.sh}.out"; done
mkdir -p "$(dirname "$console")"
: >"$console"

# Software emulation: KVM on this kind of host cannot run the ARM guest.
# It runs in the background only so that the follower knows when it ends.
set +e
timeout --kill-after=5 "$timeout_s" qemu-system-arm \
  -M virt,highmem=off -cpu cortex-a15 -m 512 -smp 1 -accel tcg \
  -nographic -monitor none -serial "file:$console" "${net[@]}" -no-reboot \
  -kernel "$cache/armhf/vmlinuz" -initrd "$work/initrd" \
  -append "console=ttyAMA0 loglevel=$loglevel panic=-1 rdinit=/init cryptomgr.notests=1" \
  -fsdev "local,id=fs0,path=${share//,/,,},security_model=none" \
  -device virtio-9p-device,fsdev=fs0,mount_tag=host \
  </dev/null >"$qemu_err" 2>&1 &
qemu_pid=$!
if [ -n "$follow_fd" ]; then
  bash "$here/follow.sh" "$console" "$qemu_pid" >&"$follow_fd" 2>&1 </dev/null &
  follower=$!
fi
wait "$qemu_pid"
qrc=$?
qemu_pid=''
# The follower reads what is left of the console and ends within a second.
[ -z "$follower" ] || wait "$follower"
follower=''
set -e

[ $qrc -ne 124 ] && [ $qrc -ne 137 ] || fail "no power-off within ${timeout_s}s"
[ $qrc -eq 0 ] || fail "qemu exited with status $qrc"
if grep -q "^DEVICE-FAIL $token" "$console"; then
  fail "$(grep -m1 "^DEVICE-FAIL $token" "$console" | cut -d' ' -f3-)"
fi
done_line=$(grep -m1 "^DEVICE-DONE $token " "$console" | tr -d '\r') ||
  fail "the device stopped before it finished (no completion line on the console)"

status=0
for s in "${scenarios[@]}"; do
  rcf=$share/${s%.sh}.rc
  [ -s "$rcf" ] || fail "scenario $s left no exit status"
  r=$(cat "$rcf")
  if [ "$r" != 0 ]; then
    status=1
    printf 'device/run: scenario %s exited %s; last lines of its output:\n' "$s" "$r" >&2
    tail -n 20 "$share/${s%.sh}.out" >&2 || true
  fi
done
printf 'device/run: %s\n' "${done_line#DEVICE-DONE "$token" }" >&2
exit $status
