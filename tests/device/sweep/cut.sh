# SPDX-License-Identifier: Apache-2.0
# One cut point of the power-cut sweep, on a fresh device; sourced after ID,
# KIND, OLD, HOW and the cut's own settings are set. The device first holds
# older firmware (OLD), then a burn of KIND is cut, the flash is dumped to
# cut/, the device "reboots" (fresh /tmp, the caller stages the image and the
# tools again; the flash keeps what was programmed) and the same burn runs
# again. Leaves in /share/out/ID: stdout.N, stdout.N.err, status.N (run 1 is
# the cut one), cut/ (mtdN.bin, tmp.list), final.md5, and final/ when the
# flash after the second run differs from the model.
#
# How a cut lands where it is aimed (HOW):
#   sys   strace kills the burner on entering its N-th call of SYS, before
#         the call runs: pwrite64 N is the N-th page (or tag) the burner
#         programs. Only the burner runs at such points: its commands are over.
#   tool  an erase command runs its tool under strace, which holds it on
#         entering its W-th write to /dev/null (its progress lines: the first
#         before its erase request, the second after it); once the trace shows
#         the held call, the burner's whole process group is killed at once.
#         The erase request itself cannot be cut by a kill: the kernel
#         finishes it first.
#   mid   a cut inside the erase request, which no kill can reach: the tool is
#         held before its request as for tool, the group is killed, then the
#         first BLOCKS erase blocks are erased, as the kernel erases them in
#         order, and the power goes.
#   ref   no cut: the burn traced, for choosing the cut points.
. /lib/device.sh
o=/share/out/$ID
rm -rf "$o" && mkdir -p "$o/cut"
image=/tmp/firmware.bin
tool=/usr/sbin/flash_erase
calls=pwrite64,pread64,write,unlink,exit_group

cp "/share/images/$OLD.bin" "$image" || exit 1
/share/imgwrite "$image" >"$o/old.out" 2>&1 </dev/null
echo $? >"$o/old.status"
fresh_tmp
cp "/share/images/$KIND.bin" "$image" || exit 1

hold_tool() { # ARGS W: hold the tool run with these arguments at its W-th write
	mv "$tool" "$tool.real"
	printf '%s\n' "$1" >/run/cut.args
	cat >"$tool" <<WRAP
#!/bin/sh
if [ "\$*" = "\$(cat /run/cut.args)" ]; then
	exec /usr/bin/strace -o /run/cut.trace -P /dev/null -e trace=write \\
		-e inject=write:delay_enter=60s:when=$2 $tool.real "\$@"
fi
exec $tool.real "\$@"
WRAP
	chmod 755 "$tool"
	rm -f /run/cut.trace
}
release_tool() { mv -f "$tool.real" "$tool"; }

# held W: the trace shows W writes, the last one entered and not returned.
held() {
	[ -f /run/cut.trace ] || return 1
	[ "$(grep -c '^write(' /run/cut.trace)" -ge "$1" ] || return 1
	[ "$(grep -c '^write(.*) *= ' /run/cut.trace)" -lt "$1" ]
}

cut_group() { # W
	setsid /share/imgwrite "$image" >"$o/stdout.1" 2>"$o/stdout.1.err" </dev/null &
	pid=$!
	reached=no
	while kill -0 "$pid" 2>/dev/null; do
		if held "$1"; then
			kill -9 -- "-$pid"
			reached=yes
			break
		fi
		usleep 5000
	done
	wait "$pid"
	echo $? >"$o/status.1"
	while kill -0 -- "-$pid" 2>/dev/null; do usleep 5000; done
	echo "$reached" >"$o/reached"
	cp /run/cut.trace "$o/cut.trace" 2>/dev/null
}

case $HOW in
ref)
	strace -y -o "$o/ref.trace" -e trace=$calls /share/imgwrite "$image" \
		>"$o/stdout.1" 2>"$o/stdout.1.err" </dev/null
	echo $? >"$o/status.1"
	dump_mtd "$o/cut" 0 1 2 3 4
	exit 0
	;;
sys)
	strace -o /dev/null -e trace="$SYS" -e inject="$SYS:signal=SIGKILL:when=$N" \
		/share/imgwrite "$image" >"$o/stdout.1" 2>"$o/stdout.1.err" </dev/null
	echo $? >"$o/status.1"
	echo yes >"$o/reached"
	;;
tool)
	hold_tool "$ARGS" "$W"
	cut_group "$W"
	release_tool
	;;
mid)
	hold_tool "$ARGS" 1
	cut_group 1
	release_tool
	"$tool" "${ARGS%% *}" 0 "$BLOCKS" >/dev/null 2>&1
	;;
esac
list_tmp "$o/cut" && dump_mtd "$o/cut" 0 1 2 3 4 || exit 1

fresh_tmp
cp "/share/images/$KIND.bin" "$image" || exit 1
run_capture "$o/stdout.2" "$o/status.2" /share/imgwrite "$image"
sum_mtd "$o/final.md5" 0 1 2 3 4
cmp -s "$o/final.md5" "/share/model.$KIND.md5" || dump_mtd "$o/final" 0 1 2 3 4
exit 0
