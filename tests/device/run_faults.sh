#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Fault scenarios on the virtual ARM device: bad erase blocks, pages that fail
# to program or to read back, bit flips, an erase tool that erases nothing,
# an erase of the etc partition that fails, misplaced regions, a /tmp without
# room, an image changed during the burn, a burn killed mid-write, links
# planted at the burner's work files, hard links another user makes to root's
# files (image path, snapshot), and an older image another user renames over
# the new one. The
# cases are the table in faults/cases; each runs on a fresh device, the cases
# of one set of device options in one boot, as many boots at once as there
# are processors. Every case's stdout, exit status, image file, files in /tmp
# and flash are compared with what the table says.
#   run_faults.sh IMGWRITE IMGPACK OUT_DIR [CASE...]
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: run_faults.sh IMGWRITE IMGPACK OUT_DIR [CASE...]" >&2; exit 2; }
imgwrite=$(realpath "$1") imgpack=$(realpath "$2") out=$(realpath -m "$3")
shift 3
here=$(dirname "$(realpath "$0")")
repo=$(realpath "$here/../..")
faults=$here/faults
samples=$repo/tools/imgpack/samples

table() { grep -v -e '^#' -e '^[[:space:]]*$' "$1"; }

declare -A case_boot case_guest case_arg case_status case_stdout case_image case_tmp case_flash
all_cases=()
while read -r name boot guest arg status stdout image tmp flash; do
  all_cases+=("$name")
  case_boot[$name]=$boot case_guest[$name]=$guest case_arg[$name]=$arg
  case_status[$name]=$status case_stdout[$name]=$stdout case_image[$name]=$image
  case_tmp[$name]=$tmp case_flash[$name]=$flash
done < <(table "$faults/cases")
[ $# -gt 0 ] || set -- "${all_cases[@]}"
for c in "$@"; do
  [ -n "${case_boot[$c]:-}" ] || { echo "run_faults: no case $c in faults/cases" >&2; exit 2; }
done

bash "$repo/device/setup.sh" >/dev/null
rm -rf "$out" && mkdir -p "$out"
images=$out/images parts=$out/parts expect=$out/expect
mkdir -p "$images" "$parts" "$expect"

# --- parts and images --------------------------------------------------------

IMGPACK=$imgpack sh "$samples/make-samples.sh" "$out/samples" >/dev/null
cp -r "$out/samples/parts" "$parts/sample"

# gen NAME SEED BYTES FILE: pseudo-random bytes, each 2048-byte page led by
# the part's name and page number, so a page out of place shows where it
# came from.
gen() {
  perl -e 'my ($name, $x, $n) = @ARGV; my $pool = "";
    for (1 .. 8192) { $x = ($x * 1103515245 + 12345) % 2147483648; $pool .= pack("V", $x >> 3) }
    my $s = "";
    for (my $p = 0; length($s) < $n; $p++) {
      my $h = sprintf("%s page %06x ", $name, $p);
      $s .= $h . substr($pool, ($p * 4099) % 16384, 2048 - length($h));
    }
    print substr($s, 0, $n);' "$1" "$2" "$3" >"$4"
}
mkdir -p "$parts/other" "$parts/big"
gen other-kernel 31 200000 "$parts/other/kernel.bin"
gen other-rootfs 32 500000 "$parts/other/rootfs.bin"
gen other-nvram 33 3000 "$parts/other/nvram.bin"
# As large as their partitions allow: the kernel fills mtd1, rootfs-r stops
# short of the size tag page, the rescue system fills mtd3; each ends in a
# partial page.
gen big-kernel 41 $((0x400000 - 0xff)) "$parts/big/kernel.bin"
gen big-rootfs 42 $((0x6FF800 - 0x1ff)) "$parts/big/rootfs.bin"
gen big-rescue 43 $((0x400000 - 0x2ff)) "$parts/big/rescue.bin"
cp "$parts/sample/nvram.bin" "$parts/big/"
cp -r "$parts/sample/bundle" "$parts/big/"

# The changes the tampered images carry, applied to the parts so that the
# flash they leave can be worked out.
tamper_text="changed after intake"
kernel_at=$((4 + 1024 + 4 + 4 + $(stat -c %s "$parts/sample/nvram.bin") + 4))
cp -r "$parts/sample" "$parts/patched"
printf '%s' "$tamper_text" | dd of="$parts/patched/kernel.bin" bs=1 seek=$((0x10000)) conv=notrunc status=none
cp -r "$parts/sample" "$parts/upper"
for p in kernel rootfs nvram; do tr a-f A-F <"$parts/sample/$p.bin" >"$parts/upper/$p.bin"; done

layout_file() { [ "$1" = standard ] && echo "$samples/standard.layout" || echo "$faults/layouts/$1.layout"; }

declare -A img_kind img_layout img_parts
while read -r name kind layout set; do
  img_kind[$name]=$kind img_layout[$name]=$(layout_file "$layout") img_parts[$name]=$parts/$set
  p=$parts/$set
  full=()
  [ "$kind" = full ] && full=(--full --bundle-dir "$p/bundle" --rescue "$p/rescue.bin")
  "$imgpack" create "$images/$name.bin" --layout "${img_layout[$name]}" --kernel "$p/kernel.bin" \
    --rootfs "$p/rootfs.bin" --nvram "$p/nvram.bin" "${full[@]}" >/dev/null
done < <(table "$faults/images")

# What a hard link at the image path to /tmp/bin/busybox holds, as long as
# no one has written through it.
cp "$repo/device/guest/busybox-shim" "$images/busybox.bin"

# The regular sample changed after it was packed: its header and CRC stay.
head -c 131072 "$images/regular.bin" >"$images/tamper_truncated.bin"
cp "$images/regular.bin" "$images/tamper_kernel.bin"
printf '%s' "$tamper_text" |
  dd of="$images/tamper_kernel.bin" bs=1 seek=$((kernel_at + 0x10000)) conv=notrunc status=none
tr a-f A-F <"$images/regular.bin" >"$images/tamper_all.bin"
# The first 4 KiB of the kernel rewritten and two bytes at its end chosen so
# that the image's CRC still holds ($FORGE: the host-built tests/e2e/forge).
cp "$images/regular.bin" "$images/tamper_forged.bin"
"${FORGE:?FORGE names the forging tool}" "$images/tamper_forged.bin" 0 4096

# --- what the flash must hold ------------------------------------------------

# The standard device: partition starts and sizes.
starts=(0 $((0x80000)) $((0x480000)) $((0xB80000)) $((0xF80000)))
sizes=($((0x80000)) $((0x400000)) $((0x700000)) $((0x400000)) $((0x400000)))
tag_offset=$((0x6FF800))
mkdir -p "$expect/erased"
for n in 0 1 2 3 4; do head -c "${sizes[n]}" /dev/zero | tr '\0' '\377' >"$expect/erased/mtd$n.bin"; done

part_file() {
  case $1 in
    kernel) echo kernel.bin ;; rootfs-r) echo rootfs.bin ;; rescue) echo rescue.bin ;;
    hw-setting) echo bundle/hw_setting.bin ;; u-boot) echo bundle/u_boot.bin ;;
    u-env) echo bundle/u_env.bin ;; flash-layout) echo bundle/flash_layout.bin ;;
  esac
}
# The address the layout file gives a region.
address_of() {
  local a
  a=$(sed 's/#.*//' "$1" | awk -v r="$2" '$1 == r { print $2 }')
  [ -n "$a" ] || { echo "run_faults: no $2 in $1" >&2; return 1; }
  echo $((16#${a#0x}))
}
# put DIR ADDRESS FILE [BYTES]: a region's bytes at a flash address.
put() {
  local n=0
  while [ $n -lt 5 ] && [ "$2" -ge $((starts[n] + sizes[n])) ]; do n=$((n + 1)); done
  head -c "${4:-$(stat -c %s "$3")}" "$3" |
    dd of="$1/mtd$n.bin" bs=64K seek=$(($2 - starts[n])) oflag=seek_bytes conv=notrunc status=none
}
blank() { # DIR N [OFF LEN]
  if [ $# = 2 ]; then cp "$expect/erased/mtd$2.bin" "$1/mtd$2.bin"; return; fi
  head -c $(($4)) /dev/zero | tr '\0' '\377' |
    dd of="$1/mtd$2.bin" bs=64K seek=$(($3)) oflag=seek_bytes conv=notrunc status=none
}
tag() { # DIR LEN
  blank "$1" 2 $tag_offset 2048
  perl -e 'print pack("V", shift)' $(($2)) |
    dd of="$1/mtd2.bin" bs=1 seek=$((tag_offset + 2044)) conv=notrunc status=none
}
# A good burn: the partitions of the image's sequence erased, the block with
# the size tag too, every region at its address, the tag last.
burn_model() { # DIR IMAGE
  local dir=$1 name=$2 p=${img_parts[$2]} regions n r
  if [ "${img_kind[$name]}" = full ]; then
    for n in 0 1 2 3 4; do blank "$dir" $n; done
    regions="rescue kernel rootfs-r hw-setting u-boot flash-layout u-env"
  else
    blank "$dir" 1; blank "$dir" 2
    regions="kernel rootfs-r"
  fi
  blank "$dir" 2 0x6E0000 0x20000
  for r in $regions; do put "$dir" "$(address_of "${img_layout[$name]}" "$r")" "$p/$(part_file "$r")"; done
  tag "$dir" "$(stat -c %s "$p/rootfs.bin")"
}
# flash_model DIR SPEC: the flash a case must leave, from its flash column.
flash_model() {
  local dir=$1 step a
  mkdir -p "$dir" && cp "$expect/erased/"mtd*.bin "$dir/" && : >"$dir/unreadable"
  [ "$2" = erased ] && return 0
  for step in ${2//+/ }; do
    IFS=: read -r -a a <<<"$step"
    case ${a[0]} in
      blank) blank "$dir" "${a[@]:1}" ;;
      tag) tag "$dir" "${a[1]}" ;;
      prefix) put "$dir" "$(address_of "${img_layout[${a[1]}]}" "${a[2]}")" \
                "${img_parts[${a[1]}]}/$(part_file "${a[2]}")" "${a[3]}" ;;
      unreadable) echo "${a[1]} $((a[2])) $((a[3]))" >>"$dir/unreadable" ;;
      *) [ -n "${img_kind[$step]:-}" ] || { echo "run_faults: bad flash step $step" >&2; return 1; }
         burn_model "$dir" "$step" ;;
    esac
  done
}

# first_difference A B: the first page where two dumps differ, or nothing.
first_difference() {
  local at
  at=$(cmp "$1" "$2" 2>/dev/null | awk '{ print $5 }' | tr -d ,) || true
  [ -z "$at" ] || echo $(((at - 1) / 2048))
}
# compare_flash EXPECTED ACTUAL: one "mtdN from page P" per partition that
# differs; pages listed as unreadable are left out on both sides.
compare_flash() {
  local n page exp act off len
  for n in 0 1 2 3 4; do
    exp=$1/mtd$n.bin act=$2/mtd$n.bin
    [ -f "$act" ] || { echo "mtd$n not dumped"; continue; }
    if grep -q "^$n " "$1/unreadable"; then
      cp "$exp" "$1/mtd$n.masked.bin" && cp "$act" "$2/mtd$n.masked.bin"
      exp=$1/mtd$n.masked.bin act=$2/mtd$n.masked.bin
      while read -r _ off len; do
        blank "$1" "$n.masked" "$off" "$len" && blank "$2" "$n.masked" "$off" "$len"
      done < <(grep "^$n " "$1/unreadable")
    fi
    page=$(first_difference "$exp" "$act")
    [ -z "$page" ] || echo "mtd$n from page $page"
  done
}

# --- the scenarios in the guests ---------------------------------------------

declare -A boot_opts
boots=()
while read -r boot opts; do
  boot_opts[$boot]=$opts
  for c in "$@"; do
    if [ "${case_boot[$c]}" = "$boot" ]; then boots+=("$boot"); break; fi
  done
done < <(table "$faults/boots")

# As many boots at once as there are processors: each emulator is one busy
# thread, and a starved one only runs into its timeout.
max_jobs=$(nproc)
start=$(date +%s)
for boot in "${boots[@]}"; do
  share=$out/$boot
  mkdir -p "$share/out" "$share/faults" "$share/images"
  cp "$imgwrite" "$share/imgwrite"
  cp "$faults"/*.sh "$share/faults/"
  cp "$images"/*.bin "$share/images/"
  args=()
  for c in "$@"; do
    [ "${case_boot[$c]}" = "$boot" ] || continue
    printf 'CASE=%s\nARG=%s\n. /share/faults/lib.sh\n. /share/faults/%s.sh\n' \
      "$c" "${case_arg[$c]}" "${case_guest[$c]}" >"$share/$c.sh"
    args+=(--scenario "$c.sh")
  done
  while [ "$(jobs -rp | wc -l)" -ge "$max_jobs" ]; do wait -n || true; done
  # Each boot's log is kept aside; its line per case as it ends comes here.
  # shellcheck disable=SC2086 # the options of a boot are words
  (bash "$repo/device/run.sh" --follow 3 --timeout 300 ${boot_opts[$boot]} "${args[@]}" "$share" \
    3>&1 >"$out/$boot.log" 2>&1; echo $? >"$out/$boot.rc") &
done
wait
device_failed=()
for boot in "${boots[@]}"; do
  rm -rf "$out/$boot/images"
  # 1 only says a scenario script exited non-zero; its case then fails below.
  [ "$(cat "$out/$boot.rc" 2>/dev/null || echo 3)" -le 1 ] || device_failed+=("$boot")
done
echo "faults: $# cases in ${#boots[@]} boots, $(( $(date +%s) - start )) s"

# --- checks ------------------------------------------------------------------

md5_of() { md5sum <"$1" | cut -c1-32; }

expected_stdout() { # NAME CASE
  sed "s#@PATH@#${case_arg[$2]%:dangling}#g" "$faults/expected/$1.stdout" 2>/dev/null || echo "(no expected/$1.stdout)"
}
# The planted link stays where the burner refused to write through it.
# +aside: the planted directory link moved aside under a name of the burner's
# choosing, which listed_tmp shows as /tmp/proc.untrusted.*.
expected_tmp() { # SPEC CASE
  local list=${1%+link} path=${case_arg[$2]%:dangling} target=/victim/target
  [ "${case_arg[$2]}" != "$path" ] && target=/victim/new
  if [ "${1%+aside}" != "$1" ]; then
    awk '{ print } END { print "l ->/victim/procdir /tmp/proc.untrusted.*" }' \
      "$faults/expected/${1%+aside}.tmp" | LC_ALL=C sort -k3,3
  elif [ "$list" != "$1" ]; then
    awk -v p="$path" -v t="$target" '$3 == p { next } { print } END { print "l ->" t " " p }' \
      "$faults/expected/$list.tmp" | LC_ALL=C sort -k3,3
  else
    cat "$faults/expected/$list.tmp"
  fi
}
# The device's own tools, and the image file, which the image column covers.
listed_tmp() {
  grep -v -e ' /tmp/bin$' -e ' /tmp/bin/' -e ' /tmp/lib$' -e ' /tmp/lib/' -e ' /tmp/firmware.bin$' "$1" |
    sed 's|/tmp/proc\.untrusted\.[0-9a-f]\{8\}$|/tmp/proc.untrusted.*|'
}

# Checks of one kind of scenario beyond the table's columns; each appends to
# the array bad.
extra_flips() {
  local n sum=0
  for n in $(seq 1 "$runs"); do sum=$((sum + $(cat "$o/corrected.$n" 2>/dev/null || echo 0))); done
  [ "$sum" -gt 0 ] || bad+=("no bit flip was corrected while the burner read the flash")
  note+=("$sum bits corrected")
}
# The raw pages (no ECC) after a run whose erase tool erased nothing.
extra_noop() {
  local old=${case_arg[$c]%,*} m=$o/model n page
  # Pages that did not read erased are not programmed: the old firmware stays
  # as it was, but for the tag block, which the one working erase cleared.
  flash_model "$m/old" "$old" && blank "$m/old" 2 0x6E0000 0x20000
  for n in 1 2; do
    page=$(first_difference "$m/old/mtd$n.bin" "$o/raw/mtd$n.bin")
    [ -z "$page" ] || bad+=("raw mtd$n after the run over old data, from page $page")
  done
}
# The kill landed mid-write: partitions before the one being written match
# the finished burn, that one holds a strict, non-empty prefix of it, the
# rest is still erased.
extra_killed() {
  local dev page n kill
  dev=$(echo "${case_arg[$c]}" | cut -d: -f2)
  kill=$(cat "$o/stdout.1.kill" 2>/dev/null || echo none)
  [ "$kill" = killed ] || bad+=("the burner was not killed ($kill)")
  for n in 1 2; do
    page=$(first_difference "$model/mtd$n.bin" "$o/killed/mtd$n.bin")
    if [ "$n" -lt "$dev" ]; then
      [ -z "$page" ] || bad+=("mtd$n after the kill, from page $page")
    elif [ "$n" -gt "$dev" ]; then
      cmp -s "$expect/erased/mtd$n.bin" "$o/killed/mtd$n.bin" || bad+=("mtd$n written before the kill")
    elif [ -z "$page" ] || [ "$page" = 0 ] ||
         [ -n "$(tail -c +$((page * 2048 + 1)) "$o/killed/mtd$n.bin" | tr -d '\377' | head -c 1)" ]; then
      bad+=("mtd$n after the kill is no strict prefix of the burn (first difference: page ${page:-none})")
    else
      note+=("killed after $page pages of mtd$n")
    fi
  done
  listed_tmp "$o/killed/tmp.list" >"$o/killed/tmp.got" || true
  cmp -s "$faults/expected/layout_left.tmp" "$o/killed/tmp.got" || bad+=("files in /tmp after the kill")
}
extra_concurrent() {
  local line="imgwrite: another burn is in progress, refused"
  [ "$(cat "$o/stdout.2.err" 2>/dev/null)" = "$line" ] || bad+=("the second burner's stderr: $(head -c 200 "$o/stdout.2.err" 2>/dev/null)")
  # What a lone burn prints there: the burner makes /tmp/proc its own before
  # the mkdir command runs, which then finds it.
  [ "$(cat "$o/stdout.1.err" 2>/dev/null)" = "mkdir: can't create directory '/tmp/proc': File exists" ] ||
    bad+=("the first burner's stderr: $(head -c 200 "$o/stdout.1.err" 2>/dev/null)")
  [ "$(cat "$o/first.during" 2>/dev/null)" = running ] || bad+=("the first burner had ended before the second did")
}
extra_links() {
  [ -s "$o/victims.before" ] || bad+=("no victims listed")
  cmp -s "$o/victims.before" "$o/victims.after" || bad+=("files outside /tmp changed")
}

# From the first erase on, the burner and the commands it starts are out of
# the out-of-memory killer's reach; the caller's own setting was left alone.
extra_oom() {
  local during
  during=$(cat "$o/oom.during" 2>/dev/null) || true
  [ "$during" = "-1000 -1000 imgwrite" ] ||
    bad+=("oom_score_adj of the burner and its erase tool: ${during:-not recorded}, not -1000 -1000")
  [ "$(cat "$o/oom.caller" 2>/dev/null)" = 0 ] || bad+=("the caller's oom_score_adj: $(cat "$o/oom.caller" 2>/dev/null)")
}

# The other user's hard links were made (its marker, and one inode under both
# names, seen by root), and left root's files as they were.
extra_hardlinks() {
  local s during after want
  s=$(cat "$o/sysctl" 2>/dev/null) || true
  [[ $s == *"-> 0" ]] || bad+=("fs.protected_hardlinks is not 0 in the guest (${s:-not recorded})")
  note+=("$s")
  [ "$(cat "$o/attack.link" 2>/dev/null)" = linked ] || bad+=("the other user made no link")
  [ "$(cat "$o/linked" 2>/dev/null)" = yes ] || bad+=("the link and its target were not one inode")
  case ${case_arg[$c]} in
  image:*)
    want="755 0:0 $(md5_of "$images/busybox.bin")"
    [ "$(cat "$o/busybox.before" 2>/dev/null)" = "$want" ] ||
      bad+=("/tmp/bin/busybox before the burn: $(cat "$o/busybox.before" 2>/dev/null), not $want")
    [ "$(cat "$o/busybox.after" 2>/dev/null)" = "$want" ] ||
      bad+=("/tmp/bin/busybox after the burn: $(cat "$o/busybox.after" 2>/dev/null), not $want")
    [ "$(cat "$o/attack.write" 2>/dev/null)" = refused ] ||
      bad+=("the other user's write into the file it linked: $(cat "$o/attack.write" 2>/dev/null || echo not tried)")
    if [ "${case_arg[$c]}" = image:theirs ]; then
      [ "$(cat "$o/opened" 2>/dev/null)" = "refused unread" ] ||
        bad+=("the image the other user staged as its own: $(cat "$o/opened" 2>/dev/null)")
    fi
    ;;
  proc.mtd)
    read -r -a during <"$o/keep.during" || true
    read -r -a after <"$o/keep.after" || true
    [ "${during[0]:-}" = "${during[2]:-x}" ] && [ "${during[1]:-}" = 2 ] ||
      bad+=("/tmp/keep was no second link of /tmp/proc/mtd during the burn (${during[*]:-})")
    [ -n "${after[0]:-}" ] && [ "${after[0]}" != "${after[2]:-}" ] && [ "${after[1]:-}" = 1 ] ||
      bad+=("after the second burn, /tmp/proc/mtd (inode, links) and /tmp/keep: ${after[*]:-}")
    ;;
  proc.mtd:window)
    read -r -a during <"$o/keep.during" || true
    [ "${during[0]:-}" = "${during[2]:-x}" ] && [ "${during[1]:-}" = 2 ] ||
      bad+=("/tmp/keep was no second link of the burner's copy /tmp/proc/mtd (${during[*]:-})")
    ;;
  esac
}

# The page written into the etc partition before the burn is there before
# it and, the erase having failed (or met a bad block), after it.
extra_erasefail() {
  local written
  written=$(cat "$o/etc.written" 2>/dev/null) || true
  [ -n "$written" ] && [ "$(cat "$o/etc.before" 2>/dev/null)" = "$written" ] ||
    bad+=("the etc partition did not hold the page before the burn")
  [ "$(cat "$o/etc.after" 2>/dev/null)" = "$written" ] || bad+=("the page in the etc partition did not stay")
}
# The sysctls were as the case says, the other user renamed the older image
# over the new one in their directory, the burner refused it for that
# directory, and the same rename into /tmp failed.
extra_downgrade() {
  local s v=${case_arg[$c]} line="imgwrite: /tmp/upload/firmware.bin lies under a directory another user may change, refused"
  s=$(cat "$o/sysctl" 2>/dev/null) || true
  [[ $s == *"-> $v $v $v $v " ]] || bad+=("fs.protected_* are not all $v in the guest (${s:-not recorded})")
  note+=("$s")
  [ "$(cat "$o/attack.rename" 2>/dev/null)" = renamed ] || bad+=("the other user did not rename the older image over the new one")
  grep -qxF "$line" "$o/stdout.1.err" 2>/dev/null || bad+=("the burner's stderr: $(head -c 200 "$o/stdout.1.err" 2>/dev/null)")
  [ "$(cat "$o/attack.tmp" 2>/dev/null)" = refused ] ||
    bad+=("the other user's rename into /tmp: $(cat "$o/attack.tmp" 2>/dev/null || echo not tried)")
}

passed=0 failed=0
for c in "$@"; do
  o=$out/${case_boot[$c]}/out/$c
  bad=() note=()
  if [[ " ${device_failed[*]} " == *" ${case_boot[$c]} "* ]]; then
    bad+=("the device failed: $(tail -n 3 "$out/${case_boot[$c]}.log" | tr '\n' ' ')")
  fi
  [ ! -s "$o/error" ] || bad+=("$(cat "$o/error")")
  src=$(cat "$out/${case_boot[$c]}/$c.rc" 2>/dev/null || echo none)
  [ "$src" = 0 ] || bad+=("the scenario exited $src: $(tail -n 2 "$out/${case_boot[$c]}/$c.out" 2>/dev/null | tr '\n' ' ')")
  IFS=, read -r -a statuses <<<"${case_status[$c]}"
  IFS=, read -r -a stdouts <<<"${case_stdout[$c]}"
  IFS=, read -r -a imgs <<<"${case_image[$c]}"
  runs=${#statuses[@]}
  for i in $(seq 1 "$runs"); do
    want=${statuses[i - 1]}
    got=$(cat "$o/status.$i" 2>/dev/null || echo none)
    [ "$got" = "$want" ] || bad+=("status of run $i: $got, not $want")
    if [ "${stdouts[i - 1]}" != - ]; then
      expected_stdout "${stdouts[i - 1]}" "$c" >"$o/expected.stdout.$i"
      cmp -s "$o/expected.stdout.$i" "$o/stdout.$i" 2>/dev/null || {
        bad+=("stdout of run $i")
        diff "$o/expected.stdout.$i" "$o/stdout.$i" 2>&1 | head -n 12 | cut -c1-200 || true
      }
    fi
    # A run without a staging of its own burns what the last one staged.
    for k in $(seq "$i" -1 1); do [ -f "$o/staged.$k" ] && break; done
    staged=$(cat "$o/staged.$k" 2>/dev/null || echo none)
    case ${imgs[i - 1]} in
      kept) want=$(md5_of "$images/$staged.bin") ;;
      gone) want=absent ;;
      =*) want=$(md5_of "$images/${imgs[i - 1]#=}.bin") ;;
    esac
    got=$(cat "$o/image.$i" 2>/dev/null || echo none)
    [ "$got" = "$want" ] || bad+=("image after run $i is not ${imgs[i - 1]}")
  done
  if [ -f "$o/tmp.list" ]; then
    expected_tmp "${case_tmp[$c]}" "$c" >"$o/expected.tmp"
    listed_tmp "$o/tmp.list" >"$o/tmp.got" || true
    cmp -s "$o/expected.tmp" "$o/tmp.got" || {
      bad+=("files in /tmp")
      diff "$o/expected.tmp" "$o/tmp.got" | head -n 12 || true
    }
  else
    bad+=("no listing of /tmp")
  fi
  model=$o/model/final
  flash_model "$model" "${case_flash[$c]}"
  while read -r d; do bad+=("flash: $d"); done < <(compare_flash "$model" "$o")
  if declare -F "extra_${case_guest[$c]}" >/dev/null; then "extra_${case_guest[$c]}"; fi
  if [ ${#bad[@]} = 0 ]; then
    # Dumps are kept only where they explain a failure: 20 MiB a case.
    rm -rf "$o"/mtd?.bin "$o"/mtd?.masked.bin "$o/killed"/mtd?.bin "$o/raw" "$o/model"
    echo "fault.$c: ok${note[*]:+ (${note[*]})}"
    passed=$((passed + 1))
  else
    msg=$(printf '%s; ' "${bad[@]}")
    echo "fault.$c: FAILED: ${msg%; }"
    failed=$((failed + 1))
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
