# SPDX-License-Identifier: Apache-2.0
# ARG removed|truncated|kernel|all. The full sample is burned as the old
# firmware; then the regular sample, with /usr/bin/flash_erase (the first
# command after intake) changing the image file before it runs the real tool:
# removed, or rewritten in place with /share/images/tamper_ARG.bin.
stage full
burn
if [ "$ARG" = removed ]; then
	change="rm -f $image"
else
	change="cat /share/images/tamper_$ARG.bin >$image"
fi
trap 'unhook_erase; rm -rf /run/faults' EXIT
hook_erase "$change"
stage regular
burn
check_hooked
finish
