# SPDX-License-Identifier: Apache-2.0
# ARG PATH[:dangling|:planted]. A symbolic link planted at PATH, one of the
# burner's work files, pointing outside /tmp: at /victim/target (a file; for
# /tmp/proc the directory /victim/procdir), or with :dangling at /victim/new,
# which does not exist. With :planted, a world-writable file made there
# beforehand instead, held open by another process that writes into it once
# the bundle is split (when the first erase command runs). Then the full
# sample is burned. victims.before and victims.after list every file under
# /victim with its MD5.
planted=0
case $ARG in *:planted) planted=1 ;; esac
path=${ARG%:planted}
path=${path%:dangling}
rm -rf /victim
mkdir -p /victim/procdir
echo "a file outside /tmp" >/victim/target
echo "not a partition list" >/victim/procdir/mtd
target=/victim/target
[ "$path" = /tmp/proc ] && target=/victim/procdir
[ "$path" != "$ARG" ] && target=/victim/new
[ "$path" = /tmp/proc/mtd ] && mkdir -p /tmp/proc
if [ $planted = 0 ]; then
	ln -s "$target" "$path" || exit 1
else
	: >"$path" && chmod 666 "$path" || exit 1
	mkdir -p /run/faults
	cp /usr/bin/flash_erase /run/faults/flash_erase.real || exit 1
	trap 'cp /run/faults/flash_erase.real /usr/bin/flash_erase; rm -rf /run/faults' EXIT
	printf '#!/bin/sh\n: >/run/faults/go\nsleep 1\nexec /run/faults/flash_erase.real "$@"\n' \
		>/usr/bin/flash_erase
	chmod 755 /usr/bin/flash_erase
	sh -c 'exec 7<>"$1"; while [ ! -e /run/faults/go ]; do sleep 0.05; done; printf EVIL >&7' \
		sh "$path" &
fi
victims() { find /victim | LC_ALL=C sort | while read -r f; do
	if [ -f "$f" ]; then echo "$(md5sum <"$f" | cut -c1-32) $f"; else echo "- $f"; fi
done; }
victims >"$o/victims.before"
stage full
burn
wait
victims >"$o/victims.after"
rm -rf /victim
finish
