# SPDX-License-Identifier: Apache-2.0
# Two burners at once, as when a watchdog restarts the caller during a burn:
# the second starts once the first is writing the kernel and must refuse.
# first.during says whether the first was still running when the second
# ended.
stage regular
/share/imgwrite "$image" >"$o/stdout.1" 2>"$o/stdout.1.err" </dev/null &
first=$!
while kill -0 "$first" 2>/dev/null; do
	c=$(sed -n 's/^wchar: //p' "/proc/$first/io" 2>/dev/null)
	[ -n "$c" ] && [ "$c" -ge 20480 ] && break
	usleep 2000
done
run=1
burn
if kill -0 "$first" 2>/dev/null; then echo running; else echo ended; fi >"$o/first.during"
wait "$first"
echo $? >"$o/status.1"
run=1
note_image "$image"
finish
