# SPDX-License-Identifier: Apache-2.0
# ARG image:before|image:opened|proc.mtd. Another user of the device (nobody,
# through as_user) makes hard links to root's files on /tmp, which the kernel
# lets it do only with fs.protected_hardlinks=0, its own default on a device
# without systemd: set here, the value before and after in sysctl.
#   image:before  the user makes the image path a hard link to
#                 /tmp/bin/busybox; the caller starts the burner on it.
#   image:opened  the user stages the regular sample as its own file; strace
#                 holds the burner right after it opened the image,
#                 and the user then replaces the path by a hard link to
#                 /tmp/bin/busybox.
#   Then, the burn over, the user tries to write its own program into the
#   file it linked: attack.write says whether it could. busybox.before and
#   busybox.after: mode, owner and MD5 of /tmp/bin/busybox.
#   proc.mtd      during a full burn, from its first erase command, the user
#                 runs "ln /tmp/proc/mtd /tmp/keep"; then a regular burn.
#                 keep.during and keep.after: inode and link count of
#                 /tmp/proc/mtd and inode of /tmp/keep, at the link and
#                 after the second burn.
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
		# Held on return from the first call on the image by its name or
		# by a descriptor open on it: its open, or its first read if the
		# open named it otherwise.
		strace -o /run/faults/trace -P "$image" -e trace=openat,read,pread64 -e signal=none \
			-e inject=openat,read,pread64:delay_exit=3000000:when=1 \
			/share/imgwrite "$image" >"$o/stdout.1" 2>"$o/stdout.1.err" </dev/null &
		tracer=$!
		held=no
		for _ in $(seq 600); do
			grep -q DELAYED /run/faults/trace 2>/dev/null && { held=yes; break; }
			kill -0 $tracer 2>/dev/null || break
			usleep 50000
		done
		burner=$(cat "/proc/$tracer/task/$tracer/children" 2>/dev/null | tr -d ' ')
		if [ $held = yes ] && [ -n "$burner" ]; then
			as_user "$link"
			same_inode "$image" "$busybox" >"$o/linked"
			# The burner, still held in its open, has the staged file open
			# under a name that is gone.
			state=$(sed 's/.*) \(.\).*/\1/' "/proc/$burner/stat")
			fds=$(for f in /proc/"$burner"/fd/*; do readlink "$f"; done)
			case $fds in
			*"$image (deleted)"*) echo "held ($state) with the staged image open" ;;
			*) echo "not holding the staged image: $fds" ;;
			esac >"$o/opened"
		else
			echo "the burner was never held at its open of $image" >"$o/opened"
		fi
		wait $tracer
		echo $? >"$o/status.1"
		cp /run/faults/trace "$o/trace"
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
*)
	echo "hardlinks: no case $ARG" >"$o/error"
	;;
esac
for m in link write; do cp "/run/attacker/$m" "$o/attack.$m" 2>/dev/null; done
finish
