# SPDX-License-Identifier: Apache-2.0
# ARG image:before|image:theirs|proc.mtd. Another user of the device (nobody,
# through as_user) makes hard links to root's files on /tmp, which the kernel
# lets it do only with fs.protected_hardlinks=0, its own default on a device
# without systemd: set here, the value before and after in sysctl.
#   image:before  the user makes the image path a hard link to
#                 /tmp/bin/busybox; the caller starts the burner on it.
#   image:theirs  the user stages the regular sample as its own file, which
#                 it could rewrite at any moment of the burn: refused
#                 before it is read; the user then replaces the path by a
#                 hard link to /tmp/bin/busybox.
#   Then, the burn over, the user tries to write its own program into the
#   file it linked: attack.write says whether it could. busybox.before and
#   busybox.after: mode, owner and MD5 of /tmp/bin/busybox.
#   proc.mtd      during a full burn, from its first erase command, the user
#                 runs "ln /tmp/proc/mtd /tmp/keep"; then a regular burn.
#                 keep.during and keep.after: inode and link count of
#                 /tmp/proc/mtd and inode of /tmp/keep, at the link and
#                 after the second burn.
#   proc.mtd:window
#                 the user links the copy the moment `cp` has made it, before
#                 the burner reads it back: strace holds the burner's opens in
#                 /tmp/proc for 2 s (otherwise a moment: the user, woken by
#                 the new name, rarely wins it). keep.during: inode and link
#                 count of /tmp/proc/mtd and inode of /tmp/keep after the burn.
# attack.link is the user's own word that its link was made; linked says
# whether root saw the two names on one inode.
before=$(cat /proc/sys/fs/protected_hardlinks)
trap 'echo "$before" >/proc/sys/fs/protected_hardlinks; rm -rf /run/attacker /run/faults' EXIT
sysctl -w fs.protected_hardlinks=0 >/dev/null || exit 1
echo "fs.protected_hardlinks $before -> $(cat /proc/sys/fs/protected_hardlinks)" | tee "$o/sysctl"
# The user's own place, where it leaves its markers; nothing it runs comes
# from /share.
rm -rf /run/attacker /run/faults
mkdir -p /run/attacker /run/faults && chown 65534:65534 /run/attacker || exit 1
busybox=/tmp/bin/busybox
describe() { echo "$(stat -c '%a %u:%g' "$1") $(md5sum <"$1" | cut -c1-32)"; }
same_inode() { if [ "$1" -ef "$2" ]; then echo yes; else echo no; fi; }

case $ARG in
image:*)
	describe "$busybox" >"$o/busybox.before"
	link="ln -f $busybox $image && echo linked >/run/attacker/link"
	if [ "$ARG" = image:before ]; then
		as_user "$link"
		same_inode "$image" "$busybox" >"$o/linked"
		run=1
		run_capture "$o/stdout.1" "$o/status.1" /share/imgwrite "$image"
	else
		# Readable by the user whatever the modes of the host's build tree.
		cp /share/images/regular.bin /run/attacker/regular.bin &&
			chmod 644 /run/attacker/regular.bin || exit 1
		as_user "cp /run/attacker/regular.bin $image" || exit 1
		echo regular >"$o/staged.1"
		run=1
		run_capture "$o/stdout.1" "$o/status.1" /share/imgwrite "$image"
		if grep -qx "imgwrite: $image is another user's, refused" "$o/stdout.1.err"; then
			echo "refused unread" >"$o/opened"
		else
			echo "not refused as another user's: $(cat "$o/stdout.1.err")" >"$o/opened"
		fi
		# The user's own name, so theirs to replace by the link.
		as_user "$link"
		same_inode "$image" "$busybox" >"$o/linked"
	fi
	note_image "$image"
	as_user "if printf '#!/bin/sh\necho attacker code\n' >$busybox; then echo written; else echo refused; fi \
		>/run/attacker/write 2>/dev/null"
	describe "$busybox" >"$o/busybox.after"
	;;
proc.mtd)
	trap 'unhook_erase; echo "$before" >/proc/sys/fs/protected_hardlinks
		rm -rf /run/attacker /run/faults' EXIT
	hook_erase "$(cat <<'HOOK'
	. /lib/device.sh
	as_user "ln /tmp/proc/mtd /tmp/keep && echo linked >/run/attacker/link"
	echo "$(stat -c '%i %h' /tmp/proc/mtd) $(stat -c %i /tmp/keep)" >/run/faults/keep.during
HOOK
)"
	stage full
	burn
	check_hooked
	cp /run/faults/keep.during "$o/keep.during" 2>/dev/null
	same_inode /tmp/proc/mtd /tmp/keep >"$o/linked"
	stage regular
	burn
	echo "$(stat -c '%i %h' /tmp/proc/mtd) $(stat -c %i /tmp/keep)" >"$o/keep.after"
	# The link is root's inode: only root can remove it from the sticky /tmp.
	rm -f /tmp/keep
	;;
proc.mtd:window)
	as_user "n=0; until [ -e /tmp/proc/mtd ]; do n=\$((n + 1)); [ \$n -lt 1200 ] || exit 1; usleep 50000; done
		ln /tmp/proc/mtd /tmp/keep && echo linked >/run/attacker/link" &
	_ap=$!
	stage regular
	run=$((run + 1))
	run_capture "$o/stdout.$run" "$o/status.$run" strace -f --seccomp-bpf -qq -o /dev/null -P /tmp/proc \
		-e trace=openat -e inject=openat:delay_enter=2000000 /share/imgwrite "$image"
	note_image "$image"
	wait $_ap
	same_inode /tmp/proc/mtd /tmp/keep >"$o/linked"
	echo "$(stat -c '%i %h' /tmp/proc/mtd) $(stat -c %i /tmp/keep)" >"$o/keep.during"
	rm -f /tmp/keep
	;;
*)
	echo "hardlinks: no case $ARG" >"$o/error"
	;;
esac
for m in link write; do cp "/run/attacker/$m" "$o/attack.$m" 2>/dev/null; done
finish
