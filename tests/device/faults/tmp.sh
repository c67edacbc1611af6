# SPDX-License-Identifier: Apache-2.0
# ARG IMAGE:SIZE or IMAGE:ro. A /tmp of SIZE (a tmpfs of its own, with the
# device's tools put back), or a read-only one; the image lies in /run, a
# tmpfs that has room.
name=${ARG%:*} how=${ARG#*:}
mkdir -p /run/faults
stage "$name" /run/faults/firmware.bin
if [ "$how" = ro ]; then
	mount -t tmpfs -o mode=1777 tmpfs /tmp || exit 1
else
	mount -t tmpfs -o "size=$how,mode=1777" tmpfs /tmp || exit 1
fi
# The next scenario must find the device's own /tmp again.
trap 'umount /tmp; rm -rf /run/faults' EXIT
device_install_tmp || exit 1
[ "$how" = ro ] && { mount -o remount,ro /tmp || exit 1; }
burn /run/faults/firmware.bin
finish
