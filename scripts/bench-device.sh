#!/bin/bash
# Burns one regular image on the virtual ARM device several times, in turn
# with the mtd-utils way of the same job (flashcp; nandwrite and nanddump) and
# with plain dd, all in one boot, and prints per-phase medians, the ratios and
# the burner's own share of a burn. Installs what it needs (Debian packages,
# as root). See bench/device/README.md.
#
# usage: scripts/bench-device.sh [--rounds N] [--warmup N]
#   --rounds N  counted rounds (default 5)
#   --warmup N  rounds run first and not counted (default 1)
# Everything goes to build/bench-device/; the report also to report.txt there.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

rounds=5
warmup=1
usage() { sed -n '8,11s/^# \{0,1\}//p' "$0" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) [ $# -ge 2 ] || usage; rounds=$2; shift 2 ;;
    --warmup) [ $# -ge 2 ] || usage; warmup=$2; shift 2 ;;
    *) usage ;;
  esac
done
[[ $rounds =~ ^[1-9][0-9]*$ && $warmup =~ ^[0-9]+$ ]] || usage

# Sizes that fill most of the kernel (4 MiB) and rootfs (7 MiB) partitions and
# end inside a page, as real parts do. Padded to the page they are whole
# 128 KiB blocks, so dd can read them back in blocks of either size.
kernel_len=$((0x380000 - 1234))
rootfs_len=$((0x680000 - 777))
tag_offset=$((0x6FF800))
page=2048

work=$root/build/bench-device
share=$work/share
jobs=$(nproc)

bash scripts/install-deps.sh
bash device/setup.sh >/dev/null

echo "== building"
cmake -S . -B build/armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-armhf.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DIMGWRITE_TOOLS=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build build/armhf -j "$jobs" --target imgwrite >/dev/null
cmake -S . -B build/host -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build/host -j "$jobs" --target imgpack >/dev/null
imgpack=$root/build/host/tools/imgpack/imgpack
rm -rf "$work"
mkdir -p "$share" "$work/parts"
arm-linux-gnueabihf-gcc -static -O2 -Wall -Wextra -Werror -o "$share/stamp" bench/device/stamp.c

echo "== packing the image"
# shellcheck source=../bench/device/parts.sh
. bench/device/parts.sh
part 2463534242 "$kernel_len" "$work/parts/kernel.bin"
part 88675123 "$rootfs_len" "$work/parts/rootfs.bin"
"$imgpack" create "$share/image.bin" --layout tools/imgpack/samples/standard.layout \
  --kernel "$work/parts/kernel.bin" --rootfs "$work/parts/rootfs.bin"
# The same image with one payload byte changed, which the burner refuses at
# its CRC check: it times the intake apart from the burn.
cp "$share/image.bin" "$share/image-badcrc.bin"
perl -e 'open(my $f, "+<", shift) or die; binmode $f; seek($f, 0x100000, 0); read($f, my $b, 1);
  seek($f, 0x100000, 0); print $f chr(ord($b) ^ 0x5A); close($f) or die' "$share/image-badcrc.bin"

# The sections the other methods write are cut out of the image as the packer
# reports them, then padded with erased bytes to the page: flashcp and dd
# write whole pages only, and the burner pads its last page the same way.
"$imgpack" info "$share/image.bin" --mtd tools/imgpack/samples/standard.mtd >"$work/info.txt"
section() { # NAME OUT PADDED_OUT; sets off and len
  off='' len=''
  read -r off len < <(awk -v s="$1" '$1 == s && $2 ~ /^0x/ && $3 ~ /^0x/ { print $2, $3; exit }' \
    "$work/info.txt")
  [ -n "$len" ] || { echo "bench-device: no $1 section in imgpack info" >&2; exit 1; }
  off=$((off)) len=$((len))
  dd if="$share/image.bin" of="$2" bs=64K iflag=skip_bytes,count_bytes skip=$off count=$len \
    status=none
  { cat "$2"; head -c $(((page - len % page) % page)) /dev/zero | tr '\0' '\377'; } >"$3"
}
section kernel "$work/kernel.section" "$share/kernel.pad"
kernel_off=$off
section rootfs-r "$work/rootfs.section" "$share/rootfs.pad"
rootfs_off=$off
cmp "$work/kernel.section" "$work/parts/kernel.bin"
cmp "$work/rootfs.section" "$work/parts/rootfs.bin"
kernel_pad=$(stat -c %s "$share/kernel.pad")
rootfs_pad=$(stat -c %s "$share/rootfs.pad")
{ head -c $((page - 4)) /dev/zero | tr '\0' '\377'; perl -e 'print pack("V", shift)' "$rootfs_len"; } \
  >"$share/tag.bin"

# What the two partitions must hold after any of the burns.
erased() { head -c "$1" /dev/zero | tr '\0' '\377'; }
expect_mtd1=$({ cat "$share/kernel.pad"; erased $((0x400000 - kernel_pad)); } | md5sum | cut -d' ' -f1)
expect_mtd2=$({ cat "$share/rootfs.pad"; erased $((tag_offset - rootfs_pad)); cat "$share/tag.bin"; } |
  md5sum | cut -d' ' -f1)

# The burner's external commands, timed apart in the guest exactly as it runs
# them; each must be in the binary, so a changed command is not timed stale.
cmd_census='LD_LIBRARY_PATH="/tmp/lib" /tmp/bin/busybox grep "mtd" /proc/mtd > /tmp/mtd.log'
cmd_mkdir='mkdir /tmp/proc'
cmd_snapshot='cp -f /proc/mtd /tmp/proc/'
cmd_erase_tag='/usr/bin/flash_erase /dev/mtd2 0x6F8000 1 > /dev/null 2>&1'
cmd_erase_kernel='LD_LIBRARY_PATH="/tmp/lib" /tmp/bin/busybox flash_eraseall /dev/mtd1 > /dev/null 2>&1'
cmd_erase_rootfs='LD_LIBRARY_PATH="/tmp/lib" /tmp/bin/busybox flash_eraseall /dev/mtd2 > /dev/null 2>&1'
for c in "$cmd_census" "$cmd_mkdir" "$cmd_snapshot" "$cmd_erase_tag" "$cmd_erase_kernel" "$cmd_erase_rootfs"; do
  grep -aqF "$c" build/armhf/imgwrite || { echo "bench-device: imgwrite no longer runs: $c" >&2; exit 1; }
done

cp build/armhf/imgwrite "$share/imgwrite"
cp bench/device/guest.sh "$share/bench.sh"
# None of the values holds a single quote.
{
  echo "ROUNDS=$rounds"
  echo "WARMUP=$warmup"
  echo "KERNEL_OFF=$kernel_off"
  echo "KERNEL_LEN=$kernel_len"
  echo "ROOTFS_OFF=$rootfs_off"
  echo "ROOTFS_LEN=$rootfs_len"
  echo "KERNEL_PAD=$kernel_pad"
  echo "ROOTFS_PAD=$rootfs_pad"
  echo "TAG_OFFSET=$tag_offset"
  echo "CMD_CENSUS='$cmd_census'"
  echo "CMD_MKDIR='$cmd_mkdir'"
  echo "CMD_SNAPSHOT='$cmd_snapshot'"
  echo "CMD_ERASE_TAG='$cmd_erase_tag'"
  echo "CMD_ERASE_KERNEL='$cmd_erase_kernel'"
  echo "CMD_ERASE_ROOTFS='$cmd_erase_rootfs'"
} >"$share/bench.conf"

echo "== burning on the virtual device: $((warmup + rounds)) rounds of five burns each"
start=$(date +%s)
bash device/run.sh --timeout $((180 + 150 * (warmup + rounds))) --scenario bench.sh "$share" >/dev/null ||
  { echo "bench-device: the device run failed; see $share/bench.out" >&2; exit 1; }
echo "   (one boot, $(($(date +%s) - start)) s)"
echo

awk -v warmup="$warmup" -v rounds="$rounds" -v kernel_len="$kernel_len" -v rootfs_len="$rootfs_len" \
  -v kernel_pad="$kernel_pad" -v rootfs_pad="$rootfs_pad" \
  -v expect_mtd1="$expect_mtd1" -v expect_mtd2="$expect_mtd2" \
  -f bench/device/report.awk "$share/records.txt" | tee "$work/report.txt"
exit "${PIPESTATUS[0]}"
