#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# The power-cut sweep on the virtual ARM device: a full and a regular burn,
# each over older firmware, cut at many points spread over the whole run
# (intake, bundle split, inside each erase command, each region's write and
# verify passes, around the size tag write, after the last status line).
# After each cut the device "reboots" and the same burn runs again. Per cut
# point, OUT_DIR/table.txt records what the flash held after the cut and
# three checks:
#   a  no run reported a region done that it had not written and verified
#   b  the rootfs size tag was never on the flash beside an incomplete rootfs-r
#   c  the second burn exits 0 and leaves every partition as the model says
# The cut points are chosen from a reference burn traced on the device (one
# boot), then run each on a fresh device, in as many boots at once as there
# are processors. How a cut lands exactly where it is aimed: sweep/cut.sh.
#   run_sweep.sh IMGWRITE IMGPACK OUT_DIR
set -euo pipefail
[ $# = 3 ] || { echo "usage: run_sweep.sh IMGWRITE IMGPACK OUT_DIR" >&2; exit 2; }
imgwrite=$(realpath "$1") imgpack=$(realpath "$2") out=$(realpath -m "$3")
here=$(dirname "$(realpath "$0")")
repo=$(realpath "$here/../..")
sweep=$here/sweep
samples=$repo/tools/imgpack/samples
layout=$samples/standard.layout

bash "$repo/device/setup.sh" >/dev/null
rm -rf "$out" && mkdir -p "$out/share/images" "$out/share/out"
share=$out/share
cp "$imgwrite" "$share/imgwrite"
cp "$sweep/cut.sh" "$share/"

# New firmware: the samples. Old firmware on the device before each cut
# burn: the same layout and lengths, other bytes (the hexadecimal text upper
# cased), so that every page shows which of the two it came from.
IMGPACK=$imgpack sh "$samples/make-samples.sh" "$out/samples" >/dev/null
new=$out/samples/parts old=$out/old-parts
mkdir -p "$old/bundle"
for f in kernel rootfs nvram rescue bundle/flash_info bundle/hw_setting bundle/u_boot \
  bundle/u_env bundle/flash_layout bundle/u_logo; do
  tr a-f A-F <"$new/$f.bin" >"$old/$f.bin"
done
cp "$out/samples/regular.bin" "$out/samples/full.bin" "$share/images/"
"$imgpack" create "$share/images/old_regular.bin" --layout "$layout" --kernel "$old/kernel.bin" \
  --rootfs "$old/rootfs.bin" --nvram "$old/nvram.bin" >/dev/null
"$imgpack" create "$share/images/old_full.bin" --layout "$layout" --kernel "$old/kernel.bin" \
  --rootfs "$old/rootfs.bin" --nvram "$old/nvram.bin" --full --bundle-dir "$old/bundle" \
  --rescue "$old/rescue.bin" >/dev/null

kinds="regular full"
mkdir -p "$out/model"
for k in $kinds; do
  perl "$sweep/model.pl" "$layout" "$k" "$new" "$out/model/$k"
  perl "$sweep/model.pl" "$layout" "$k" "$old" "$out/model/old_$k"
  for n in 0 1 2 3 4; do echo "$(md5sum <"$out/model/$k/mtd$n.bin" | cut -c1-32) mtd$n"; done \
    >"$share/model.$k.md5"
done

scenario() { # FILE ID KIND HOW [VAR=VALUE...]
  local f=$1 id=$2 kind=$3 how=$4
  shift 4
  {
    printf "ID='%s'\nKIND=%s\nOLD=old_%s\nHOW=%s\n" "$id" "$kind" "$kind" "$how"
    for v in "$@"; do printf "%s='%s'\n" "${v%%=*}" "${v#*=}"; done
    printf '. /share/cut.sh\n'
  } >"$share/$f"
}

# --- the reference burns -------------------------------------------------------
start=$(date +%s)
ref_args=()
for k in $kinds; do
  scenario "ref-$k.sh" "ref-$k" "$k" ref
  ref_args+=(--scenario "ref-$k.sh")
done
echo "sweep: the reference burns, traced"
bash "$repo/device/run.sh" --follow 3 --timeout 300 "${ref_args[@]}" "$share" 3>&1 >"$out/ref.log" 2>&1 ||
  { echo "sweep: the reference boot failed"; tail -n 20 "$out/ref.log"; exit 1; }

# --- the cut points ------------------------------------------------------------
: >"$out/points"
for k in $kinds; do
  o=$share/out/ref-$k
  [ "$(cat "$o/status.1")" = 0 ] || { echo "sweep: the reference $k burn exited $(cat "$o/status.1")"; exit 1; }
  for n in 0 1 2 3 4; do
    cmp -s "$out/model/$k/mtd$n.bin" "$o/cut/mtd$n.bin" ||
      { echo "sweep: the reference $k burn left mtd$n unlike the model"; exit 1; }
  done
  awk -v kind="$k" -f "$sweep/points.awk" "$out/model/$k/regions" "$o/ref.trace" | sed "s/^/$k /" >>"$out/points"
done
if grep -q '^[a-z]* missing' "$out/points"; then
  echo "sweep: cut points not found in the reference burns:"; grep '^[a-z]* missing' "$out/points"; exit 1
fi
total=$(wc -l <"$out/points")

# Each boot costs about 8 s, each point about 6 s more; as many boots as
# processors, at least four points each.
boots=$(nproc)
[ $((total / boots)) -ge 4 ] || boots=$(((total + 3) / 4))
declare -a boot_args
i=0
while read -r kind how rest; do
  settings=${rest%% | *} lab=${rest#* | }
  id=$(printf '%02d' $((i + 1)))-$kind
  case $how in
    sys) read -r sys n <<<"$settings"; scenario "$id.sh" "$id" "$kind" sys "SYS=$sys" "N=$n" ;;
    tool) scenario "$id.sh" "$id" "$kind" tool "ARGS=${settings% *}" "W=${settings##* }" ;;
    mid) scenario "$id.sh" "$id" "$kind" mid "ARGS=${settings% *}" "BLOCKS=${settings##* }" ;;
  esac
  printf '%s\t%s\t%s\t%s %s\n' "$id" "$kind" "$lab" "$how" "$settings" >>"$out/labels"
  b=$((i % boots))
  boot_args[b]="${boot_args[b]:-} --scenario $id.sh"
  i=$((i + 1))
done <"$out/points"

echo "sweep: $total cut points, each on a fresh device, $boots boots at once"
for b in $(seq 0 $((boots - 1))); do
  n=$(wc -w <<<"${boot_args[b]}")
  # shellcheck disable=SC2086 # the scenario options are words
  # Bounded, with room for a loaded host: beside the test command's other
  # device steps a point took 20-25 s, and a boot cut off by its limit fails
  # every point it had not finished.
  (bash "$repo/device/run.sh" --follow 3 --timeout $((120 + 45 * n / 2)) --console "$out/boot$b.console" \
    ${boot_args[b]} "$share" \
    3>&1 >"$out/boot$b.log" 2>&1; echo $? >"$out/boot$b.rc") &
done
wait
failed_boots=0
for b in $(seq 0 $((boots - 1))); do
  [ "$(cat "$out/boot$b.rc")" = 0 ] || { failed_boots=$((failed_boots + 1)); tail -n 5 "$out/boot$b.log"; }
done
echo "sweep: $total cut points in $boots boots after a reference boot, $(( $(date +%s) - start )) s"

# --- the table -----------------------------------------------------------------
table=$out/table.txt
{
  printf '# kind\tcut point\thow\tcut run exit\tcut landed\tflash after the cut\ta\tb\tc\n'
} >"$table"
passed=0 failed=0
while IFS=$'\t' read -r id kind lab how; do
  o=$share/out/$id
  st=$(cat "$o/status.1" 2>/dev/null || echo none)
  reached=$(cat "$o/reached" 2>/dev/null || echo no)
  row=$(perl "$sweep/check.pl" "$o" "$out/model/$kind" "$out/model/old_$kind" "$share/model.$kind.md5")
  IFS=$'\t' read -r what a b c <<<"$row"
  cut=ok
  # Every cut must land, and where it was aimed: the cut run killed, the held
  # call reached, a page cut leaving exactly the pages before it, a tag cut
  # the tag missing before its write and present after it.
  [ "$st" = 137 ] && [ "$reached" = yes ] || cut="FAIL: not cut (exit $st, held call reached: $reached)"
  want=
  if [[ $lab =~ ^([a-z-]+)\ write\ pass:\ before\ page\ ([0-9]+)\ of\ ([0-9]+)$ ]]; then
    r=${BASH_REMATCH[1]} k=${BASH_REMATCH[2]} p=${BASH_REMATCH[3]}
    want="$r new $((k - 1))/$p"
    [ "$k" = 1 ] && want="$r erased"
  elif [[ $lab =~ ^([a-z-]+)\ verify\ pass: ]]; then
    want="${BASH_REMATCH[1]} new"
  fi
  case $lab in
    "rootfs size tag: just before"*) want="; none" ;;
    "rootfs size tag: just after"*) want="; tag" ;;
  esac
  [ "$cut" != ok ] || [ -z "$want" ] || [[ "$what" == *"$want"[,\;\ ]* || "$what" == *"$want" ]] ||
    cut="FAIL: the flash after the cut does not show '$want'"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$kind" "$lab" "$how" "$st" "$cut" "$what" "$a" "$b" "$c" >>"$table"
  if [ "$cut" = ok ] && [ "$a" = ok ] && [ "$b" = ok ] && [ "$c" = ok ]; then
    passed=$((passed + 1))
    rm -rf "$o/cut"/mtd?.bin "$o/final"
  else
    failed=$((failed + 1))
    echo "sweep.$id ($kind, $lab): FAILED: cut $cut; a $a; b $b; c $c"
  fi
done <"$out/labels"
column -t -s $'\t' "$table" >"$out/table.aligned.txt" 2>/dev/null || true
echo "sweep: $passed cut points passed, $failed failed; table in $table"
[ "$failed" = 0 ] && [ "$failed_boots" = 0 ]
