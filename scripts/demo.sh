#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# The main job, on the virtual ARM device: builds the burner for ARM and the
# packer for this machine, packs the sample full and regular images, boots the
# device, burns the full image and then the regular one as the caller would,
# shows what the burner printed, and checks every partition page for page
# against what the images say it must hold.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work=$root/build/demo
jobs=$(nproc)

bash scripts/install-deps.sh
bash device/setup.sh >/dev/null

echo "== building"
cmake -S . -B build/demo-arm -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-armhf.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DIMGWRITE_TOOLS=OFF >/dev/null
cmake --build build/demo-arm -j "$jobs" --target imgwrite >/dev/null
cmake -S . -B build/demo-host -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build/demo-host -j "$jobs" --target imgpack >/dev/null

echo "== packing the sample images"
rm -rf "$work" && mkdir -p "$work/share"
IMGPACK=$root/build/demo-host/tools/imgpack/imgpack sh tools/imgpack/samples/make-samples.sh "$work/samples"
cp build/demo-arm/imgwrite "$work/samples/full.bin" "$work/samples/regular.bin" "$work/share/"
cat >"$work/share/demo.sh" <<'SCENARIO'
. /lib/device.sh
for image in full regular; do
  cp /share/$image.bin /tmp/firmware.bin
  run_capture /share/$image.stdout /share/$image.status /share/imgwrite /tmp/firmware.bin
  fresh_tmp  # a reboot between the two upgrades: /tmp is RAM
done
dump_mtd /share 0 1 2 3 4
SCENARIO

echo "== burning on the virtual device"
bash device/run.sh --timeout 600 --scenario demo.sh "$work/share" >/dev/null
for image in full regular; do
  echo "---- imgwrite /tmp/firmware.bin ($image image), as the caller reads it:"
  cat "$work/share/$image.stdout"
  echo "---- exit status $(cat "$work/share/$image.status")"
done

# What the flash must hold: the full image's boot area and rescue system, the
# regular image's kernel and rootfs-r (written last), the rootfs size tag of
# the regular image, an erased etc partition; every other byte erased.
echo "== verdict"
expect=$work/expect
mkdir -p "$expect"
sizes=(0x80000 0x400000 0x700000 0x400000 0x400000)
for n in 0 1 2 3 4; do head -c $((sizes[n])) /dev/zero | tr '\0' '\377' >"$expect/mtd$n.bin"; done
place() { # IMAGE REGION PART_FILE
  local line dev off
  # The device and offset the packer's report resolves the region to.
  line=$(build/demo-host/tools/imgpack/imgpack info "$work/samples/$1.bin" \
    --mtd tools/imgpack/samples/standard.mtd |
    awk -v r="$2" '$2 == r { for (i = 3; i < NF; i++) if ($i ~ /^\/dev\/mtd/) print $i, $(i + 1) }')
  dev=${line% *} off=${line#* }
  dd if="$3" of="$expect/${dev#/dev/}.bin" bs=2048 seek=$((off / 2048)) conv=notrunc status=none
}
parts=$work/samples/parts
place full rescue "$parts/rescue.bin"
for piece in hw-setting:hw_setting u-boot:u_boot flash-layout:flash_layout u-env:u_env; do
  place full "${piece%%:*}" "$parts/bundle/${piece#*:}.bin"
done
place regular kernel "$parts/kernel.bin"
place regular rootfs-r "$parts/rootfs.bin"
tag=$(stat -c %s "$parts/rootfs.bin")
perl -e 'print pack("V", shift)' "$tag" |
  dd of="$expect/mtd2.bin" bs=1 seek=$((0x6FF800 + 2044)) conv=notrunc status=none

verdict=0
for n in 0 1 2 3 4; do
  if cmp -s "$expect/mtd$n.bin" "$work/share/mtd$n.bin"; then
    echo "/dev/mtd$n: match"
  else
    first=$(cmp "$expect/mtd$n.bin" "$work/share/mtd$n.bin" | awk '{print $5}' | tr -d , || true)
    echo "/dev/mtd$n: MISMATCH from page $(( (first - 1) / 2048 ))"
    verdict=1
  fi
done
exit $verdict
