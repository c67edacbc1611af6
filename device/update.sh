#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Your own update on the virtual device: boots it with SWUpdate's daemon and
# imgwrite's page, installs the update you give, signed by the certificate
# you give, and leaves the page reachable on this host's loopback.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: device/update.sh [options] UPDATE.swu CERT.pem

Boots the virtual ARM device with SWUpdate's daemon (Debian's armhf build),
imgwrite's handler and imgwrite's update page, uploads UPDATE.swu to the
daemon as the page does once the page is open in a browser (or after a
minute), and prints the verdict (installed, refused before
anything was erased, or the flash changed and the burn failed). SWUpdate
takes only updates signed by the key of CERT.pem (a certificate that allows
code signing) and built for the device's board and revision. The page stays
at http://127.0.0.1:PORT/ until Ctrl-C here, and shows every update uploaded
there; the verdict of each is printed here too. Each start is a new device
with an erased flash.

options:
  --hardware BOARD:REV  the device's board and revision (default myboard:1.0),
                        as the update was built for (imgpack swu --hardware)
  --installed VERSION   the version the device's firmware says it runs
                        (/etc/sw-versions, default 1.0.0): imgwrite's handler
                        refuses an update older than it
  --port PORT           this host's loopback port for the page (default 8080)
  --wait SECONDS        how long to wait for the page to be opened before the
                        install begins, so that it shows the burn (default 60;
                        0: at once)
  --for SECONDS         stop SECONDS after the install instead of at Ctrl-C
  --burner PATH         the ARM burner to install on the device (default: built
                        into build/ota-armhf)
  --work DIR            the device's share, its logs (DIR/out) kept after it
                        stops (default build/update-device)
  --cache DIR           cache of device/setup.sh (default $IMGWRITE_DEVICE_CACHE
                        or build/device)
  -h, --help            this text

exit status: 0 the update was installed; 1 it was refused or failed; 2 bad
usage; 3 the device failed.
EOF
}

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
die_usage() { printf 'device/update: %s\n' "$*" >&2; usage >&2; exit 2; }
say() { printf 'device/update: %s\n' "$*"; }

hardware=myboard:1.0 port=8080 wait=60 seconds='' burner='' work=$repo/build/update-device
cache=${IMGWRITE_DEVICE_CACHE:-$repo/build/device}
installed=1.0.0
args=()
while [ $# -gt 0 ]; do
  case $1 in
    --hardware | --installed | --port | --wait | --for | --burner | --work | --cache)
      [ $# -ge 2 ] || die_usage "$1 needs a value"
      case $1 in
        --hardware) hardware=$2 ;;
        --installed) installed=$2 ;;
        --port) port=$2 ;;
        --wait) wait=$2 ;;
        --for) seconds=$2 ;;
        --burner) burner=$2 ;;
        --work) work=$2 ;;
        --cache) cache=$2 ;;
      esac
      shift 2 ;;
    -h | --help) usage; exit 0 ;;
    --) shift; args+=("$@"); break ;;
    -*) die_usage "unknown option $1" ;;
    *) args+=("$1"); shift ;;
  esac
done
[ ${#args[@]} = 2 ] || die_usage "an update and a certificate"
update=${args[0]} cert=${args[1]}
[ -f "$update" ] && [ -r "$update" ] || die_usage "no update file $update"
[ -f "$cert" ] && [ -r "$cert" ] || die_usage "no certificate file $cert"
# The board and revision reach the guest's shell: plain values only.
[[ $hardware =~ ^[A-Za-z0-9_.-]+:[A-Za-z0-9_.-]+$ ]] || die_usage "--hardware: BOARD:REV, got '$hardware'"
[[ $port =~ ^[1-9][0-9]*$ ]] && [ "$port" -le 65535 ] || die_usage "--port: a port number, got '$port'"
[[ $wait =~ ^[0-9]+$ ]] || die_usage "--wait: seconds, got '$wait'"
[ -z "$seconds" ] || [[ $seconds =~ ^[0-9]+$ ]] || die_usage "--for: seconds, got '$seconds'"
for c in curl cmake; do
  command -v "$c" >/dev/null || { say "no $c: run scripts/install-deps.sh first" >&2; exit 2; }
done

if [ -z "$burner" ]; then
  say "building the ARM burner (build/ota-armhf; a minute or two the first time)"
  cmake -S "$repo" -B "$repo/build/ota-armhf" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-armhf.cmake" -DBUILD_TESTING=OFF -DIMGWRITE_TOOLS=OFF >/dev/null
  cmake --build "$repo/build/ota-armhf" --target imgwrite >/dev/null
  burner=$repo/build/ota-armhf/imgwrite
fi
# QEMU, the device's kernel and Debian's armhf SWUpdate, once.
bash "$here/setup.sh" --swupdate "$cache" >/dev/null

# The share: SWUpdate's files (hard links when the cache is on the same file
# system), the burner, the handler and the page, the update and certificate.
rm -rf "$work"
mkdir -p "$work/lua" "$work/control" "$work/out"
work=$(cd "$work" && pwd)
cp -al "$cache/swupdate/root" "$work/swupdate" 2>/dev/null || cp -a "$cache/swupdate/root" "$work/swupdate"
cp "$burner" "$work/imgwrite"
cp "$repo/contrib/swupdate/swupdate_handlers.lua" "$work/lua/"
cp -r "$repo/contrib/swupdate/www" "$work/www"
cp "$here/update-guest.sh" "$work/update.sh"
cp "$cert" "$work/cert.pem"
printf "UPDATE_HARDWARE='%s'\n" "$hardware" >"$work/update.conf"

# Its own process group: Ctrl-C here reaches this script alone, which then
# stops the device in order.
log=$work/out/device.log
setsid bash "$here/run.sh" --cache "$cache" --net "$port" --firmware-version "$installed" --timeout 86400 --console "$work/out/console.log" \
  --scenario update.sh "$work" >"$log" 2>&1 </dev/null &
device=$!
# shellcheck disable=SC2317 # run by the traps
finish() {
  trap - INT TERM EXIT
  : >"$work/control/stop"
  local n=0
  while kill -0 "$device" 2>/dev/null && [ $n -lt 300 ]; do sleep 0.1; n=$((n + 1)); done
  kill "$device" 2>/dev/null || true
  wait "$device" 2>/dev/null || true
  # The big tree goes; the logs stay.
  rm -rf "$work/swupdate"
}
trap 'finish; say "stopped"; exit 130' INT TERM
trap finish EXIT

alive() { kill -0 "$device" 2>/dev/null; }
fail_device() {
  say "the device failed; its log ($log):" >&2
  tail -n 20 "$log" >&2
  exit 3
}

say "booting the device with SWUpdate's daemon and the page"
t=$(date +%s) next=20
until [ -e "$work/control/up" ]; do
  alive || fail_device
  if [ $(($(date +%s) - t)) -ge "$next" ]; then
    say "still booting ($next s)"
    next=$((next + 20))
    [ "$next" -le 300 ] || { say "the page is not up after 300 s" >&2; exit 3; }
  fi
  sleep 0.2
done
say "the page is at http://127.0.0.1:$port/"

# outcome N: the N-th update the device ended (swupdate-progress's line in
# outcomes) and its verdict: the handler's in SWUpdate's log since the update
# before, or when SWUpdate refused the update before any handler ran, its
# first error there.
outcomes=$work/out/outcomes
ended() { if [ -e "$outcomes" ]; then wc -l <"$outcomes"; else echo 0; fi; }
outcome() {
  local n=$1 status text lines total
  status=$(sed -n "${n}p" "$outcomes")
  total=$(wc -l <"$work/out/swupdate.log")
  lines=$(sed -n "$((log_from + 1)),${total}p" "$work/out/swupdate.log")
  log_from=$total
  text=$(printf '%s\n' "$lines" | sed -n 's/.*imgwrite: verdict: //p' | tail -n 1)
  if [ -z "$text" ] && [ "$status" = SUCCESS ]; then
    text="installed: restart to run it"
  elif [ -z "$text" ]; then
    text="the update was refused by SWUpdate before the burner ran ($(printf '%s\n' "$lines" |
      sed -n 's/^\[ERROR\] : SWUPDATE failed \[[0-9]*\] \(ERROR : \)\{0,1\}//p' | head -n 1 | sed 's/ *$//')); nothing was erased, the device still runs its firmware"
  fi
  say "update $n: $status: $text"
  [ "$status" = SUCCESS ]
}
log_from=0

# A browser with the page open holds a connection to the port (its
# websocket); one that has stayed 3 s is taken for it.
watched() { [ -n "$(ss -Htn state established "( dport = :$port and dst 127.0.0.1 )" 2>/dev/null)" ]; }
if [ "$wait" -gt 0 ]; then
  say "open it to watch the install: it begins once the page is open, or in $wait s"
  t=$(date +%s) held=0
  while [ $(($(date +%s) - t)) -lt "$wait" ] && [ "$held" -lt 15 ]; do
    alive || fail_device
    if watched; then held=$((held + 1)); else held=0; fi
    sleep 0.2
  done
fi
say "installing $update"
curl -sS -o /dev/null --max-time 300 -H 'Expect: 100-continue' --expect100-timeout 0.5 \
  -F "file=@$update;type=application/octet-stream" "http://127.0.0.1:$port/upload" ||
  { say "the upload failed" >&2; exit 3; }
t=$(date +%s) next=20
while [ "$(ended)" -lt 1 ]; do
  alive || fail_device
  if [ $(($(date +%s) - t)) -ge "$next" ]; then
    say "still installing ($next s)"
    next=$((next + 20))
    [ "$next" -le 300 ] || { say "no outcome after 300 s" >&2; exit 3; }
  fi
  sleep 0.2
done
rc=0
outcome 1 || rc=1
if [ -n "$seconds" ]; then
  say "the page stays at http://127.0.0.1:$port/ for $seconds s"
  until=$(($(date +%s) + seconds))
else
  say "the page stays at http://127.0.0.1:$port/ until Ctrl-C here; the logs are in $work/out"
  until=
fi
# Updates uploaded through the page meanwhile: a line for each.
n=1
while [ -z "$until" ] || [ "$(date +%s)" -lt "$until" ]; do
  alive || fail_device
  while [ "$(ended)" -gt "$n" ]; do n=$((n + 1)); outcome "$n" || true; done
  sleep 0.5
done
finish
exit "$rc"
