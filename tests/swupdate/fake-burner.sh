#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Stands in for the burner in handler_test.lua: the "image" is a script of
# what to do, a line each: out:TEXT (stdout), err:TEXT (stderr), ev:TEXT (the
# progress channel, descriptor 3), kill (SIGKILL itself), exit:N.
#   fake-burner.sh --progress 3 -- IMAGE
while IFS= read -r line; do
	case $line in
	out:*) printf '%s\n' "${line#out:}" ;;
	err:*) printf '%s\n' "${line#err:}" >&2 ;;
	ev:*) printf '%s\n' "${line#ev:}" >&3 ;;
	kill) kill -9 $$ ;;
	exit:*) exit "${line#exit:}" ;;
	esac
done <"$4"
exit 0
