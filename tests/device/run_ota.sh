#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Updates over the air on the virtual ARM device: SWUpdate from Debian's armhf
# packages installs signed updates built by imgpack swu through imgwrite's
# handler (contrib/swupdate), with the burner given at the handler's fixed
# path.
#   run_ota.sh IMGWRITE IMGPACK OUT_DIR
# 1. swupdate -i, each case on a fresh device: a signed regular and full
#    update burn every partition page for page, with the progress rising to
#    100; an unsigned update, one signed by another key, one whose image was
#    changed after signing and one for another hardware revision are refused
#    before the burner starts, the flash untouched; updates whose image the
#    burner refuses (bad CRC, refused by the check before erasing) fail with
#    the burner's lines in SWUpdate's log and nothing erased.
# 2. The daemon's web page in headless Chromium through a loopback port
#    forwarded to the device: a good update followed to 100 % and its success
#    message, then a bad one that the page shows failed; screenshots in OUT_DIR.
set -euo pipefail
imgwrite=$(realpath "$1") imgpack=$(realpath "$2") out=$(realpath -m "$3")
here=$(dirname "$(realpath "$0")")
repo=$(realpath "$here/../..")
ota=$here/ota
cache=${IMGWRITE_DEVICE_CACHE:-$repo/build/device}
start=$(date +%s)

bash "$repo/device/setup.sh" --swupdate "$cache" >/dev/null
command -v chromium >/dev/null || { echo "run_ota: no chromium on PATH" >&2; exit 2; }
command -v npm >/dev/null || bash "$repo/scripts/install-deps.sh" nodejs npm

rm -rf "$out" && mkdir -p "$out"
share=$out/share
mkdir -p "$share/ota" "$share/lua" "$share/updates" "$share/keys" "$share/out" "$share/control"
# SWUpdate's files: hard links when the cache is on the same file system.
cp -al "$cache/swupdate/root" "$share/swupdate" 2>/dev/null || cp -a "$cache/swupdate/root" "$share/swupdate"
cp "$imgwrite" "$share/imgwrite"
cp "$repo/contrib/swupdate/swupdate_handlers.lua" "$share/lua/"
cp "$ota/guest.sh" "$ota/web.sh" "$share/ota/"

# --- the updates --------------------------------------------------------------
keys=$out/keys parts=$out/samples/parts updates=$share/updates
bash "$here/../ota/make-cert.sh" "$keys" signer
bash "$here/../ota/make-cert.sh" "$keys" other
cp "$keys/signer.crt" "$share/keys/"
IMGPACK=$imgpack "$repo/tools/imgpack/samples/make-samples.sh" "$out/samples" >/dev/null
cp "$out/samples/full.bin" "$updates/full.bin"
board=imgwrite-board
swu() { # NAME IMAGE KEY REVISION
  "$imgpack" swu "$2" "$updates/$1.swu" --key "$keys/$3.key" --cert "$keys/$3.crt" \
    --hardware "$board:$4" --version 2.0.0 >/dev/null
}
swu regular "$out/samples/regular.bin" signer 1.0
swu full "$out/samples/full.bin" signer 1.0
swu other_key "$out/samples/regular.bin" other 1.0
swu other_hw "$out/samples/regular.bin" signer 2.0

# Images imgpack swu refuses, packed here by hand as a careless maker might.
by_hand() { # NAME IMAGE [KEY]: sw-description as imgpack writes it
  local d=$out/by-hand/$1
  mkdir -p "$d"
  cp "$2" "$d/firmware.bin"
  cpio -i --quiet --to-stdout sw-description <"$updates/regular.swu" >"$d/sw-description"
  sed -i '/sha256/d' "$d/sw-description"
  swugenerator -s "$d/sw-description" -a "$d" -o "$updates/$1.swu" \
    ${3:+-k "CMS,$keys/$3.key,$keys/$3.crt"} create
}
by_hand unsigned "$out/samples/regular.bin"
cpio -it --quiet <"$updates/unsigned.swu" | grep -q sig && { echo "run_ota: the unsigned update is signed" >&2; exit 1; }
cp "$out/samples/regular.bin" "$out/bad_crc.bin"
printf '\x55' | dd of="$out/bad_crc.bin" bs=1 seek=5000 conv=notrunc status=none
by_hand bad_crc "$out/bad_crc.bin" signer
"$imgpack" create "$out/misaligned.bin" --layout "$repo/tests/device/faults/layouts/misaligned_kernel.layout" \
  --kernel "$parts/kernel.bin" --rootfs "$parts/rootfs.bin" >/dev/null 2>&1
by_hand misaligned "$out/misaligned.bin" signer
# After signing, two bytes of the image change in opposite directions: the
# archive's own checksum (a byte sum) still holds, only the signed sha256 can
# tell.
cp "$updates/regular.swu" "$updates/tampered.swu"
perl -e '
  open my $f, "+<", $ARGV[0] or die; binmode $f; local $/; my $d = <$f>;
  my $h = index($d, "firmware.bin\0") - 110; die "no image member" if $h < 0;
  my $names = hex substr($d, $h + 94, 8);
  my $at = $h + 110 + $names; $at += (4 - $at % 4) % 4; $at += 5000;
  substr($d, $at, 2) = chr(ord(substr($d, $at, 1)) + 1) . chr(ord(substr($d, $at + 1, 1)) - 1);
  seek $f, 0, 0; print $f $d;' "$updates/tampered.swu"
cmp -s "$updates/regular.swu" "$updates/tampered.swu" && { echo "run_ota: tampering changed nothing" >&2; exit 1; }

# What the flash must hold after a good burn on a fresh device.
mkdir -p "$out/model"
for kind in regular full; do
  perl "$here/sweep/model.pl" "$repo/tools/imgpack/samples/standard.layout" "$kind" "$parts" \
    "$out/model/$kind" >/dev/null
done

# --- swupdate -i ---------------------------------------------------------------
# CASE|UPDATE|OUTCOME: ok (the image burned), refused (SWUpdate stops before
# the burner) or failed (the burner ran and refused), and the log line that
# tells why.
cases=$(cat <<'CASES'
ok_regular|regular|ok|SWUPDATE successful
ok_full|full|ok|SWUPDATE successful
unsigned|unsigned|refused|instead of sw-description.sig
other_key|other_key|refused|Authentication of all signatures failed
tampered|tampered|refused|HASH mismatch
other_hw|other_hw|refused|SW not compatible with hardware
bad_crc|bad_crc|failed|imgwrite: Maintenance_crc_err
misaligned|misaligned|failed|imgwrite: Maintenance_upgrade_fw Error
CASES
)
scenarios=()
while IFS='|' read -r case update outcome _; do
  {
    echo "CASE=$case UPDATE=$update.swu"
    echo ". /share/ota/guest.sh"
    [ "$outcome" = ok ] || echo "prefill && sum_mtd \"\$o/before.sums\""
    echo "install_update"
    echo "finish"
  } >"$share/$case.sh"
  scenarios+=(--scenario "$case.sh")
done <<<"$cases"
t=$(date +%s)
bash "$repo/device/run.sh" --cache "$cache" --timeout 900 "${scenarios[@]}" "$share" || true
echo "run_ota: $((${#scenarios[@]} / 2)) installs in one boot, $(($(date +%s) - t)) s"

# The percentages swupdate-progress printed, in order.
percentages() { tr '\r' '\n' <"$1" | sed -n 's/.* of [0-9]* \([0-9]*\)% (firmware\.bin).*/\1/p' | uniq; }
passed=0 failed=0
report() { # NAME PROBLEMS...
  local name=$1
  shift
  if [ $# = 0 ]; then
    echo "ota.$name: ok"
    passed=$((passed + 1))
  else
    echo "ota.$name: FAILED: $*"
    failed=$((failed + 1))
  fi
}

while IFS='|' read -r case update outcome why; do
  o=$share/out/$case bad=()
  [ "$(cat "$share/$case.rc" 2>/dev/null)" = 0 ] || bad+=("the scenario failed: $(tail -n 3 "$share/$case.out" 2>/dev/null)")
  log=$o/swupdate.log
  grep -qF -- "$why" "$log" 2>/dev/null || bad+=("no \"$why\" in SWUpdate's log")
  rc=$(cat "$o/swupdate.rc" 2>/dev/null || echo none)
  if grep -q '/tmp/imgwrite-swu\.' "$o/tmp.list" 2>/dev/null; then bad+=("the handler left its copy"); fi
  case $outcome in
    ok)
      [ "$rc" = 0 ] || bad+=("swupdate exit status $rc")
      # The image's step rises twice: SWUpdate's own progress as it copies
      # the image to the handler (checking its sha256), then the burn, from
      # the burner's events. Each run must rise to 100.
      p=$(percentages "$o/progress.out" | tr '\n' ' ')
      runs=$(printf '%s\n' $p | awk 'NR > 1 && $1 < last { n++ } { last = $1 } END { print n + 1 }')
      burn=$(printf '%s\n' $p | awk 'NR > 1 && $1 < last { s = "" } { s = s $1 " "; last = $1 } END { print s }')
      [ "$runs" = 2 ] || bad+=("progress is not a copy then a burn, each rising: $p")
      [ "$(printf '%s\n' $burn | tail -n 1)" = 100 ] || bad+=("the burn's progress did not reach 100: $burn")
      [ "$(printf '%s\n' $burn | wc -l)" -ge 6 ] || bad+=("too few steps of the burn to follow: $burn")
      grep -Eqx -- '--progress 3 -- /tmp/imgwrite-swu\.[A-Za-z0-9]+/image' "$o/burner.starts" 2>/dev/null &&
        [ "$(wc -l <"$o/burner.starts")" = 1 ] || bad+=("burner started as: $(cat "$o/burner.starts" 2>/dev/null)")
      for n in 0 1 2 3 4; do
        cmp -s "$out/model/$update/mtd$n.bin" "$o/mtd$n.bin" || bad+=("/dev/mtd$n is not what the image says")
      done
      ;;
    refused | failed)
      [ "$rc" = 1 ] || bad+=("swupdate exit status $rc, not 1")
      cmp -s "$o/before.sums" "$o/after.sums" || bad+=("the flash changed")
      if [ "$outcome" = refused ]; then
        [ ! -e "$o/burner.starts" ] || bad+=("the burner was started")
        ! grep -q ' /tmp/mtd.log$' "$o/tmp.list" || bad+=("the burner ran: /tmp/mtd.log")
      else
        [ -s "$o/burner.starts" ] || bad+=("the burner was not started")
        grep -q 'Installer for imgwrite not successful\|imgwrite: exit status 255' "$log" ||
          bad+=("no failure of the handler in the log")
      fi
      ;;
  esac
  report "$case" "${bad[@]}"
done <<<"$cases"

# --- the web page in a browser -------------------------------------------------
browser=$repo/build/ota-browser
mkdir -p "$browser"
# puppeteer-core, pinned in the project's lock file, installed once per lock.
if ! cmp -s "$ota/package-lock.json" "$browser/package-lock.json" || [ ! -d "$browser/node_modules" ]; then
  cp "$ota/package.json" "$ota/package-lock.json" "$browser/"
  (cd "$browser" && npm ci --ignore-scripts --no-audit --no-fund >/dev/null)
fi
cp "$ota/browser.mjs" "$browser/"
# A free loopback port, chosen by the kernel; QEMU binds it a moment later.
port=$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => {
  console.log(s.address().port); s.close(); });')
t=$(date +%s)
bash "$repo/device/run.sh" --cache "$cache" --net "$port" --timeout 600 --scenario ota/web.sh "$share" \
  >"$out/web-device.log" 2>&1 &
device=$!
web=$out/web
mkdir -p "$web"
browse() { # NAME UPDATE OUTCOME
  local r=0
  timeout 300 node "$browser/browser.mjs" "http://127.0.0.1:$port/" "$updates/$2.swu" "$3" \
    "$out/web-$1.png" "$(mktemp -d "$web/profile.XXXXXX")" >"$web/$1.json" 2>"$web/$1.err" || r=$?
  echo "$r" >"$web/$1.rc"
}
browse success regular success
browse failure bad_crc failure
: >"$share/control/stop"
wait "$device" || echo "run_ota: the device ended with status $?; $(tail -n 5 "$out/web-device.log")"
echo "run_ota: the web page, two uploads, $(($(date +%s) - t)) s"

o=$share/out/web bad=()
[ "$(cat "$web/success.rc")" = 0 ] || bad+=("the page did not show a success at 100 %: $(cat "$web/success.json" "$web/success.err")")
[ -s "$out/web-success.png" ] || bad+=("no screenshot")
grep -qF 'imgwrite: Maintenance_upgrade_fw_end","error":false' "$web/success.json" ||
  bad+=("the burner's lines are not on the page")
for n in 0 1 2 3 4; do
  # The failed update after it erased nothing.
  cmp -s "$out/model/regular/mtd$n.bin" "$o/mtd$n.bin" || bad+=("/dev/mtd$n is not what the image says")
done
report web.success "${bad[@]}"
bad=()
[ "$(cat "$web/failure.rc")" = 0 ] || bad+=("the page did not show a failure: $(cat "$web/failure.json" "$web/failure.err")")
grep -qF 'imgwrite: Maintenance_crc_err","error":true' "$web/failure.json" ||
  bad+=("the burner's refusal is not on the page in red")
report web.failure "${bad[@]}"

echo "run_ota: screenshots $out/web-success.png $out/web-failure.png; $(($(date +%s) - start)) s in all"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
