# SPDX-License-Identifier: Apache-2.0
# Shared by the fault scenarios in the guest; sourced after CASE and ARG are
# set. Each burner run N leaves in /share/out/CASE: stdout.N, stdout.N.err,
# status.N, staged.N (the image it was given) and image.N (the MD5 of the
# image file after the run, or "absent").
. /lib/device.sh
o=/share/out/$CASE
rm -rf "$o" && mkdir -p "$o"
image=/tmp/firmware.bin
run=0

# stage NAME [PATH]: what the caller does before it starts the burner.
stage() {
	cp "/share/images/$1.bin" "${2:-$image}" || exit 1
	echo "$1" >"$o/staged.$((run + 1))"
}

note_image() {
	if [ -e "$1" ]; then md5sum <"$1" | cut -c1-32; else echo absent; fi >"$o/image.$run"
}

# burn [PATH]: one run of the burner on the image, as the caller starts it.
burn() {
	run=$((run + 1))
	run_capture "$o/stdout.$run" "$o/status.$run" /share/imgwrite "${1:-$image}"
	note_image "${1:-$image}"
}

# The files in /tmp and every partition, once the scenario is over.
finish() {
	list_tmp "$o" && dump_mtd "$o" 0 1 2 3 4 || exit 1
}
