# SPDX-License-Identifier: Apache-2.0
# ARG 0|1: the fs.protected_* sysctls (symlinks, hardlinks, regular, fifos)
# the scenario runs under, recorded before and after in sysctl. Another user
# of the device (nobody) made /tmp/upload, where the caller stages the new
# regular image. Beside it lies an older image of root's (other): with
# protected_hardlinks=0 the user's own hard link to the older image root
# staged in /tmp for an earlier update; with 1, which forbids that link, a
# copy root once staged in /tmp/upload. Just before the burn the user renames
# it over the new image (attack.rename): the name now leads to a file of
# root's that nobody else may write, and the burner must refuse it because of
# the directory. Then the caller stages the new image in /tmp itself and the
# user tries the same rename there (attack.tmp), which the sticky /tmp
# forbids: that burn goes through.
sysctls="protected_symlinks protected_hardlinks protected_regular protected_fifos"
before=$(for s in $sysctls; do printf '%s ' "$(cat /proc/sys/fs/$s)"; done)
restore() { set -- $before; for s in $sysctls; do echo "$1" >/proc/sys/fs/$s; shift; done; }
trap 'restore; rm -rf /run/attacker' EXIT
for s in $sysctls; do echo "$ARG" >/proc/sys/fs/$s || exit 1; done
echo "fs.protected_* $before-> $(for s in $sysctls; do printf '%s ' "$(cat /proc/sys/fs/$s)"; done)" >"$o/sysctl"
rm -rf /run/attacker && mkdir -p /run/attacker && chown 65534:65534 /run/attacker || exit 1
as_user "mkdir -m 755 /tmp/upload" || exit 1
if [ "$ARG" = 0 ]; then
	cp /share/images/other.bin /tmp/firmware.bin || exit 1
	as_user "ln /tmp/firmware.bin /tmp/upload/older.bin" || exit 1
	rm -f /tmp/firmware.bin
else
	cp /share/images/other.bin /tmp/upload/older.bin || exit 1
fi
stat -c '%u %a %h' /tmp/upload/older.bin >"$o/older"
stage regular /tmp/upload/firmware.bin
as_user "mv -f /tmp/upload/older.bin /tmp/upload/firmware.bin && echo renamed >/run/attacker/rename"
burn /tmp/upload/firmware.bin
# The caller's safe place: /tmp itself.
cp /share/images/other.bin /tmp/upload/older.bin || exit 1
stage regular
as_user "if mv -f /tmp/upload/older.bin /tmp/firmware.bin 2>/dev/null; then echo renamed; else echo refused; fi \
	>/run/attacker/tmp"
burn
for m in rename tmp; do cp "/run/attacker/$m" "$o/attack.$m" 2>/dev/null; done
rm -rf /tmp/upload
finish
