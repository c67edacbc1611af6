#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Updates over the air on the virtual ARM device: SWUpdate from Debian's armhf
# packages installs signed updates built by imgpack swu through imgwrite's
# handler (contrib/swupdate), with the burner given at the handler's fixed
# path.
#   run_ota.sh [--timing chip] IMGWRITE IMGPACK OUT_DIR
#   run_ota.sh [--timing chip] --build OUT_DIR
#                                installs what it needs, builds the static ARM
#                                burner (build/ota-armhf/imgwrite) and the
#                                packer (build/tools/imgpack/imgpack), then runs
# 1. swupdate -i, each case on a fresh device: a signed regular and full
#    update burn every partition page for page, with the progress rising to
#    100; an unsigned update, one signed by another key, one whose image was
#    changed after signing and one for another hardware revision are refused
#    before the burner starts, the flash untouched, the last one also when
#    another user of the device has made /tmp/sw-description theirs and
#    rewrites it between SWUpdate's signature check and its parse
#    (attack_description in ota/guest.sh); another user who hands a
#    running SWUpdate a signed update through its control socket gets no
#    burn (attack_control_socket); updates whose image the
#    burner refuses (bad CRC, refused by the check before erasing) fail with
#    the burner's lines in SWUpdate's log, its failure line the first error,
#    and nothing erased; one whose burn fails after its first erase (an erase
#    tool that erases nothing) changes the flash. Each update the handler
#    takes ends with its verdict in the log and on swupdate-progress: refused
#    before anything was erased (with the reason), the flash changed, or
#    installed. The status lines reach the log as the burner prints them,
#    between its step events. A dry run (-n) of a good and of a bad
#    update erases nothing and never starts the burner. Updates signed with
#    the same key that carry a shellscript or a flash entry instead: Debian's
#    build runs the script as root and writes /dev/mtd1 past the burner.
#    Then, in the same boot, a regular and a full image, each on a fresh
#    flash, timed side by side: burned alone, installed through swupdate -i,
#    and uploaded to a SWUpdate daemon started once before its rounds, as a
#    device keeps it running (figures in OUT_DIR/timing.txt).
#    With --timing chip, the timing again in a boot whose flash takes as long
#    as a typical SLC NAND chip (device/run.sh --timing chip), figures in
#    OUT_DIR/timing-chip.txt; the test command does not run it.
# 2. The project's page (contrib/swupdate/www), served by the daemon's web
#    server, in headless Chromium through a loopback port forwarded to the
#    device: a good update, one SWUpdate refuses, one the burner refuses and
#    one whose burn fails after erasing, each followed to its verdict;
#    screenshots in OUT_DIR.
# 3. device/update.sh, beside them: it boots, installs a given update with a
#    given certificate once the page is open in the browser on the host's
#    loopback, which shows the burn and its verdict, and it stops.
# What passed leaves its logs, screenshots and figures; the flash dumps,
# images and SWUpdate's tree go. A test that failed keeps its dumps, and the
# images stay.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
repo=$(realpath "$here/../..")
usage="usage: run_ota.sh [--timing chip] IMGWRITE IMGPACK OUT_DIR | run_ota.sh [--timing chip] --build OUT_DIR"
chip=0
if [ "${1:-}" = --timing ]; then
  [ "${2:-}" = chip ] || { echo "$usage" >&2; exit 2; }
  chip=1
  shift 2
fi
if [ "${1:-}" = --build ] && [ $# = 2 ]; then
  bash "$repo/scripts/install-deps.sh"
  echo "run_ota: building the ARM burner and the packer" >&2
  cmake -S "$repo" -B "$repo/build/ota-armhf" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-armhf.cmake" -DBUILD_TESTING=OFF -DIMGWRITE_TOOLS=OFF >/dev/null
  cmake --build "$repo/build/ota-armhf" --target imgwrite >/dev/null
  cmake -S "$repo" -B "$repo/build" -G Ninja >/dev/null
  cmake --build "$repo/build" --target imgpack >/dev/null
  set -- "$repo/build/ota-armhf/imgwrite" "$repo/build/tools/imgpack/imgpack" "$2"
fi
if [ $# != 3 ]; then
  echo "$usage" >&2
  exit 2
fi
imgwrite=$(realpath "$1") imgpack=$(realpath "$2") out=$(realpath -m "$3")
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
cp -r "$repo/contrib/swupdate/www" "$share/www"

# --- the updates --------------------------------------------------------------
keys=$out/keys parts=$out/samples/parts updates=$share/updates
bash "$here/../ota/make-cert.sh" "$keys" signer
bash "$here/../ota/make-cert.sh" "$keys" other
cp "$keys/signer.crt" "$share/keys/"
IMGPACK=$imgpack "$repo/tools/imgpack/samples/make-samples.sh" "$out/samples" >/dev/null
cp "$out/samples/full.bin" "$updates/full.bin"
board=imgwrite-board
# The version the device's firmware says it is (/etc/sw-versions): the
# updates above are of the same version, older, or newer.
installed=2.0.0
swu() { # NAME IMAGE KEY REVISION [VERSION]
  "$imgpack" swu "$2" "$updates/$1.swu" --key "$keys/$3.key" --cert "$keys/$3.crt" \
    --hardware "$board:$4" --version "${5:-$installed}" >/dev/null
}
swu regular "$out/samples/regular.bin" signer 1.0
swu full "$out/samples/full.bin" signer 1.0
swu other_key "$out/samples/regular.bin" other 1.0
swu other_hw "$out/samples/regular.bin" signer 2.0
swu older "$out/samples/regular.bin" signer 1.0 1.0.0
swu newer "$out/samples/regular.bin" signer 1.0 2.1.0
swu newest "$out/samples/regular.bin" signer 1.0 3.0.0

# Images imgpack swu refuses, packed here by hand as a careless maker might.
by_hand() { # NAME IMAGE [KEY [SED]]: sw-description as imgpack writes it, SED applied
  local d=$out/by-hand/$1
  mkdir -p "$d"
  cp "$2" "$d/firmware.bin"
  cpio -i --quiet --to-stdout sw-description <"$updates/regular.swu" >"$d/sw-description"
  sed -i -e '/sha256/d' ${4:+-e "$4"} "$d/sw-description"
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
# Versions the handler cannot read, though SWUpdate would take the
# software's: none for the image, and a pre-release.
by_hand unversioned "$out/samples/regular.bin" signer '/name = "firmware";/{n;/version = /d}'
by_hand rc_version "$out/samples/regular.bin" signer 's/version = "2\.0\.0"/version = "2.1.0-rc1"/'
[ "$(cpio -i --quiet --to-stdout sw-description <"$updates/unversioned.swu" | grep -c 'version = ')" = 1 ] &&
  [ "$(cpio -i --quiet --to-stdout sw-description <"$updates/rc_version.swu" | grep -c 'version = "2.1.0-rc1"')" = 2 ] ||
  { echo "run_ota: the unreadable versions are not what they should be" >&2; exit 1; }
# Signed with the fleet's key, but for other handlers than imgwrite's: a
# script that notes who ran it, and a blob for /dev/mtd1 through SWUpdate's
# own flash handler.
signed_entries() { # NAME ENTRIES FILE...: a sw-description with ENTRIES, signed
  local name=$1 d=$out/by-hand/$1 entries=$2
  shift 2
  mkdir -p "$d"
  cp "$@" "$d/"
  cat >"$d/sw-description" <<SWD
software = { version = "2.0.0"; $board = { hardware-compatibility = [ "1.0" ]; $entries }; };
SWD
  swugenerator -s "$d/sw-description" -a "$d" -o "$updates/$name.swu" -k "CMS,$keys/signer.key,$keys/signer.crt" create
}
printf '#!/bin/sh\nid -u >>/run/ota-evidence/script.uid\n' >"$out/evidence.sh"
signed_entries script 'scripts = ( { filename = "evidence.sh"; type = "shellscript"; } );' "$out/evidence.sh"
head -c 131072 "$parts/rootfs.bin" >"$out/blob.bin"
signed_entries flash 'images = ( { filename = "blob.bin"; type = "flash"; device = "/dev/mtd1"; } );' "$out/blob.bin"
cp "$out/samples/regular.bin" "$updates/regular.bin"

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
# CASE|UPDATE|OUTCOME|WHY|VERDICT: OUTCOME ok (the image burned), refused
# (SWUpdate stops before the burner), failed (the burner ran and refused),
# changed (the burner failed after its first erase), dry or foreign; WHY the
# log line that tells why; VERDICT the handler's verdict, "-" where the
# handler never runs.
cases=$(cat <<'CASES'
ok_regular|regular|ok|SWUPDATE successful|installed: restart to run it
ok_full|full|ok|SWUPDATE successful|installed: restart to run it
unsigned|unsigned|refused|instead of sw-description.sig|-
other_key|other_key|refused|Authentication of all signatures failed|-
tampered|tampered|refused|HASH mismatch|the update was refused: the image did not arrive whole or is not the one that was signed; nothing was erased, the device still runs its firmware
other_hw|other_hw|refused|SW not compatible with hardware|-
older|older|refused|the update was refused: its version 1.0.0 is older than the installed 2.0.0 (/etc/sw-versions)|the update was refused: its version 1.0.0 is older than the installed 2.0.0 (/etc/sw-versions); nothing was erased, the device still runs its firmware
no_version|unversioned|refused|the update was refused: its version '' is not MAJOR.MINOR.PATCH|the update was refused: its version '' is not MAJOR.MINOR.PATCH (0 to 65535 each, as imgpack swu --version writes it); nothing was erased, the device still runs its firmware
rc_version|rc_version|refused|the update was refused: its version '2.1.0-rc1' is not MAJOR.MINOR.PATCH|the update was refused: its version '2.1.0-rc1' is not MAJOR.MINOR.PATCH (0 to 65535 each, as imgpack swu --version writes it); nothing was erased, the device still runs its firmware
bad_crc|bad_crc|failed|imgwrite: Maintenance_crc_err|the update was refused: the image is damaged (its checksum does not match); nothing was erased, the device still runs its firmware
misaligned|misaligned|failed|imgwrite: region kernel at 0x100 of /dev/mtd1 is not a multiple|the update was refused: the image does not fit this device's flash; nothing was erased, the device still runs its firmware
changed|regular|changed|imgwrite: not erased at 0x0 on /dev/mtd1Maintenance_upgrade kernel Maintenance_failed|the flash was changed and the burn failed: do not restart; install the update again
dry_run|regular|dry|SWUPDATE successful|-
dry_run_bad_crc|bad_crc|dry|SWUPDATE successful|-
script_entry|script|foreign|SWUPDATE successful|-
flash_entry|flash|foreign|SWUPDATE successful|-
attack_description|other_hw|refused|SW not compatible with hardware|-
attack_control_socket|regular|unreached|Main loop daemon|-
CASES
)
scenarios=()
while IFS='|' read -r case update outcome _ _; do
  {
    echo "CASE=$case UPDATE=$update.swu"
    echo ". /share/ota/guest.sh"
    [ "$outcome" = ok ] || echo "prefill && sum_mtd \"\$o/before.sums\""
    [ "$outcome" = changed ] && echo "eraseall_noop on"
    if [ "$outcome" = dry ]; then
      echo "install_update -n"
    elif [ "${case#attack_}" != "$case" ]; then
      echo "$case"
    else
      echo "install_update"
    fi
    echo "finish"
  } >"$share/$case.sh"
  scenarios+=(--scenario "$case.sh")
done <<<"$cases"
# Several updates in turn on one device, each judged against the version the
# last burn left: CASE|STEP|BEFORE|UPDATE|OUTCOME (ok or refused)|LOG LINE.
# BEFORE runs in the guest first (- for nothing). Every update here is the
# regular image under another version.
steps=$(cat <<'STEPS'
moves_on|1|-|newer|ok|imgwrite: version 2.1.0 is newer than the installed 2.0.0 (/etc/sw-versions)
moves_on|2|-|regular|refused|its version 2.0.0 is older than the installed 2.1.0 (/run/imgwrite/burned-version
moves_on|3|-|newer|ok|imgwrite: version 2.1.0 is the installed one (/run/imgwrite/burned-version
moves_on|4|-|newest|ok|imgwrite: version 3.0.0 is newer than the installed 2.1.0 (/run/imgwrite/burned-version
moves_on|5|-|newer|refused|its version 2.1.0 is older than the installed 3.0.0 (/run/imgwrite/burned-version
downgrade|1|-|older|refused|its version 1.0.0 is older than the installed 2.0.0 (/etc/sw-versions)
downgrade|2|allow_older_theirs 1.0.0|older|refused|/run/imgwrite is not root's alone
downgrade|3|rm -rf /run/imgwrite; allow_older 1.0.0|older|ok|imgwrite: version 1.0.0 is older than the installed 2.0.0 (/etc/sw-versions): allowed once by /run/imgwrite/allow-older
downgrade|4|-|regular|ok|imgwrite: version 2.0.0 is newer than the installed 1.0.0 (/run/imgwrite/burned-version
downgrade|5|-|older|refused|its version 1.0.0 is older than the installed 2.0.0 (/run/imgwrite/burned-version
downgrade|6|allow_older 1.5.0|older|refused|/run/imgwrite/allow-older allowed 1.5.0 only, and is used up
STEPS
)
declare -A version_of=([regular]=$installed [older]=1.0.0 [newer]=2.1.0 [newest]=3.0.0)
sequences=()
while IFS='|' read -r case step before update _; do
  if [ ! -e "$share/$case.sh" ]; then
    printf 'CASE=%s\n. /share/ota/guest.sh\n' "$case" >"$share/$case.sh"
    sequences+=("$case")
    scenarios+=(--scenario "$case.sh")
  fi
  [ "$before" = - ] || echo "$before" >>"$share/$case.sh"
  echo "install_step $step $update.swu" >>"$share/$case.sh"
done <<<"$steps"
for case in "${sequences[@]}"; do echo finish >>"$share/$case.sh"; done
# The burner alone and the same image through swupdate -i, in turn, ROUNDS
# times for each kind of image; then SWUpdate started once as a daemon and
# each image uploaded to it ROUNDS times. Each burn and install on a fresh
# flash; a swupdate -i cannot run beside the daemon (both take /tmp's
# sockets), so the daemon comes last. Two rounds in the test command, three
# in the boot with the chip's timing, which it does not run.
rounds=2 chip_rounds=3
timing_scenario() { # CASE ROUNDS
  local rounds=$2
  cat <<SCENARIO
CASE=$1
. /share/ota/guest.sh
time_load
for kind in regular full; do
  for round in \$(seq $rounds); do time_burn \$kind; time_install \$kind; done
  mv "\$o/burner.times" "\$o/\$kind.install.burner.times"
done
start_daemon
for kind in regular full; do
  for round in \$(seq $rounds); do time_daemon \$kind; done
  mv "\$o/burner.times" "\$o/\$kind.daemon.burner.times"
  sum_mtd "\$o/\$kind.daemon.sums"
done
stop_daemon
SCENARIO
}
timing_scenario timing "$rounds" >"$share/timing.sh"
timing_scenario timing_chip "$chip_rounds" >"$share/timing_chip.sh"
scenarios+=(--scenario timing.sh)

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
free_port() {
  node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => {
  console.log(s.address().port); s.close(); });'
}
port=$(free_port)
web_start=$(date +%s)
# A console of its own: the main boot's is followed for its lines.
# Its end is noted as it comes: the main boot is waited for first.
(
  r=0
  bash "$repo/device/run.sh" --cache "$cache" --net "$port" --firmware-version "$installed" --timeout 900 --console "$out/web-console.log" \
    --scenario ota/web.sh "$share" >"$out/web-device.log" 2>&1 || r=$?
  date +%s >"$out/web-ended"
  exit "$r"
) &
device=$!
web=$out/web
mkdir -p "$web"
# NAME|UPDATE|FLASH|KIND|VERDICT|LINE: each upload in turn, on the flash the
# one before left (FLASH noop: an erase that erases nothing, see web.sh); the
# verdict the page must show, a text of it, and a line it must list ("!":
# in red).
web_cases=$(cat <<'CASES'
success|regular|plain|installed|Installed: restart to run it.|imgwrite: Maintenance_upgrade_fw_end
refused_by_swupdate|other_key|plain|refused|The update was refused: it is not signed with a key this device trusts; nothing was erased, the device still runs its firmware.|!Authentication of all signatures failed
refused|bad_crc|plain|refused|The update was refused: the image is damaged (its checksum does not match); nothing was erased, the device still runs its firmware.|!imgwrite: Maintenance_crc_err
changed|regular|noop|changed|The flash was changed and the burn failed: do not restart; install the update again.|!imgwrite: Maintenance_upgrade_fw Error...
refused_older|older|plain|refused|its version 1.0.0 is older than the installed 2.0.0 (/run/imgwrite/burned-version, the firmware burned since the device started); nothing was erased|-
CASES
)
browse() { # N NAME UPDATE FLASH KIND VERDICT LINE
  local r=0 n=0
  echo "$4" >"$share/control/$1.req"
  until [ -e "$share/control/$1.ready" ]; do
    n=$((n + 1))
    [ $n -lt 3000 ] || { echo "the device did not get ready" >"$web/$2.err"; echo 1 >"$web/$2.rc"; return; }
    sleep 0.1
  done
  timeout 300 node "$browser/browser.mjs" "http://127.0.0.1:$port/" "$updates/$3.swu" "$5" "$6" "$7" \
    "$out/web-$2.png" "$(mktemp -d "$web/profile.XXXXXX")" >"$web/$2.json" 2>"$web/$2.err" || r=$?
  echo "$r" >"$web/$2.rc"
}
# The page's uploads run beside the main boot: neither waits for the other.
(
  i=0
  while IFS='|' read -r name update flash kind verdict line; do
    i=$((i + 1))
    browse "$i" "$name" "$update" "$flash" "$kind" "$verdict" "$line"
  done <<<"$web_cases"
  : >"$share/control/stop"
) &
browsing=$!

# device/update.sh beside them: a boot of its own that installs the regular
# update with the test certificate once its page is open, as a user would
# watch it: the browser opens the page on the host's loopback once the
# command says where it is and follows the install to its verdict; then the
# command stops itself.
own=$out/own own_port=$(free_port)
mkdir -p "$own"
(
  r=0
  timeout 600 bash "$repo/device/update.sh" --hardware "$board:1.0" --port "$own_port" --wait 120 --for 5 \
    --burner "$imgwrite" --cache "$cache" --work "$own/work" "$updates/regular.swu" "$keys/signer.crt" \
    >"$own/stdout" 2>&1 || r=$?
  echo "$r" >"$own/rc"
) &
owning=$!
(
  n=0 r=0
  until grep -q "the page is at http://127.0.0.1:$own_port/" "$own/stdout" 2>/dev/null; do
    n=$((n + 1))
    [ $n -lt 3000 ] || { echo "no address within 300 s" >"$own/browser.err"; echo 1 >"$own/browser.rc"; exit 0; }
    sleep 0.1
  done
  timeout 300 node "$browser/browser.mjs" "http://127.0.0.1:$own_port/" - installed "Installed: restart to run it." \
    "imgwrite: Maintenance_upgrade_fw_end" "$out/web-own.png" "$(mktemp -d "$web/profile.XXXXXX")" \
    >"$own/browser.json" 2>"$own/browser.err" || r=$?
  echo "$r" >"$own/browser.rc"
) &
watching=$!

# A line per scenario as the device finishes it (its script's exit status,
# not yet the verdict below); the boot's own log is kept aside.
names=()
for s in "${scenarios[@]}"; do [ "$s" = --scenario ] || names+=("${s%.sh}"); done
t=$(date +%s)
bash "$repo/device/run.sh" --follow 3 --cache "$cache" --firmware-version "$installed" --timeout 1200 "${scenarios[@]}" "$share" \
  3>&1 >"$out/device.log" 2>&1 || echo "run_ota: the device ended with status $?; $(tail -n 5 "$out/device.log")"
echo "run_ota: ${#names[@]} scenarios in one boot, $(($(date +%s) - t)) s"

# The percentages swupdate-progress printed, in order.
percentages() { tr '\r' '\n' <"$1" | sed -n 's/.* of [0-9]* \([0-9]*\)% (firmware\.bin).*/\1/p' | uniq; }
passed=0 failed=0
report() { # NAME PROBLEMS...
  local name=$1
  shift
  if [ $# = 0 ]; then
    echo "ota.$name: ok" | tee -a "$out/report.txt"
    passed=$((passed + 1))
  else
    echo "ota.$name: FAILED: $*" | tee -a "$out/report.txt"
    failed=$((failed + 1))
  fi
}

while IFS='|' read -r case update outcome why verdict; do
  o=$share/out/$case bad=()
  [ "$(cat "$share/$case.rc" 2>/dev/null)" = 0 ] || bad+=("the scenario failed: $(tail -n 3 "$share/$case.out" 2>/dev/null)")
  log=$o/swupdate.log
  grep -qF -- "$why" "$log" 2>/dev/null || bad+=("no \"$why\" in SWUpdate's log")
  rc=$(cat "$o/swupdate.rc" 2>/dev/null || echo none)
  if grep -q '/tmp/imgwrite-swu\.' "$o/tmp.list" 2>/dev/null; then bad+=("the handler left its copy"); fi
  # What went wrong is said by the burner first: the first error in the log
  # is its line, and its commands' stderr is never an error.
  if [ "$outcome" = failed ] || [ "$outcome" = changed ]; then
    first=$(grep -m1 '^\[ERROR\]' "$log" 2>/dev/null || true)
    [[ $first == *"$why"* ]] || bad+=("the first error is not the burner's line: $first")
  fi
  if [ "$outcome" = ok ] || [ "$outcome" = failed ] || [ "$outcome" = changed ]; then
    grep -q "^\[TRACE\].*: a command the burner ran printed: mkdir: can't create directory '/tmp/proc'" "$log" ||
      bad+=("the commands' stderr is not in the log as a trace line")
    ! grep "^\[ERROR\]" "$log" | grep -q "mkdir" || bad+=("the commands' stderr is logged as an error")
    ! grep -q "imgwrite: .*mkdir" "$log" || bad+=("the commands' stderr is logged as the burner's")
  fi
  # The verdict: once in the log, and on swupdate-progress with its kind.
  case $outcome in ok) kind=installed ;; failed | refused) kind=refused ;; *) kind=$outcome ;; esac
  verdicts=$(sed -n 's/^\[[A-Z ]*\] : .* : imgwrite: verdict: //p' "$log" 2>/dev/null)
  if [ "$verdict" = - ]; then
    [ -z "$verdicts" ] || bad+=("a verdict where the handler never ran: $verdicts")
  else
    [ "$verdicts" = "$verdict" ] || bad+=("the verdict in the log is \"$verdicts\", not \"$verdict\"")
    tr '\r' '\n' <"$o/progress.out" 2>/dev/null | grep -qF "INFO : {\"0\": {\"imgwrite\": \"verdict\", \"kind\": \"$kind\", \"text\": \"$verdict\"}}" ||
      bad+=("swupdate-progress did not show the verdict")
  fi
  case $outcome in
    ok)
      [ "$rc" = 0 ] || bad+=("swupdate exit status $rc")
      # Each status line reaches the log when it is printed: the burner's
      # lines and its step events in the order it wrote them.
      order=$(grep -n -e 'imgwrite: Burn firmware start\.\.\.$' -e 'imgwrite: step [0-9]' \
        -e 'imgwrite: Maintenance_upgrade [a-z-]* Maintenance_success$' -e 'imgwrite: Maintenance_upgrade_fw_end$' \
        "$log" | sed 's/^[0-9]*:.*imgwrite: //' | sed 's/^\(step [0-9]*\).*/\1/; s/Maintenance_upgrade \([a-z-]*\) .*/ok \1/')
      want=$(if [ "$update" = full ]; then
        printf '%s\n' 'Burn firmware start...' 'step 1' 'step 2' 'ok rescue' 'step 3' 'ok kernel' 'step 4' \
          'ok rootfs-r' 'step 5' 'ok hw-setting' 'ok u-boot' 'ok flash-layout' 'ok u-env' 'step 6' \
          'Maintenance_upgrade_fw_end'
      else
        printf '%s\n' 'Burn firmware start...' 'step 1' 'step 2' 'ok kernel' 'step 3' 'ok rootfs-r' \
          'Maintenance_upgrade_fw_end'
      fi)
      [ "$order" = "$want" ] || bad+=("the status lines and steps are not in the burner's order: $(echo $order)")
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
    dry)
      # SWUpdate puts its dummy handler in the image's place: the signature
      # and hash are checked, the image is not looked at.
      [ "$rc" = 0 ] || bad+=("swupdate -n exit status $rc")
      cmp -s "$o/before.sums" "$o/after.sums" || bad+=("the flash changed")
      [ ! -e "$o/burner.starts" ] || bad+=("the burner was started")
      grep -q 'Found installer for stream firmware.bin dummy' "$log" || bad+=("no dummy handler in the log")
      ;;
    foreign)
      # The risk a device build removes: these run with Debian's build.
      [ "$rc" = 0 ] || bad+=("swupdate exit status $rc")
      [ ! -e "$o/burner.starts" ] || bad+=("the burner was started")
      if [ "$update" = script ]; then
        [ "$(sort -u "$o/evidence/script.uid" 2>/dev/null)" = 0 ] || bad+=("the script did not run as root")
      else
        cmp -s -n 131072 "$out/blob.bin" "$o/mtd1.bin" || bad+=("/dev/mtd1 does not begin with the blob")
        cmp -s "$o/before.sums" "$o/after.sums" && bad+=("the flash did not change")
      fi
      ;;
    changed)
      [ "$rc" = 1 ] || bad+=("swupdate exit status $rc, not 1")
      [ -s "$o/burner.starts" ] || bad+=("the burner was not started")
      ! cmp -s "$o/before.sums" "$o/after.sums" || bad+=("the flash did not change")
      ;;
    unreached)
      # Another user's request: SWUpdate never acts on it.
      [ ! -e "$o/burner.starts" ] || bad+=("the burner was started at the request of $(head -n 1 "$o/attacker.log" | sed 's/^acted: //')")
      cmp -s "$o/before.sums" "$o/after.sums" || bad+=("the flash changed")
      ;;
    refused | failed)
      [ "$rc" = 1 ] || bad+=("swupdate exit status $rc, not 1")
      cmp -s "$o/before.sums" "$o/after.sums" || bad+=("the flash changed")
      if [ "$outcome" = refused ]; then
        [ ! -e "$o/burner.starts" ] || bad+=("the burner was started")
        ! grep -q ' /tmp/mtd.log$' "$o/tmp.list" || bad+=("the burner ran: /tmp/mtd.log")
        # The handler's refusal, as swupdate-progress shows it.
        if [[ $why == *"the update was refused"* ]]; then
          grep -qF "\"imgwrite\": \"version\", \"outcome\": \"refused\"" "$o/progress.out" && grep -qF "\"installed\": \"$installed\"}" "$o/progress.out" ||
            bad+=("swupdate-progress did not show the refusal: $(grep INFO "$o/progress.out" | tr '\r' ' ')")
        fi
      else
        [ -s "$o/burner.starts" ] || bad+=("the burner was not started")
        grep -q 'Installer for imgwrite not successful\|imgwrite: exit status 255' "$log" ||
          bad+=("no failure of the handler in the log")
      fi
      ;;
  esac
  # Another user's attack counts only where it acted: their file stood at
  # the name before SWUpdate started, their client ran.
  if [ "${case#attack_}" != "$case" ]; then
    grep -q '^acted: .*65534' "$o/attacker.log" 2>/dev/null ||
      bad+=("the attacker did not act: $(tr '\n' ' ' <"$o/attacker.log" 2>/dev/null)")
  fi
  report "$case" "${bad[@]}"
done <<<"$cases"

# The sequences, step by step: the exit status and the log line; the burner
# started once for each update installed and never for one refused; the
# version the handler noted, that of the last update installed; the leave to
# go back used up by the first update after it (unless it was another
# user's, which the handler does not take); in the end the regular image on
# the flash, page for page.
while IFS='|' read -r case step before update outcome why; do
  o=$share/out/$case bad=()
  [ "$step" != 1 ] || { burns=0 burned=; }
  [ -e "$o/$step.swupdate.rc" ] || { report "${case}_$step" "the step did not run: $(tail -n 3 "$share/$case.out")"; continue; }
  rc=$(cat "$o/$step.swupdate.rc")
  grep -qF -- "$why" "$o/$step.swupdate.log" || bad+=("no \"$why\" in SWUpdate's log")
  if [ "$outcome" = ok ]; then
    [ "$rc" = 0 ] || bad+=("swupdate exit status $rc")
    burns=$((burns + 1)) burned=${version_of[$update]}
  else
    [ "$rc" = 1 ] || bad+=("swupdate exit status $rc, not 1")
    grep -qF "\"imgwrite\": \"version\", \"outcome\": \"refused\"" "$o/$step.progress.out" ||
      bad+=("swupdate-progress did not show the refusal")
  fi
  [ "$(cat "$o/$step.starts")" = "$burns" ] || bad+=("the burner started $(cat "$o/$step.starts") times in all, not $burns")
  [ "$(cat "$o/$step.burned")" = "$burned" ] || bad+=("the version noted is \"$(cat "$o/$step.burned")\", not \"$burned\"")
  want=gone
  [[ $before != allow_older_theirs* ]] || want=left
  [ "$(cat "$o/$step.leave")" = "$want" ] || bad+=("the leave to go back is $(cat "$o/$step.leave"), not $want")
  if [ "$step" = "$(grep -c "^$case|" <<<"$steps")" ]; then
    [ "$(cat "$share/$case.rc" 2>/dev/null)" = 0 ] || bad+=("the scenario failed: $(tail -n 3 "$share/$case.out" 2>/dev/null)")
    for n in 0 1 2 3 4; do
      cmp -s "$out/model/regular/mtd$n.bin" "$o/mtd$n.bin" || bad+=("/dev/mtd$n is not what the image says")
    done
  fi
  report "${case}_$step" "${bad[@]}"
done <<<"$steps"

# The burner alone against the same image through swupdate -i and through
# the running daemon: where the rest of each install's time goes, from the
# guest's uptime (hundredths of a second). time_report CASE ROUNDS FILE: the
# scenario CASE's checks and figures, the figures into FILE.
time_report() {
  local case=$1 rounds=$2 file=$3 kind o bad n want
  o=$share/out/$case
  : >"$file"
  for kind in regular full; do
    bad=()
    [ "$(cat "$share/$case.rc" 2>/dev/null)" = 0 ] ||
      bad+=("the scenario failed: $(tail -n 3 "$share/$case.out" 2>/dev/null || true)")
    [ "$(sort -u "$o/$kind.burn.rc" 2>/dev/null)" = 0 ] && [ "$(wc -l <"$o/$kind.burn.rc")" = "$rounds" ] ||
      bad+=("a burn alone failed")
    [ "$(sort -u "$o/$kind.swupdate.rc" 2>/dev/null)" = 0 ] && [ "$(wc -l <"$o/$kind.swupdate.rc")" = "$rounds" ] ||
      bad+=("an install through swupdate -i failed")
    # Each upload answered, each of the daemon's updates a success with the
    # burner started once in it, and the flash after the last one what the
    # image says.
    [ "$(cut -d' ' -f1 "$o/$kind.daemon.times" 2>/dev/null | sort | uniq -c | awk '{ print $1, $2 }')" = "$rounds SUCCESS" ] ||
      bad+=("the daemon's updates ended as: $(cut -d' ' -f1 "$o/$kind.daemon.times" 2>/dev/null | tr '\n' ' ' || true)")
    [ "$(grep -c '^HTTP/1.1 200 OK' "$o/$kind.upload.answers" 2>/dev/null)" = "$rounds" ] &&
      ! grep -q 'did not come back idle' "$o/$kind.upload.answers" ||
      bad+=("the uploads were answered: $(head -c 300 "$o/$kind.upload.answers" 2>/dev/null || true)")
    [ "$(grep -c '^start ' "$o/$kind.daemon.burner.times" 2>/dev/null)" = "$rounds" ] ||
      bad+=("the burner did not start once in each of the daemon's updates")
    want=$(for n in 0 1 2 3 4; do echo "$(md5sum <"$out/model/$kind/mtd$n.bin" | cut -d' ' -f1) mtd$n"; done)
    [ "$(cat "$o/$kind.daemon.sums" 2>/dev/null)" = "$want" ] || bad+=("the flash after the daemon's update is not what the image says")
    if [ ${#bad[@]} = 0 ]; then
      # Rounds of burn-start, burn-end, install-start, install-end, then of
      # upload-start, upload-end and the daemon's end; the burner's start
      # and end inside each install.
      { cat "$o/load.times" "$o/$kind.times"; sed 's/^/i-/' "$o/$kind.install.burner.times"
        sed 's/^/d-/' "$o/$kind.daemon.burner.times"; sed 's/^[A-Z]*/daemon-end/' "$o/$kind.daemon.times"; } |
        awk -v kind="$kind" '
        { n[$1]++; t[$1, n[$1]] = $2 }
        END {
          if (kind == "regular") printf "swupdate -h alone takes %.2f s\n", t["load-end", 1] - t["load-start", 1]
          for (r = 1; r <= n["burn-start"]; r++) {
            b = t["burn-end", r] - t["burn-start", r]; i = t["install-end", r] - t["install-start", r]
            d = t["daemon-end", r] - t["upload-start", r]
            printf "%s round %d: burn alone %.2f s, swupdate -i %.2f s (%.2fx): before the burner %.2f s, " \
              "the burner %.2f s, after it %.2f s\n", kind, r, b, i, i / b, t["i-start", r] - t["install-start", r],
              t["i-end", r] - t["i-start", r], t["install-end", r] - t["i-end", r]
            printf "%s round %d: burn alone %.2f s, through the running daemon %.2f s (%.2fx): the upload %.2f s, " \
              "then to the burner %.2f s, the burner %.2f s, after it to the end %.2f s\n", kind, r, b, d, d / b,
              t["upload-end", r] - t["upload-start", r], t["d-start", r] - t["upload-end", r],
              t["d-end", r] - t["d-start", r], t["daemon-end", r] - t["d-end", r]
          }
        }' >>"$file"
    fi
    report "${case}_$kind" "${bad[@]}"
  done
  sed 's/^/run_ota: /' "$file"
}
time_report timing "$rounds" "$out/timing.txt"

# The same with the chip's timing, in a boot of its own.
if [ "$chip" = 1 ]; then
  t=$(date +%s)
  bash "$repo/device/run.sh" --follow 3 --cache "$cache" --timing chip --firmware-version "$installed" --timeout 600 \
    --scenario timing_chip.sh "$share" \
    3>&1 >"$out/chip-device.log" 2>&1 || echo "run_ota: the device ended with status $?; $(tail -n 5 "$out/chip-device.log")"
  echo "run_ota: the timing with the chip's timing, one boot, $(($(date +%s) - t)) s"
  time_report timing_chip "$chip_rounds" "$out/timing-chip.txt"
fi

wait "$browsing" || true
wait "$device" || echo "run_ota: the device ended with status $?; $(tail -n 5 "$out/web-device.log")"
echo "run_ota: the page, $(grep -c . <<<"$web_cases") uploads, in a boot beside the other, $(($(cat "$out/web-ended" 2>/dev/null || date +%s) - web_start)) s"

# Each upload's verdict as the page showed it (browser.mjs checks the bar,
# the labels and the lines), and what it did to the flash: sums.N are the
# sums before the N-th upload, after.sums those after the last.
o=$share/out/web
regular_sums=$(for n in 0 1 2 3 4; do echo "$(md5sum <"$out/model/regular/mtd$n.bin" | cut -d' ' -f1) mtd$n"; done)
i=0
while IFS='|' read -r name update flash kind verdict line; do
  i=$((i + 1)) bad=()
  [ "$(cat "$web/$name.rc" 2>/dev/null)" = 0 ] ||
    bad+=("the page did not show it: $(sed -n 's/.*"problems":\(.*\)}$/\1/p' "$web/$name.json" 2>/dev/null) $(tail -c 300 "$web/$name.err" 2>/dev/null)")
  [ -s "$out/web-$name.png" ] || bad+=("no screenshot")
  after=$o/sums.$((i + 1))
  [ -e "$after" ] || after=$o/after.sums
  case $kind in
    installed) [ "$(cat "$after" 2>/dev/null)" = "$regular_sums" ] || bad+=("the flash is not what the image says") ;;
    refused) cmp -s "$o/sums.$i" "$after" || bad+=("the flash changed") ;;
    changed) ! cmp -s "$o/sums.$i" "$after" || bad+=("the flash did not change") ;;
  esac
  report "web.$name" "${bad[@]}"
done <<<"$web_cases"

wait "$watching" || true
wait "$owning" || true
o=$own/work/out bad=()
[ "$(cat "$own/rc")" = 0 ] || bad+=("device/update.sh exit status $(cat "$own/rc"): $(tail -n 5 "$own/stdout")")
grep -qx "device/update: update 1: SUCCESS: installed: restart to run it" "$own/stdout" ||
  bad+=("no verdict line: $(tail -n 5 "$own/stdout")")
[ "$(cat "$own/browser.rc" 2>/dev/null)" = 0 ] ||
  bad+=("the page on 127.0.0.1:$own_port did not show the install: $(sed -n 's/.*"problems":\(.*\)}$/\1/p' "$own/browser.json" 2>/dev/null) $(tail -c 300 "$own/browser.err" 2>/dev/null)")
# It waited for the page: the browser saw the burn from its start.
grep -q "open it to watch the install" "$own/stdout" || bad+=("it did not wait for the page")
[ "$(cat "$o/flash.sums" 2>/dev/null)" = "$regular_sums" ] || bad+=("the flash is not what the image says")
[ ! -e "$own/work/swupdate" ] || bad+=("SWUpdate's tree was left in its work directory")
report update_command "${bad[@]}"

echo "run_ota: screenshots $(for name in $(cut -d'|' -f1 <<<"$web_cases") own; do printf '%s ' "$out/web-$name.png"; done)"
# What passed needs nothing but its logs, screenshots and figures; a test that
# failed keeps its flash dumps, and then the images and updates stay too.
for d in "$share"/out/*/; do
  grep -q "^ota\.$(basename "$d")\([._][a-z_]*\)\{0,1\}: FAILED" "$out/report.txt" || find "$d" -name 'mtd*.bin' -delete
done
if [ "$failed" = 0 ]; then
  rm -rf "$share/swupdate" "$share/updates" "$share/imgwrite" "$out/samples" "$out/by-hand" "$out/model" \
    "$out"/*.bin "$web"/profile.* "$own/work/www" "$own/work/imgwrite"
fi
echo "run_ota: $(du -sh "$out" | cut -f1) left in $out; $(($(date +%s) - start)) s in all"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
