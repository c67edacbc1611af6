# SPDX-License-Identifier: Apache-2.0
# ARG removed|truncated|kernel|all. The full sample is burned as the old
# firmware; then the regular sample, with /usr/bin/flash_erase (the first
# command after intake) changing the image file before it runs the real tool:
# removed, or rewritten in place with /share/images/tamper_ARG.bin.
stage full
burn
mkdir -p /run/faults
cp /usr/bin/flash_erase /run/faults/flash_erase.real || exit 1
trap 'cp /run/faults/flash_erase.real /usr/bin/flash_erase; rm -rf /run/faults' EXIT
if [ "$ARG" = removed ]; then
	change="rm -f $image"
else
	change="cat /share/images/tamper_$ARG.bin >$image"
fi
cat >/usr/bin/flash_erase <<WRAPPER
#!/bin/sh
if [ ! -e /run/faults/tampered ]; then
	: >/run/faults/tampered
	$change
fi
exec /run/faults/flash_erase.real "\$@"
WRAPPER
chmod 755 /usr/bin/flash_erase
stage regular
burn
[ -e /run/faults/tampered ] || echo "the wrapper never ran" >"$o/error"
finish
