#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Stands in for the device's BusyBox on the host: the real grep, and an erase
# that fills a flash file with 0xFF as an erased NAND partition reads (or
# fails, where a case says so). A case
# may leave a hook at /dev/.hooks/APPLET.DEVICE, run before the applet, and
# one at APPLET.DEVICE.after, run after it: the moments another user acts while
# the burner waits for its command.
applet=$1
shift
hook=/dev/.hooks/$applet.${1##*/}
[ -x "$hook" ] && "$hook"
case "$applet" in
  grep)
    grep "$@"
    rc=$?
    [ -x "$hook.after" ] && "$hook.after"
    exit $rc
    ;;
  flash_eraseall)
    [ -n "${IMGWRITE_TOOL_LOG:-}" ] && echo "flash_eraseall $*" >>"$IMGWRITE_TOOL_LOG"
    # A case's failing erase: /dev/.faults/flash_eraseall.DEVICE holds the
    # exit status the tool gives, having erased nothing.
    fault=/dev/.faults/flash_eraseall.${1##*/}
    [ -e "$fault" ] && exit "$(cat "$fault")"
    size=$(stat -c %s "$1") || exit 1
    head -c "$size" /dev/zero | tr '\0' '\377' | dd of="$1" conv=notrunc status=none
    ;;
  *) echo "$applet: applet not found" >&2; exit 127 ;;
esac
