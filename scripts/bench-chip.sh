#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Burns on the virtual ARM device with chip timing (device/run.sh --timing
# chip): the burner, the replay of its own flash calls, flashcp, nandwrite +
# nanddump, and dd in 2 KiB and 128 KiB calls, on a regular and a full image
# in one boot, and the burner on 1, 8 and 32 MiB regions in a second boot
# with a bigger rootfs partition. Prints per-phase medians, ratios, the
# chip's own time for each burn, and draws the phases as a chart. Installs
# what it needs (Debian packages, as root). See bench/device/README.md.
#
# usage: scripts/bench-chip.sh [--rounds N] [--warmup N] [--baseline OLD|--progress] [--timing MODE]
#   --rounds N      counted rounds (default 3)
#   --warmup N      rounds run first and not counted (default 1)
#   --baseline OLD  also burn with another burner in every round of the main
#                   boot, as one more method: OLD is its static armhf binary,
#                   or a source tree, built into OLD/build/armhf
#   --progress      this burner in both slots, as an update agent runs it
#                   (bench/device/progress_wrap.c): a child empties a pipe,
#                   left unused in the slot "imgwrite" and passed as
#                   --progress FD in the slot "imgwrite --progress"
#   --timing MODE   chip (default), or none: flash operations as fast as the
#                   simulator goes, so that only software is timed
# Everything goes to build/bench-chip/: report.txt and phases.png there; the
# report names the commit it measured. The builds: build/bench-chip-armhf and
# build/bench-chip-host.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
command="scripts/bench-chip.sh $*"
. bench/commit.sh

rounds=3
warmup=1
baseline=
progress=
timing=chip
usage() { sed -n '11,25s/^# \{0,1\}//p' "$0" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) [ $# -ge 2 ] || usage; rounds=$2; shift 2 ;;
    --warmup) [ $# -ge 2 ] || usage; warmup=$2; shift 2 ;;
    --baseline) [ $# -ge 2 ] || usage; baseline=$2; shift 2 ;;
    --progress) progress=1; shift ;;
    --timing) [ $# -ge 2 ] || usage; timing=$2; shift 2 ;;
    *) usage ;;
  esac
done
[[ $rounds =~ ^[1-9][0-9]*$ && $warmup =~ ^[0-9]+$ && $timing =~ ^(chip|none)$ ]] || usage
[ -z "$progress" ] || [ -z "$baseline" ] || usage

page=2048
work=$root/build/bench-chip
jobs=$(nproc)

bash scripts/install-deps.sh
bash device/setup.sh >/dev/null
command -v gnuplot >/dev/null || bash scripts/install-deps.sh gnuplot-nox

# Builds of their own: the test command's build/armhf is configured otherwise.
measured=$(bench_commit "$root")
echo "== building the burner of $measured"
arm=build/bench-chip-armhf
cmake -S . -B $arm -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-armhf.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DIMGWRITE_TOOLS=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build $arm -j "$jobs" --target imgwrite >/dev/null
cmake -S . -B build/bench-chip-host -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build/bench-chip-host -j "$jobs" --target imgpack >/dev/null
imgpack=$root/build/bench-chip-host/tools/imgpack/imgpack
# The other burner: built as this one is, from its own tree and toolchain file.
if [ -d "$baseline" ]; then
  baseline=$(cd "$baseline" && pwd)
  cmake -S "$baseline" -B "$baseline/build/armhf" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$baseline/cmake/toolchain-armhf.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DIMGWRITE_TOOLS=OFF -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$baseline/build/armhf" -j "$jobs" --target imgwrite >/dev/null
  baseline_of=$(bench_commit "$baseline")
  [[ $baseline_of == commit* ]] && baseline_of="$baseline_of, built from $baseline"
  baseline=$baseline/build/armhf/imgwrite
elif [ -n "$baseline" ]; then
  baseline_of=$baseline
fi
if [ -n "$baseline" ]; then
  file -L "$baseline" | grep -q 'ARM.*statically linked' ||
    { echo "bench-chip: $baseline is not a static ARM program" >&2; exit 1; }
fi
rm -rf "$work"
mkdir -p "$work/main" "$work/scale" "$work/parts"
# The burner as an update agent runs it; it runs the imgwrite beside it.
if [ -n "$progress" ]; then
  baseline=$work/progress-wrap
  arm-linux-gnueabihf-gcc -static -O2 -Wall -Wextra -Werror -o "$baseline" \
    bench/device/progress_wrap.c
fi
arm-linux-gnueabihf-gcc -static -O2 -Wall -Wextra -Werror -o "$work/stamp" bench/device/stamp.c

# The burner's erase commands, which the replay runs as the burner does; each
# must be in the binary, so a changed command is not timed stale.
erase_cmd() { # DEV START COUNT
  if [ "$3" = 0 ]; then
    echo "LD_LIBRARY_PATH=\"/tmp/lib\" /tmp/bin/busybox flash_eraseall $1 > /dev/null 2>&1"
  else
    echo "/usr/bin/flash_erase $1 $2 $3 > /dev/null 2>&1"
  fi
}
# The wrapper of --progress runs this burner: nothing of its own to check.
checked=("$arm/imgwrite")
[ -z "$baseline" ] || [ -n "$progress" ] || checked+=("$baseline")
other_cmds=('LD_LIBRARY_PATH="/tmp/lib" /tmp/bin/busybox grep "mtd" /proc/mtd > /tmp/mtd.log'
            'mkdir /tmp/proc' 'cp -f /proc/mtd /tmp/proc/')
for c in "${other_cmds[@]}" "$(erase_cmd /dev/mtd2 0x6F8000 1)" "$(erase_cmd /dev/mtd0 0 0)"; do
  c=${c/mtd0/mtd}
  for b in "${checked[@]}"; do
    grep -aqF "${c%% > /dev/null*}" "$b" ||
      { echo "bench-chip: $b no longer runs: $c" >&2; exit 1; }
  done
done

echo "== packing the images"
# part SEED BYTES FILE: xorshift32 words, the same bytes on every run.
part() {
  perl -e 'my ($x, $n) = @ARGV; my $s = "";
    while (length($s) < $n) {
      $x ^= ($x << 13) & 0xFFFFFFFF; $x ^= $x >> 17; $x ^= ($x << 5) & 0xFFFFFFFF;
      $s .= pack("V", $x);
    }
    print substr($s, 0, $n);' "$1" "$2" >"$3"
}
erased() { head -c "$1" /dev/zero | tr '\0' '\377'; }
P=$work/parts
# Sizes end inside a page, as real parts do.
part 2463534242 $((0x380000 - 1234)) "$P/kernel.bin"
part 88675123 $((0x680000 - 777)) "$P/rootfs.bin"
part 521288629 $((0x380000 - 555)) "$P/rescue.bin"
part 12345 $((0x10000 - 300)) "$P/hw_setting.bin"
part 23456 $((0x1c000 - 100)) "$P/u_boot.bin"
part 34567 $((0x8000 - 50)) "$P/u_env.bin"
part 45678 $((0x800 - 17)) "$P/flash_layout.bin"
part 56789 512 "$P/flash_info.bin"
part 67890 1000 "$P/u_logo.bin"
part 2463534242 $((0x20000 - 1234)) "$P/kernel-small.bin"
for mib in 1 8 32; do part 88675123 $((mib * 0x100000 - 777)) "$P/rootfs-$mib.bin"; done
mkdir -p "$P/bundle"
for b in flash_info hw_setting u_boot u_env flash_layout u_logo; do cp "$P/$b.bin" "$P/bundle/"; done
layout=tools/imgpack/samples/standard.layout
"$imgpack" create "$work/main/regular.bin" --layout $layout --kernel "$P/kernel.bin" \
  --rootfs "$P/rootfs.bin" >/dev/null
"$imgpack" create "$work/main/full.bin" --layout $layout --kernel "$P/kernel.bin" \
  --rootfs "$P/rootfs.bin" --full --bundle-dir "$P/bundle" --rescue "$P/rescue.bin" >/dev/null
# The same images with one payload byte changed, which the burner refuses at
# its CRC check: that times its intake apart from the burn.
for j in regular full; do
  cp "$work/main/$j.bin" "$work/main/$j-badcrc.bin"
  perl -e 'open(my $f, "+<", shift) or die; binmode $f; seek($f, 0x100000, 0); read($f, my $b, 1);
    seek($f, 0x100000, 0); print $f chr(ord($b) ^ 0x5A); close($f) or die' "$work/main/$j-badcrc.bin"
done
for mib in 1 8 32; do
  "$imgpack" create "$work/scale/s$mib.bin" --layout $layout --kernel "$P/kernel-small.bin" \
    --rootfs "$P/rootfs-$mib.bin" >/dev/null
done

# A job is one image and what its burn does, in the burner's order:
#   E DEV START COUNT FC     an erase (flash_erase arguments; 0 0 = whole
#                            device); FC=1: flashcp -A does it in that method
#   W NAME DEV OFFSET LENGTH FC
#                            a region from NAME.bin (NAME.pad: padded to the
#                            page); FC=1: flashcp -A -v writes it
#   X DEV MD5                what DEV holds after the burn
# Every method does the same erases and writes the same pages; the host
# checks afterwards what the flash holds.
sizes_main=(0x80000 0x400000 0x700000 0x400000 0x400000)
sizes_scale=(0x80000 0x400000 0x2100000 0x400000 0x400000)
job() { # SHARE NAME SIZES_ARRAY LINES...
  local share=$1 name=$2 line dev n
  local -n sizes=$3
  shift 3
  local jf=$share/$name.job blocks=0 pages=0
  : >"$jf"
  declare -A img=()
  for line in "$@"; do
    set -- $line
    case $1 in
      E)
        n=${2#/dev/mtd}
        [ -n "${img[$n]:-}" ] || { img[$n]=$share/$name.mtd$n; erased $((sizes[n])) >"${img[$n]}"; }
        blocks=$((blocks + ($4 == 0 ? sizes[n] / 0x20000 : $4)))
        if [ "$4" = 0 ]; then erased $((sizes[n])) >"${img[$n]}"; else
          dd if=/dev/zero bs=128k count="$4" status=none | tr '\0' '\377' |
            dd of="${img[$n]}" bs=128k seek=$(($3 / 0x20000)) conv=notrunc status=none
        fi
        echo "E $2 $3 $4 $5 $(erase_cmd "$2" "$3" "$4")" >>"$jf" ;;
      W)
        n=${3#/dev/mtd}
        [ -f "$share/$2.bin" ] || cp "$P/$2.bin" "$share/$2.bin"
        local len
        len=$(stat -c %s "$share/$2.bin")
        { cat "$share/$2.bin"; erased $(((page - len % page) % page)); } >"$share/$2.pad"
        dd if="$share/$2.pad" of="${img[$n]}" bs=$page seek=$(($4 / page)) conv=notrunc status=none
        pages=$((pages + (len + page - 1) / page))
        echo "W $2 $3 $4 $len $5" >>"$jf" ;;
    esac
  done
  for n in "${!img[@]}"; do
    echo "X /dev/mtd$n $(md5sum <"${img[$n]}" | cut -d' ' -f1)" >>"$jf"
    rm -f "${img[$n]}"
  done
  # Erased blocks, programmed pages, pages read back: the chip's own work.
  echo "C $name $blocks $pages $pages" >>"$jf"
}
tag() { # SHARE NAME LENGTH_OF_FILE
  { erased $((page - 4)); perl -e 'print pack("V", shift)' "$(stat -c %s "$3")"; } >"$1/$2.bin"
}
tag "$work/main" tag "$P/rootfs.bin"
job "$work/main" regular sizes_main \
  "E /dev/mtd2 0x6F8000 1 0" "E /dev/mtd1 0 0 1" "W kernel /dev/mtd1 0 1" \
  "E /dev/mtd2 0 0 1" "W rootfs /dev/mtd2 0 1" "W tag /dev/mtd2 $((0x6FF800)) 0"
job "$work/main" full sizes_main \
  "E /dev/mtd2 0x6F8000 1 0" "E /dev/mtd3 0 0 1" "W rescue /dev/mtd3 0 1" \
  "E /dev/mtd1 0 0 1" "W kernel /dev/mtd1 0 1" "E /dev/mtd2 0 0 1" "W rootfs /dev/mtd2 0 1" \
  "W tag /dev/mtd2 $((0x6FF800)) 0" "E /dev/mtd0 0 0 0" "W hw_setting /dev/mtd0 0 0" \
  "W u_boot /dev/mtd0 $((0x20000)) 0" "W flash_layout /dev/mtd0 $((0x60000)) 0" \
  "W u_env /dev/mtd0 $((0x40000)) 0" "E /dev/mtd4 0 0 0"
for mib in 1 8 32; do
  tag "$work/scale" "tag-$mib" "$P/rootfs-$mib.bin"
  job "$work/scale" "s$mib" sizes_scale \
    "E /dev/mtd2 0x6F8000 1 0" "E /dev/mtd1 0 0 1" "W kernel-small /dev/mtd1 0 1" \
    "E /dev/mtd2 0 0 1" "W rootfs-$mib /dev/mtd2 0 1" "W tag-$mib /dev/mtd2 $((0x20FF800)) 0"
done

for s in main scale; do
  cp "$work/stamp" $arm/imgwrite "$work/$s/"
  cp bench/device/chip.sh "$work/$s/bench.sh"
done
methods='imgwrite replay flashcp nandwrite dd dd-bulk'
if [ -n "$progress" ]; then
  cp $arm/imgwrite "$work/main/imgwrite-burner"
  cp "$baseline" "$work/main/imgwrite"
fi
if [ -n "$baseline" ]; then
  cp "$baseline" "$work/main/imgwrite-baseline"
  methods="imgwrite baseline replay flashcp nandwrite dd dd-bulk"
fi
cat >"$work/main/bench.conf" <<EOF
ROUNDS=$rounds
WARMUP=$warmup
JOBS='regular full'
METHODS='$methods'
EOF
cat >"$work/scale/bench.conf" <<EOF
ROUNDS=$rounds
WARMUP=$warmup
JOBS='s1 s8 s32'
METHODS='imgwrite replay'
EOF
for s in main scale; do
  printf 'OTHER_CMD1=%q\nOTHER_CMD2=%q\nOTHER_CMD3=%q\n' "${other_cmds[@]}" >>"$work/$s/bench.conf"
done

echo "== burning on the virtual device, timing $timing: two boots at once, $((warmup + rounds)) rounds each"
start=$(date +%s)
per_round=250
[ -z "$baseline" ] || per_round=350
limit=$((300 + per_round * (warmup + rounds)))
bash device/run.sh --timing "$timing" --timeout $limit --scenario bench.sh "$work/main" >/dev/null &
p1=$!
bash device/run.sh --timing "$timing" --parts 4,32,264,32,32 --timeout $limit --scenario bench.sh \
  "$work/scale" >/dev/null &
p2=$!
rc=0
wait $p1 || { rc=1; echo "bench-chip: the main boot failed; see $work/main/bench.out" >&2; }
wait $p2 || { rc=1; echo "bench-chip: the scale boot failed; see $work/scale/bench.out" >&2; }
[ $rc = 0 ] || exit 1
echo "   ($(($(date +%s) - start)) s)"
echo

for j in regular full; do sed 's/^/main /' "$work/main/$j.job"; done >"$work/jobs.txt"
for j in s1 s8 s32; do sed 's/^/scale /' "$work/scale/$j.job"; done >>"$work/jobs.txt"
{ sed 's/^/main /' "$work/main/records.txt"; sed 's/^/scale /' "$work/scale/records.txt"; } \
  >"$work/records.txt"
# What the second slot is, as the report calls it.
second=baseline
[ -z "$progress" ] || second='imgwrite --progress'
{ echo "command: $command"
  echo "imgwrite: $measured"
  [ -z "$baseline" ] || [ -n "$progress" ] || echo "baseline: $baseline_of"
} | tee "$work/report.txt"
awk -v warmup="$warmup" -v rounds="$rounds" -v timing="$timing" -v plotdata="$work/phases.dat" \
  -v second="$second" -f bench/device/chip-report.awk "$work/jobs.txt" "$work/records.txt" | tee -a "$work/report.txt"
status=${PIPESTATUS[0]}
gnuplot -e "datafile='$work/phases.dat'; outfile='$work/phases.png'; timing='$timing'" \
  bench/device/phases.gp &&
  echo "chart: $work/phases.png"
exit "$status"
