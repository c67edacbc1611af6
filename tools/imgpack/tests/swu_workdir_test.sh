#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Root runs imgpack swu from a working directory another user may write (a
# sticky shared one like /tmp, or a shared build directory). swugenerator
# looks for every artifact in its working directory before the directory it
# is given with -a, and imgpack's child inherits root's: what that user puts
# there under the fixed name firmware.bin must not be what gets signed, and
# a link of theirs there must not pack a file of root's into the update. A
# stale firmware.bin of root's own in the working directory is the same
# fault without an attacker. Each case proves its file stood there when
# imgpack ran; the update must carry the image it assessed, nothing else.
#   swu_workdir_test.sh IMGPACK SAMPLES_DIR MAKE_CERT [EMULATOR]
set -euo pipefail
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
if [ "$(id -u)" != 0 ]; then
  echo "skipped: running as another user needs root"
  exit 77
fi
for tool in setpriv swugenerator cpio openssl; do
  command -v "$tool" >/dev/null || { echo "skipped: no $tool"; exit 77; }
done
packer_test "$1" "${4:-}" imgpack-swu-workdir
samples=$(realpath "$2")
make_cert=$(realpath "$3")
nobody=65534

# The other user reaches what lies under /tmp; the build tree may be in
# root's home.
shared=$(mktemp -d /tmp/imgpack-workdir-XXXXXX)
trap 'rm -rf "$work" "$shared"' EXIT
chmod 755 "$shared"

IMGPACK=$imgpack "$samples/make-samples.sh" "$work/s" >/dev/null
bash "$make_cert" "$work" signer
image=$work/s/regular.bin
printf 'PLANTED-FIRMWARE another user wrote this\n' >"$shared/theirs.bin"
chmod 644 "$shared/theirs.bin"

# CASE|DIRECTORY MODE|WHO PLANTS|WHAT firmware.bin IS
cases=(
  "theirs in a sticky shared directory|1777|$nobody|their file"
  "their link to root's key in a shared directory|777|$nobody|link to key"
  "root's stale firmware.bin in root's own directory|755|0|stale file"
)
n=0
for row in "${cases[@]}"; do
  IFS='|' read -r what mode who kind <<<"$row"
  n=$((n + 1))
  cwd=$shared/cwd-$n
  mkdir -m "$mode" "$cwd"
  as=(setpriv --reuid="$who" --regid="$who" --clear-groups)
  case $kind in
    "their file") "${as[@]}" cp "$shared/theirs.bin" "$cwd/firmware.bin" ;;
    "link to key") "${as[@]}" ln -s "$work/signer.key" "$cwd/firmware.bin" ;;
    "stale file") printf 'PLANTED-FIRMWARE an old build of root'"'"'s\n' >"$cwd/firmware.bin" ;;
  esac
  # The planted name stands there, the planter's, before imgpack runs.
  if [ ! -L "$cwd/firmware.bin" ] && [ ! -f "$cwd/firmware.bin" ]; then
    fail "$what: the planted firmware.bin is not there"
    continue
  fi
  [ "$(stat -c %u "$cwd/firmware.bin")" = "$who" ] || fail "$what: firmware.bin is not uid $who's"
  out=$work/update-$n.swu x=$work/x-$n
  if ! (cd "$cwd" && timeout 120 "$imgpack" swu "$image" "$out" --key "$work/signer.key" \
      --cert "$work/signer.crt" --version 1.0.0) >"$work/out" 2>"$work/err"; then
    fail "$what: imgpack swu failed: $(cat "$work/err")"
    continue
  fi
  mkdir "$x"
  (cd "$x" && cpio -i --quiet <"$out")
  signed=unsigned
  if openssl cms -verify -binary -inform DER -in "$x/sw-description.sig" -content "$x/sw-description" \
      -CAfile "$work/signer.crt" -purpose any -out /dev/null 2>/dev/null &&
    grep -qF "$(sha256sum <"$x/firmware.bin" | cut -d' ' -f1)" "$x/sw-description"; then
    signed="signed, its sha256 in the signed sw-description"
  fi
  if grep -qs 'PLANTED-FIRMWARE' "$x/firmware.bin"; then
    fail "$what: the update carries the firmware.bin of the working directory ($signed): $(head -c 60 "$x/firmware.bin")"
  elif grep -qs 'PRIVATE KEY' "$x/firmware.bin"; then
    fail "$what: the update carries root's signing key, through the link in the working directory ($signed)"
  elif ! cmp -s "$image" "$x/firmware.bin"; then
    fail "$what: the update does not carry the image"
  fi
done

[ "$failures" = 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "all imgpack working-directory checks passed"
