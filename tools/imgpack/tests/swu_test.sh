#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# imgpack swu end to end: the update it writes holds the image byte for byte
# under a fixed name, a sw-description for imgwrite's handler and a signature
# that verifies against the certificate; images imgwrite would refuse, bad
# options and a failing swugenerator leave nothing behind.
#   swu_test.sh IMGPACK SAMPLES_DIR MAKE_CERT [EMULATOR]
set -euo pipefail
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
packer_test "$1" "${4:-}" imgpack-swu
samples=$(realpath "$2")
make_cert=$(realpath "$3")

IMGPACK=$imgpack "$samples/make-samples.sh" "$work/s" >/dev/null
bash "$make_cert" "$work" signer
bash "$make_cert" "$work" other
key=$work/signer.key cert=$work/signer.crt

# A good update: exactly the three members, the image as given, the handler's
# type, the revision under the board, the version for SWUpdate and for the
# handler, and a signature by the key.
for kind in regular full; do
  out=$work/$kind.swu x=$work/x-$kind
  if ! "$imgpack" swu "$work/s/$kind.bin" "$out" --key "$key" --cert "$cert" \
      --hardware board-a:2.1 --version 3.4.5 >"$work/out" 2>"$work/err"; then
    fail "swu $kind: $(cat "$work/err")"
    continue
  fi
  mkdir "$x"
  (cd "$x" && cpio -i --quiet <"$out")
  members=$(cd "$x" && ls -A | tr '\n' ' ')
  [ "$members" = "firmware.bin sw-description sw-description.sig " ] || fail "swu $kind: members $members"
  cmp -s "$work/s/$kind.bin" "$x/firmware.bin" || fail "swu $kind: the image in the update differs"
  tr -d ' \t\n' <"$x/sw-description" >"$work/desc"
  for want in 'software={version="3.4.5";' 'board-a={hardware-compatibility=["2.1"];' 'filename="firmware.bin";' \
      'type="imgwrite";' 'name="firmware";version="3.4.5";' "sha256=\"$(sha256sum <"$work/s/$kind.bin" | cut -d' ' -f1)\";"; do
    grep -qF -- "$want" "$work/desc" || fail "swu $kind: no $want in sw-description: $(cat "$work/desc")"
  done
  openssl cms -verify -binary -inform DER -in "$x/sw-description.sig" -content "$x/sw-description" \
    -CAfile "$cert" -purpose any -out /dev/null 2>/dev/null || fail "swu $kind: the signature does not verify"
  if openssl cms -verify -binary -inform DER -in "$x/sw-description.sig" -content "$x/sw-description" \
      -CAfile "$work/other.crt" -purpose any -out /dev/null 2>/dev/null; then
    fail "swu $kind: the signature verifies against another certificate"
  fi
done

# Without --hardware: revision 1.0 of any board, at the top of the description.
"$imgpack" swu "$work/s/regular.bin" "$work/plain.swu" --key "$key" --cert "$cert" --version 0.0.0 >/dev/null 2>&1 ||
  fail "swu without --hardware"
cpio -i --quiet --to-stdout sw-description <"$work/plain.swu" | tr -d ' \t\n' >"$work/desc"
grep -qF 'description="firmwareimageburnedbyimgwrite";hardware-compatibility=["1.0"];' "$work/desc" ||
  fail "swu without --hardware: $(cat "$work/desc")"

# Staged in $TMPDIR, swugenerator's own temporary files too, on OUT's file
# system or another one: the update is the same, it gets the mode a new file
# gets under the umask, and nothing is left where it was staged.
mkdir -m 700 "$work/stage"
staging_places swu "$work/stage"
for place in "${places[@]}"; do
  rm -rf "$work/staged.swu" "$work/y"
  if ! (umask 027 && TMPDIR=$place exec "$imgpack" swu "$work/s/full.bin" "$work/staged.swu" \
      --key "$key" --cert "$cert" --version 1.0.0) >"$work/out" 2>"$work/err"; then
    fail "swu staged in $place: $(cat "$work/err")"
    continue
  fi
  [ -z "$(ls -A "$place")" ] || fail "swu staged in $place: left $(ls -A "$place")"
  [ "$(stat -c %a "$work/staged.swu")" = 640 ] || fail "swu staged in $place: mode $(stat -c %a "$work/staged.swu")"
  mkdir "$work/y"
  (cd "$work/y" && cpio -i --quiet <"$work/staged.swu")
  cmp -s "$work/s/full.bin" "$work/y/firmware.bin" || fail "swu staged in $place: the image in the update differs"
  openssl cms -verify -binary -inform DER -in "$work/y/sw-description.sig" -content "$work/y/sw-description" \
    -CAfile "$cert" -purpose any -out /dev/null 2>/dev/null || fail "swu staged in $place: the signature does not verify"
done

# Refused: STATUS|WHAT|IMAGE|EXTRA OPTIONS|TEXT ON STDERR. Nothing may be left.
cp "$work/s/regular.bin" "$work/crc.bin"
printf '\x55' | dd of="$work/crc.bin" bs=1 seek=5000 conv=notrunc status=none
head -c 5000 "$work/s/regular.bin" >"$work/short.bin"
sed 's/mtd2: 00700000/mtd2: 00040000/' "$samples/standard.mtd" >"$work/small.mtd"
(umask 077 && : >"$work/empty.key")
mkdir "$work/dir.swu"
install -m 644 "$key" "$work/open.key"
while IFS='|' read -r want what image extra text; do
  [ -n "$want" ] || continue
  out=$work/refused.swu
  [ "$what" != "onto a directory" ] || out=$work/dir.swu
  got=0
  # shellcheck disable=SC2086 # EXTRA holds several words
  "$imgpack" swu "$work/$image" "$out" $extra >"$work/out" 2>"$work/err" || got=$?
  [ "$got" = "$want" ] || fail "$what: exit status $got, expected $want: $(cat "$work/err")"
  grep -qF -- "$text" "$work/err" || fail "$what: no \"$text\" on stderr: $(cat "$work/err")"
  [ -z "$(find "$work" -maxdepth 1 -name 'refused.swu*' -o -maxdepth 1 -name 'dir.swu?*')" ] ||
    fail "$what: left $(find "$work" -maxdepth 1 -name 'refused.swu*' -o -name 'dir.swu?*')"
  [ -z "$(ls -A "$work/dir.swu")" ] || fail "$what: wrote into dir.swu"
done <<CASES
1|a bad CRC|crc.bin|--key $key --cert $cert --version 1.0.0|differs from the payload's
1|a wrong length|short.bin|--key $key --cert $cert --version 1.0.0|imgwrite would refuse this image
1|a rootfs too large for its partition|s/regular.bin|--key $key --cert $cert --mtd $work/small.mtd --version 1.0.0|run past its end
1|swugenerator failing|s/regular.bin|--key $work/empty.key --cert $cert --version 1.0.0|swugenerator failed
1|onto a directory|s/regular.bin|--key $key --cert $cert --version 1.0.0|exists and is not a regular file
2|no key|s/regular.bin|--cert $cert --version 1.0.0|--key and --cert are required
2|a missing certificate|s/regular.bin|--key $key --cert $work/none.crt --version 1.0.0|cannot open the certificate $work/none.crt
1|a key others may read|s/regular.bin|--key $work/open.key --cert $cert --version 1.0.0|the key $work/open.key is open to group or others
2|hardware without a revision|s/regular.bin|--key $key --cert $cert --hardware board --version 1.0.0|BOARD:REV
2|a board that is no setting name|s/regular.bin|--key $key --cert $cert --hardware 1board:1.0 --version 1.0.0|the board must be
2|a quote in the revision|s/regular.bin|--key $key --cert $cert --hardware board:1" --version 1.0.0|the revision must be
2|a blank in the version|s/regular.bin|--key $key --cert $cert --version 1;x|--version
2|no version|s/regular.bin|--key $key --cert $cert|--version is required
2|a version of two fields|s/regular.bin|--key $key --cert $cert --version 2.0|MAJOR.MINOR.PATCH
2|a version of four fields|s/regular.bin|--key $key --cert $cert --version 2.0.0.1|MAJOR.MINOR.PATCH
2|a leading zero|s/regular.bin|--key $key --cert $cert --version 2.01.0|MAJOR.MINOR.PATCH
2|a field over 65535|s/regular.bin|--key $key --cert $cert --version 1.65536.0|MAJOR.MINOR.PATCH
2|a huge field|s/regular.bin|--key $key --cert $cert --version 1.0.18446744073709551617|MAJOR.MINOR.PATCH
2|a pre-release|s/regular.bin|--key $key --cert $cert --version 2.0.0-rc1|MAJOR.MINOR.PATCH
2|a prefix|s/regular.bin|--key $key --cert $cert --version v2.0.0|MAJOR.MINOR.PATCH
2|an empty field|s/regular.bin|--key $key --cert $cert --version 2..0|MAJOR.MINOR.PATCH
2|a trailing dot|s/regular.bin|--key $key --cert $cert --version 2.0.0.|MAJOR.MINOR.PATCH
2|a missing image|none.bin|--key $key --cert $cert --version 1.0.0|cannot open the image $work/none.bin
CASES

# swugenerator takes the key and the certificate in one comma-separated
# argument; it is given the copies in the staging directory, so a comma in
# the names given is no matter.
mkdir -m 700 "$work/a,b"
cp "$key" "$cert" "$work/a,b/"
"$imgpack" swu "$work/s/regular.bin" "$work/comma.swu" --key "$work/a,b/signer.key" \
  --cert "$work/a,b/signer.crt" --version 1.0.0 >/dev/null 2>"$work/err" || fail "swu with a comma in the key's path: $(cat "$work/err")"

# The edges of the form are taken as given.
"$imgpack" swu "$work/s/regular.bin" "$work/edge.swu" --key "$key" --cert "$cert" --version 65535.0.10 \
  >/dev/null 2>&1 || fail "swu --version 65535.0.10 refused"
cpio -i --quiet --to-stdout sw-description <"$work/edge.swu" | grep -q 'version = "65535.0.10";' ||
  fail "swu --version 65535.0.10: not in sw-description"

"$imgpack" swu --help | grep -q "usage: imgpack swu" || fail "swu --help"
[ "$failures" = 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "all imgpack swu checks passed"
