#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# What root's imgpack reads, when another user (uid 65534) may change a
# directory on the way: a shared drop directory, root's and writable by all,
# not sticky. Each attack is made before imgpack runs, and the test first
# checks that it took (the attacker's marker); then imgpack must refuse the
# input with a line naming it, exit 1 and write nothing:
#   - an upload directory the user made, where the user renames an older image
#     of root's over the one root staged: never inspected, taken apart or
#     signed as if it were the new one;
#   - the parts root extracted into the drop directory, replaced by a copy
#     whose manifest names root's signing key: never packed;
#   - a part that is the user's symbolic link or hard link to that key, or a
#     FIFO a writer waits on: never packed, the FIFO never opened.
# Then what stays allowed: the same user running imgpack on that user's own
# files, anywhere and through links, as any program does (but a FIFO of
# theirs is still never opened), and root on root's own files, by relative
# names too.
#   inputs_test.sh IMGPACK SAMPLES_DIR MAKE_CERT [EMULATOR]
# shellcheck disable=SC2016 # $1 and the like are the inner shells'
set -euo pipefail
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
if [ "$(id -u)" != 0 ]; then
  echo "skipped: running as another user needs root"
  exit 77
fi
command -v setpriv >/dev/null || { echo "skipped: no setpriv"; exit 77; }
packer_test "$1" "${4:-}" imgpack-inputs
nobody=65534 third=65533
# The other user's commands; that user stages in /tmp.
user=(setpriv "--reuid=$nobody" "--regid=$nobody" --clear-groups env TMPDIR=/tmp)

# What the other user reaches lies under /tmp: the build tree may be in root's
# home, which nobody else may enter. The packer, the samples and a stand-in
# swugenerator (the update is "FAKESWU" and the firmware.bin it was given)
# are copied there for that user's runs.
shared=$(mktemp -d /tmp/imgpack-inputs-XXXXXX)
writer_pid=""
cleanup() {
  if [ -n "$writer_pid" ]; then kill "$writer_pid" 2>/dev/null || true; fi
  rm -rf "$work" "$shared"
}
trap cleanup EXIT
chmod 755 "$shared"
mkdir -m 755 "$shared/bin"
install -m 755 "$(realpath "$1")" "$shared/bin/imgpack.real"
if [ -n "${4:-}" ]; then
  printf '#!/bin/sh\nexec "%s" "%s" "$@"\n' "$4" "$shared/bin/imgpack.real" >"$shared/bin/imgpack"
  chmod 755 "$shared/bin/imgpack"
else
  mv "$shared/bin/imgpack.real" "$shared/bin/imgpack"
fi
imgpack=$shared/bin/imgpack
cp -r "$2" "$shared/samples"
install -m 644 "$3" "$shared/make-cert.sh"
chmod -R go+rX "$shared/samples"
cat >"$shared/bin/swugenerator" <<'FAKE'
#!/bin/sh
set -eu
while [ $# -gt 0 ]; do
  case $1 in
    -a) dir=$2; shift ;;
    -o) out=$2; shift ;;
  esac
  shift
done
{ echo FAKESWU; cat "$dir/firmware.bin"; } >"$out"
FAKE
chmod 755 "$shared/bin/swugenerator"
export PATH=$shared/bin:$PATH

# run WHAT STATUS TEXT COMMAND...: the command, bounded, exits STATUS with
# TEXT (when not empty) on its stderr.
run() {
  local what=$1 want=$2 text=$3 got=0
  shift 3
  timeout 60 "$@" >"$work/out" 2>"$work/err" || got=$?
  [ "$got" = "$want" ] || fail "$what: exit status $got, expected $want: $(cat "$work/err")"
  [ -z "$text" ] || grep -qF -- "$text" "$work/err" || fail "$what: no \"$text\" on stderr: $(cat "$work/err")"
}

# refused WHAT TEXT OUT COMMAND...: exit 1, TEXT on stderr, nothing at OUT.
refused() {
  local what=$1 text=$2 out=$3
  shift 3
  run "$what" 1 "$text" "$@"
  [ ! -e "$out" ] || fail "$what: wrote $out"
  [ -z "$(ls -A "$shared/stage")" ] || fail "$what: left $(ls -A "$shared/stage")"
}

# attacked WHAT CONDITION...: the attacker's marker; without it the case
# would prove nothing.
attacked() {
  local what=$1
  shift
  "$@" || fail "$what: the attack did not take, so the case proves nothing"
}

# Root's images, key and certificate, and the root-only file the attacks aim
# at: a signing key the user may reach by name (its directory 0711) but not
# read.
mkdir -m 700 "$shared/stage"
export TMPDIR=$shared/stage
IMGPACK=$imgpack "$shared/samples/make-samples.sh" "$work/s" >/dev/null
old=$work/s/regular.bin new=$work/s/full.bin layout=$shared/samples/standard.layout
parts=$work/s/parts
bash "$shared/make-cert.sh" "$work" signer
key=$work/signer.key cert=$work/signer.crt
mkdir -m 711 "$shared/keys"
secret=$shared/keys/signer.key
(umask 077 && printf 'ROOT-ONLY SIGNING KEY %s\n' "$RANDOM$RANDOM" >"$secret")
secret_text=$(cat "$secret")
drop=$shared/drop
mkdir -m 777 "$drop"
mkdir "$work/o"
leaked() { grep -rqF -- "$secret_text" "$work/o"; }

# --- an upload directory the user made: an older image renamed over the new --
"${user[@]}" mkdir "$drop/upload"
install -m 644 "$old" "$drop/upload/old.bin"
install -m 644 "$new" "$drop/upload/new.bin"
old_inode=$(stat -c %i "$drop/upload/old.bin")
"${user[@]}" mv -f "$drop/upload/old.bin" "$drop/upload/new.bin"
attacked "upload" [ "$(stat -c %i:%u "$drop/upload/new.bin")" = "$old_inode:0" ]
want="the image $drop/upload/new.bin lies under a directory another user may change"
refused "swu of a swapped upload" "$want" "$work/o/up.swu" \
  "$imgpack" swu "$drop/upload/new.bin" "$work/o/up.swu" --key "$key" --cert "$cert" --version 1.0.0
refused "extract of a swapped upload" "$want" "$work/o/up-parts" \
  "$imgpack" extract "$drop/upload/new.bin" "$work/o/up-parts"
refused "info on a swapped upload" "$want" "$work/o/none" "$imgpack" info "$drop/upload/new.bin"
[ ! -s "$work/out" ] || fail "info on a swapped upload: reported $(head -3 "$work/out")"

# --- the parts, replaced between extract and create --from -------------------
run "extract into the drop directory" 0 \
  "note: the parts' directory $drop/parts lies under a directory another user may change" \
  "$imgpack" extract "$new" "$drop/parts"
"${user[@]}" bash -c 'set -e; cp -r "$1/parts" "$1/evil"
  sed -i "s|^kernel .*|kernel $2|" "$1/evil/manifest"
  mv "$1/parts" "$1/parts.old"; mv "$1/evil" "$1/parts"' - "$drop" "$secret"
attacked "parts" [ "$(stat -c %u "$drop/parts/manifest")" = $nobody ]
attacked "parts" grep -qx "kernel $secret" "$drop/parts/manifest"
refused "create --from the replaced parts" \
  "the manifest $drop/parts/manifest lies under a directory another user may change" \
  "$work/o/b.bin" "$imgpack" create "$work/o/b.bin" --from "$drop/parts/manifest"
# A manifest of root's in root's directory naming a part in the drop directory.
cp -r "$drop/parts.old" "$work/mine"
sed -i "s|^kernel .*|kernel $drop/tail.bin|" "$work/mine/manifest"
printf 'the user'"'"'s bytes\n' | "${user[@]}" tee "$drop/tail.bin" >/dev/null
attacked "part named into the drop directory" [ "$(stat -c %u "$drop/tail.bin")" = $nobody ]
refused "create --from a manifest naming a part of the user's" \
  "the manifest's kernel $drop/tail.bin lies under a directory another user may change" \
  "$work/o/b2.bin" "$imgpack" create "$work/o/b2.bin" --from "$work/mine/manifest"

# --- the user's link or hard link to root's key as a part ---------------------
# kind|PLANT (run as the user, $1 the name, $2 the key)|MARKER (as root)
while IFS='|' read -r kind plant marker; do
  [ -n "$kind" ] || continue
  name=$drop/kernel-${kind// /-}.bin
  # With fs.protected_hardlinks=1 the user may not link root's file: root
  # makes the very entry the user could make where the kernel allows it.
  if ! "${user[@]}" bash -c "$plant" - "$name" "$secret" 2>/dev/null; then
    echo "note: fs.protected_hardlinks=$(cat /proc/sys/fs/protected_hardlinks): root makes the" \
      "user's $kind, as the user may where it is 0"
    bash -c "$plant" - "$name" "$secret"
  fi
  attacked "$kind" bash -c "$marker" - "$name" "$secret"
  refused "create with the user's $kind to root's key" \
    "the kernel $name lies under a directory another user may change" "$work/o/c.bin" \
    "$imgpack" create "$work/o/c.bin" --layout "$layout" --kernel "$name" --rootfs "$parts/rootfs.bin"
done <<'CASES'
symbolic link|ln -s "$2" "$1"|[ -L "$1" ] && [ "$(stat -c %u "$1")" = 65534 ]
hard link|ln "$2" "$1"|[ "$(stat -c %i "$1")" = "$(stat -c %i "$2")" ]
CASES
# In a sticky directory root's own links pass and the user's link does not:
# the kernel's protected_symlinks says the same there, when it is set.
mkdir -m 1777 "$shared/sticky"
"${user[@]}" ln -s "$secret" "$shared/sticky/kernel.bin"
attacked "link in a sticky directory" [ "$(stat -c %u "$shared/sticky/kernel.bin")" = $nobody ]
refused "create with the user's link in a sticky directory" \
  "the kernel $shared/sticky/kernel.bin is reached through a link another user owns" "$work/o/c.bin" \
  "$imgpack" create "$work/o/c.bin" --layout "$layout" --kernel "$shared/sticky/kernel.bin" \
  --rootfs "$parts/rootfs.bin"
leaked && fail "root's key was packed into a file in reach of the user"

# --- every other input of root's, the user's file in the drop directory ------
# Each one is root's own but for the one the user put there (copies of root's
# files, given to the user, which may read none of them where root keeps them).
cp "$layout" "$drop/layout"
cp "$cert" "$drop/signer.crt"
cp "$shared/samples/standard.mtd" "$drop/standard.mtd"
cp -r "$parts/bundle" "$drop/bundle"
chown -R "$nobody:$nobody" "$drop/layout" "$drop/signer.crt" "$drop/standard.mtd" "$drop/bundle"
attacked "the user's inputs" [ "$(stat -c %u "$drop/layout"):$(stat -c %u "$drop/bundle")" = $nobody:$nobody ]
args=()
# shellcheck disable=SC2034 # the cases' arguments name it
full=(--full --rescue "$parts/rescue.bin" --kernel "$parts/kernel.bin" --rootfs "$parts/rootfs.bin")
# WHAT|THE INPUT REFUSED|ARGUMENTS (as the shell reads them)
while IFS='|' read -r what input arguments; do
  [ -n "$what" ] || continue
  eval "args=($arguments)"
  eval "input=\"$input\""
  refused "$what" "$input lies under a directory another user may change" "$work/o/e.out" \
    "$imgpack" "${args[@]}"
done <<'CASES'
the user's layout|the layout $drop/layout|create "$work/o/e.out" --layout "$drop/layout" "${full[@]}" --bundle-dir "$parts/bundle"
the user's bundle directory|the bundle directory $drop/bundle|create "$work/o/e.out" --layout "$layout" "${full[@]}" --bundle-dir "$drop/bundle"
the user's partition list|the partition list $drop/standard.mtd|info "$new" --mtd "$drop/standard.mtd"
the user's certificate|the certificate $drop/signer.crt|swu "$new" "$work/o/e.out" --key "$key" --cert "$drop/signer.crt" --version 1.0.0
CASES

# --- FIFOs: a writer waits to be opened and says so --------------------------
# fifo_case WHO WHAT TEXT DIR: a FIFO in DIR (made by WHO, root or user), a
# writer of WHO's waiting on it, and imgpack run by WHO with it as a kernel.
fifo_case() {
  local who=$1 what=$2 text=$3 dir=$4 i
  local -a as=()
  [ "$who" = root ] || as=("${user[@]}")
  local fifo=$dir/fifo.bin marks=$shared/marks-$RANDOM
  mkdir -m 777 "$marks"
  "${as[@]}" mkfifo "$fifo"
  "${as[@]}" timeout 60 bash -c 'echo waiting >"$2/w"; exec 3>"$1"; echo opened >"$2/o"' - "$fifo" "$marks" &
  writer_pid=$!
  for ((i = 0; i < 100; i++)); do
    [ ! -e "$marks/w" ] || break
    sleep 0.05
  done
  attacked "$what" test -p "$fifo"
  attacked "$what" test -e "$marks/w"
  run "$what" 1 "$text" "${as[@]}" "$imgpack" create "$dir/f.bin" --layout "$layout" --kernel "$fifo" \
    --rootfs "$shared/samples/standard.layout"
  # An open would have let the writer through at once; give it the time.
  for ((i = 0; i < 20; i++)); do
    [ ! -e "$marks/o" ] || break
    sleep 0.1
  done
  [ ! -e "$marks/o" ] || fail "$what: the FIFO was opened"
  [ ! -e "$dir/f.bin" ] || fail "$what: wrote OUT"
  kill "$writer_pid" 2>/dev/null || true
  wait "$writer_pid" 2>/dev/null || true
  writer_pid=""
}
fifo_case root "root with the user's FIFO in the drop directory" \
  "the kernel $drop/fifo.bin lies under a directory another user may change" "$drop"
mkdir -m 755 "$shared/root-dir"
fifo_case root "root with root's own FIFO" "the kernel $shared/root-dir/fifo.bin is not a regular file" \
  "$shared/root-dir"
"${user[@]}" mkdir "$drop/users"
fifo_case user "the user with the user's own FIFO" "the kernel $drop/users/fifo.bin is not a regular file" \
  "$drop/users"

# --- what stays allowed -------------------------------------------------------
# The user, on the user's own files in a directory anyone may write, some of
# them writable by the user's group, reached through a link a third user
# owns, by relative names: everything works as for any program.
mine=$drop/mine
"${user[@]}" mkdir -m 777 "$mine"
"${user[@]}" IMGPACK="$imgpack" "$shared/samples/make-samples.sh" "$mine/s" >/dev/null ||
  fail "the user's make-samples failed"
"${user[@]}" chmod g+w "$mine/s/parts/kernel.bin" "$mine/s/regular.bin"
setpriv "--reuid=$third" "--regid=$third" --clear-groups ln -s "$mine/s/regular.bin" "$mine/third.bin"
attacked "a third user's link" [ "$(stat -c %u "$mine/third.bin")" = $third ]
"${user[@]}" bash "$shared/make-cert.sh" "$mine" signer
run "the user's info through a third user's link" 0 "" "${user[@]}" "$imgpack" info "$mine/third.bin"
run "the user's extract" 0 "" "${user[@]}" "$imgpack" extract "$mine/s/full.bin" "$mine/x"
run "the user's create --from" 0 "" "${user[@]}" "$imgpack" create "$mine/again.bin" --from "$mine/x/manifest"
cmp -s "$mine/again.bin" "$mine/s/full.bin" || fail "the user's rebuild is not the image"
run "the user's swu" 0 "" "${user[@]}" "$imgpack" swu "$mine/third.bin" "$mine/u.swu" \
  --key "$mine/signer.key" --cert "$mine/signer.crt" --version 1.0.0
{ echo FAKESWU; cat "$mine/s/regular.bin"; } | cmp -s - "$mine/u.swu" || fail "the user's update is not the image"
run "the user's create by relative names" 0 "" "${user[@]}" bash -c 'cd "$1/s" && exec "$2" create r.bin \
  --layout ../../../samples/standard.layout --kernel parts/kernel.bin --rootfs parts/rootfs.bin \
  --nvram parts/nvram.bin' - "$mine" "$imgpack"
cmp -s "$mine/s/r.bin" "$mine/s/regular.bin" || fail "the user's relative create is not the image"
run "the user's create with the bundle directory named as the shell completes it" 0 "" \
  "${user[@]}" "$imgpack" create "$mine/f.bin" --full --layout "$layout" --kernel "$mine/s/parts/kernel.bin" \
  --rootfs "$mine/s/parts/rootfs.bin" --nvram "$mine/s/parts/nvram.bin" --rescue "$mine/s/parts/rescue.bin" \
  --bundle-dir "$mine/s/parts/bundle/"
cmp -s "$mine/f.bin" "$mine/s/full.bin" || fail "the user's create with a bundle directory ending in / is not the image"
run "the user's key others may read" 1 "the key $mine/u.key is open to group or others" \
  "${user[@]}" bash -c 'install -m 644 "$1/signer.key" "$1/u.key" && exec "${@:2}"' - "$mine" \
  "$imgpack" swu "$mine/s/regular.bin" "$mine/v.swu" --key "$mine/u.key" --cert "$mine/signer.crt" --version 1.0.0
[ ! -e "$mine/v.swu" ] || fail "the user's swu with a key others may read wrote the update"

# Root, on root's own files by relative names, and in a sticky directory.
run "root's create by relative names" 0 "" bash -c 'cd "$1" && exec "$2" create o/rel.bin \
  --layout "$3" --kernel s/parts/kernel.bin --rootfs s/parts/rootfs.bin --nvram s/parts/nvram.bin' \
  - "$work" "$imgpack" "$layout"
cmp -s "$work/o/rel.bin" "$old" || fail "root's relative create is not the image"
cp "$new" "$shared/sticky/new.bin"
run "root's info in a sticky directory" 0 "" "$imgpack" info "$shared/sticky/new.bin"
# Relative names from a working directory the user may change are refused.
refused "root's relative names in the drop directory" \
  "the kernel mine/s/parts/kernel.bin lies under a directory another user may change" "$work/o/d.bin" \
  bash -c 'cd "$1" && exec "$2" create "$3" --layout "$4" --kernel mine/s/parts/kernel.bin \
  --rootfs mine/s/parts/rootfs.bin' - "$drop" "$imgpack" "$work/o/d.bin" "$layout"

leaked && fail "root's key was packed into a file in reach of the user"
[ "$failures" = 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "all imgpack input checks passed ($(for s in protected_symlinks protected_hardlinks protected_regular; do
  printf 'fs.%s=%s ' "$s" "$(cat "/proc/sys/fs/$s" 2>/dev/null || echo '?')"; done | sed 's/ $//'))"
