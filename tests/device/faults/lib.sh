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

# hook_erase CODE: the scenario's first /usr/bin/flash_erase (the first
# command after the intake) runs CODE, shell text, before the real tool;
# unhook_erase puts the tool back, check_hooked says in error when CODE never
# ran.
hook_erase() {
	mkdir -p /run/faults
	cp /usr/bin/flash_erase /run/faults/flash_erase.real || exit 1
	{
		printf '#!/bin/sh\nif [ ! -e /run/faults/hooked ]; then\n\t: >/run/faults/hooked\n'
		printf '%s\n' "$1"
		printf 'fi\nexec /run/faults/flash_erase.real "$@"\n'
	} >/usr/bin/flash_erase
	chmod 755 /usr/bin/flash_erase
}
unhook_erase() { cp /run/faults/flash_erase.real /usr/bin/flash_erase; }
check_hooked() { [ -e /run/faults/hooked ] || echo "the erase hook never ran" >"$o/error"; }

# The files in /tmp and every partition, once the scenario is over.
finish() {
	list_tmp "$o" && dump_mtd "$o" 0 1 2 3 4 || exit 1
}
