# SPDX-License-Identifier: Apache-2.0
# ARG IMAGE: burned with the first erase hooked to note the out-of-memory
# killer's setting of the burner (the first imgwrite above the hook) and of
# the erase tool itself, in oom.during:
# "BURNER TOOL COMM". Another user filling the memory must not get the burn
# killed half way; the guest's root may set -1000, as a device's root may.
hook_erase "$(cat <<'HOOK'
burner=$PPID
while [ "$burner" -gt 1 ] && [ "$(cat /proc/$burner/comm)" != imgwrite ]; do
	burner=$(awk '/^PPid/ { print $2 }' /proc/$burner/status)
done
echo "$(cat /proc/$burner/oom_score_adj) $(cat /proc/self/oom_score_adj) $(cat /proc/$burner/comm)" >/run/faults/oom.during
HOOK
)"
echo "$(cat /proc/self/oom_score_adj)" >"$o/oom.caller"
stage "$ARG"
burn
check_hooked
unhook_erase
cp /run/faults/oom.during "$o/oom.during" 2>/dev/null
finish
