# SPDX-License-Identifier: Apache-2.0
# ARG BYTES:DEV:direct|reboot. The regular sample, the burner killed once it
# has written BYTES (DEV is the partition it is writing then, for the host's
# check); what /tmp and mtd1, mtd2 hold then goes to killed/. Then the same
# command again: at once (direct), or after a reboot, when /tmp is empty and
# the caller stages the image again (reboot).
bytes=${ARG%%:*} how=${ARG##*:}
stage regular
run=1
run_killed "wchar:$bytes" "$o/stdout.1" "$o/status.1" /share/imgwrite "$image"
note_image "$image"
list_tmp "$o/killed" && dump_mtd "$o/killed" 1 2 || exit 1
if [ "$how" = reboot ]; then
	fresh_tmp
	stage regular
fi
burn
finish
