#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# The imgpack program end to end: the samples script, info's exit statuses on
# good and damaged images, refusals that leave nothing behind, and help.
#   cli_test.sh IMGPACK SAMPLES_DIR [EMULATOR]
# EMULATOR runs a cross-built IMGPACK on this host.
set -euo pipefail
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
packer_test "$1" "${3:-}" imgpack-cli
samples=$(realpath "$2")

# expect STATUS DESCRIPTION COMMAND...: the command's exit status is STATUS.
expect() {
  local want=$1 what=$2
  shift 2
  local got=0
  "$@" >"$work/out" 2>"$work/err" || got=$?
  [ "$got" = "$want" ] || fail "$what: exit status $got, expected $want; stderr: $(cat "$work/err")"
}

expect_text() {
  grep -qF -- "$1" "$work/$2" || fail "$3: no \"$1\" in $2: $(cat "$work/$2")"
}

# The samples script builds both images, the same bytes on every run.
IMGPACK=$imgpack expect 0 "make-samples" "$samples/make-samples.sh" "$work/a"
IMGPACK=$imgpack expect 0 "make-samples again" "$samples/make-samples.sh" "$work/b"
for f in full.bin regular.bin; do
  cmp -s "$work/a/$f" "$work/b/$f" || fail "make-samples is not deterministic: $f differs"
done
IMGPACK=$work/none expect 2 "make-samples without a packer" "$samples/make-samples.sh" "$work/c"
expect 2 "make-samples without OUTDIR" "$samples/make-samples.sh"

mtd=$samples/standard.mtd
expect 0 "info full" "$imgpack" info "$work/a/full.bin" --mtd "$mtd"
expect_text 'name:           "firmware_f": full image' out "info full"
expect_text "verdict: imgwrite would accept this image" out "info full"
expect 0 "info regular" "$imgpack" info "$work/a/regular.bin" --mtd="$mtd"
expect_text 'name:           "firmware_r": regular image' out "info regular"

# A flipped payload byte fails the CRC.
cp "$work/a/regular.bin" "$work/bad.bin"
printf '\x55' | dd of="$work/bad.bin" bs=1 seek=5000 conv=notrunc status=none
expect 1 "info on a damaged image" "$imgpack" info "$work/bad.bin"
expect_text "differs from the payload's" out "info on a damaged image"

# The regular image's rootfs-r does not fit a smaller rootfs partition.
sed 's/mtd2: 00700000/mtd2: 00040000/' "$mtd" >"$work/small.mtd"
expect 1 "info with a small rootfs" "$imgpack" info "$work/a/regular.bin" --mtd "$work/small.mtd"
expect_text "rootfs-r: 0x6ddd0 bytes at offset 0x0 of /dev/mtd2 run past its end" out \
  "info with a small rootfs"

expect 2 "info on a missing image" "$imgpack" info "$work/none.bin"
expect_text "cannot open the image $work/none.bin" err "info on a missing image"
expect 2 "info with a missing mtd list" "$imgpack" info "$work/a/full.bin" --mtd "$work/none"
expect 2 "info without an image" "$imgpack" info

# A 3 GiB file under a memory limit below its size: the length rule needs only
# its size and first word, so a wrong length is judged without reading it; a
# right one must be read and fails cleanly for want of memory. A sanitized
# build, and the emulator of a cross build (which reserves the guest's whole
# address space), need more address space than the limit allows: they skip it.
if [ -z "${IMGPACK_SANITIZED:-}" ] && [ -z "${3:-}" ]; then
  truncate -s 3G "$work/huge.bin"
  expect 1 "info on a huge file of the wrong length" \
    bash -c 'ulimit -v 2000000 && exec "$@"' - "$imgpack" info "$work/huge.bin"
  expect_text "file is 3221225472 bytes, not payload length 0x0 + 116" out "huge, wrong length"
  printf '\x8c\xff\xff\xbf' | dd of="$work/huge.bin" conv=notrunc status=none  # 3 GiB - 116
  expect 2 "info on a huge file of the right length" \
    bash -c 'ulimit -v 2000000 && exec "$@"' - "$imgpack" info "$work/huge.bin"
  expect_text "not enough memory to read $work/huge.bin" err "huge, right length"
  rm -f "$work/huge.bin"
fi

# A failed create leaves neither the output nor a temporary file.
parts=$work/a/parts
printf 'kernel 0x80000\nrootfs-r 0x48000g\n' >"$work/bad.layout"
expect 1 "create with a bad layout" "$imgpack" create "$work/x.bin" --layout "$work/bad.layout" \
  --kernel "$parts/kernel.bin" --rootfs "$parts/rootfs.bin"
expect_text "$work/bad.layout:2: bad address" err "create with a bad layout"
[ -z "$(find "$work" -maxdepth 1 -name 'x.bin*')" ] || fail "a failed create left files behind"

# Renamed onto OUT, an image would replace a device node or a FIFO there (as
# root, /dev/null itself): refused, the FIFO kept, nothing beside it.
mkfifo "$work/fifo"
expect 1 "create onto a FIFO" "$imgpack" create "$work/fifo" --layout "$samples/standard.layout" \
  --kernel "$work/a/parts/kernel.bin" --rootfs "$work/a/parts/rootfs.bin"
expect_text "exists and is not a regular file" err "create onto a FIFO"
[ -p "$work/fifo" ] || fail "create replaced the FIFO at OUT"
[ -z "$(find "$work" -maxdepth 1 -name 'fifo.*')" ] || fail "a refused create left files behind"

# Both samples come apart and back byte for byte; a changed rootfs changes
# only its section, the lengths and the CRC.
for f in full regular; do
  expect 0 "extract $f" "$imgpack" extract "$work/a/$f.bin" "$work/x-$f"
  expect 0 "rebuild $f" "$imgpack" create "$work/r-$f.bin" --from "$work/x-$f/manifest"
  cmp -s "$work/a/$f.bin" "$work/r-$f.bin" || fail "extract and rebuild of $f.bin differ"
done
expect_text 'rootfs rootfs.bin' x-regular/manifest "the regular manifest"
head -c 1000 "$parts/rootfs.bin" >"$work/x-full/rootfs.bin"
expect 0 "rebuild with a new rootfs" "$imgpack" create "$work/new.bin" --from "$work/x-full/manifest"
expect 0 "pack with a new rootfs" "$imgpack" create "$work/want.bin" --full \
  --layout "$samples/standard.layout" --kernel "$parts/kernel.bin" --rootfs "$work/x-full/rootfs.bin" \
  --nvram "$parts/nvram.bin" --rescue "$parts/rescue.bin" --bundle-dir "$parts/bundle"
cmp -s "$work/new.bin" "$work/want.bin" || fail "the rebuild with a new rootfs is not that image"
expect 1 "extract into a directory in use" "$imgpack" extract "$work/a/full.bin" "$work/x-full"
expect_text "exists and is not an empty directory" err "extract into a directory in use"
expect 1 "extract of a damaged image" "$imgpack" extract "$work/bad.bin" "$work/x-bad"
expect_text "differs from the payload's" err "extract of a damaged image"
[ ! -e "$work/x-bad" ] || fail "a refused extract left its directory"
[ -z "$(find "$work" -maxdepth 1 -name 'x-bad*')" ] || fail "a refused extract left files behind"
expect 0 "extract past a bad CRC" "$imgpack" extract "$work/bad.bin" "$work/x-bad" --ignore-crc
expect 2 "extract without DIR" "$imgpack" extract "$work/a/full.bin"

# What imgpack writes is staged in a private directory in $TMPDIR (an absolute
# path), else /tmp: never beside OUT. A place another user could change is
# refused, with nothing written; whatever happens the staging directory goes.
# WHAT|TMPDIR|STATUS|TEXT ON STDERR
mkdir "$work/private" "$work/sticky" "$work/open"
chmod 700 "$work/private"
chmod 1777 "$work/sticky"
chmod 777 "$work/open"
mkdir "$work/open/sub"
: >"$work/plain"
while IFS='|' read -r what tmpdir want text; do
  [ -n "$what" ] || continue
  rm -f "$work/t.bin"
  expect "$want" "create staged in $what" env TMPDIR="$tmpdir" "$imgpack" create "$work/t.bin" \
    --from "$work/x-regular/manifest"
  [ -z "$text" ] || expect_text "$text" err "create staged in $what"
  if [ "$want" = 0 ]; then
    cmp -s "$work/t.bin" "$work/a/regular.bin" || fail "create staged in $what: not the image"
  else
    [ ! -e "$work/t.bin" ] || fail "create staged in $what: wrote OUT"
  fi
  [ ! -d "$tmpdir" ] || [ -z "$(find "$tmpdir" -maxdepth 1 -name 'imgpack.*')" ] ||
    fail "create staged in $what: left $(find "$tmpdir" -maxdepth 1 -name 'imgpack.*')"
done <<CASES
a private directory|$work/private|0|
a sticky directory others may write|$work/sticky|0|
a relative path, so /tmp|private|0|
a directory others may write, not sticky|$work/open|1|$work/open may be written by others and is not sticky
a directory under one others may write|$work/open/sub|1|lies under a directory another user may change
a file|$work/plain|1|$work/plain is not a directory
a missing directory|$work/none|1|$work/none cannot be resolved
CASES
expect 1 "extract staged where others may write" env TMPDIR="$work/open" "$imgpack" extract \
  "$work/a/full.bin" "$work/x-open"
[ ! -e "$work/x-open" ] || fail "extract staged where others may write: wrote DIR"

# The outputs get the modes a new file and directory get under the umask,
# staged on OUT's file system (one rename) or on another one, where they are
# copied into OUT's directory; the copy is the image, byte for byte.
staging_places cli "$work/private"
# shellcheck disable=SC2016 # $1 and $@ are the inner shell's
for place in "${places[@]}"; do
  rm -rf "$work/m.bin" "$work/m-parts"
  expect 0 "create staged in $place" \
    bash -c 'umask 027 && TMPDIR=$1 exec "${@:2}"' - "$place" "$imgpack" create "$work/m.bin" \
    --from "$work/x-full/manifest"
  cmp -s "$work/m.bin" "$work/new.bin" || fail "create staged in $place: not the image"
  [ "$(stat -c %a "$work/m.bin")" = 640 ] || fail "create staged in $place: mode $(stat -c %a "$work/m.bin")"
  expect 0 "extract staged in $place" \
    bash -c 'umask 027 && TMPDIR=$1 exec "${@:2}"' - "$place" "$imgpack" extract "$work/a/full.bin" \
    "$work/m-parts"
  modes=$(find "$work/m-parts" -printf '%y%m ' | tr ' ' '\n' | sort -u | tr '\n' ' ')
  [ "$modes" = "d750 f640 " ] || fail "extract staged in $place: modes $modes"
  expect 0 "rebuild of the parts staged in $place" "$imgpack" create "$work/m2.bin" \
    --from "$work/m-parts/manifest"
  cmp -s "$work/m2.bin" "$work/a/full.bin" || fail "the parts staged in $place do not rebuild the image"
  [ -z "$(ls -A "$place")" ] || fail "staged in $place: left $(ls -A "$place")"
done
[ "${#places[@]}" = 2 ] || echo "note: no second file system at /dev/shm: the copy across file systems is not tried"

for command in "" create info extract; do
  # shellcheck disable=SC2086
  expect 0 "help for '$command'" "$imgpack" $command --help
  expect_text "usage: imgpack" out "help for '$command'"
done
expect 2 "unknown command" "$imgpack" burn

[ "$failures" = 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "all imgpack command-line checks passed"
