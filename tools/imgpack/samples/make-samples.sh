#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Generates sample part files and packs a full and a regular image from them.
#
#   make-samples.sh OUTDIR
#
# Writes OUTDIR/parts/ (kernel.bin, rootfs.bin, nvram.bin, rescue.bin and the
# six bundle pieces in OUTDIR/parts/bundle/), then OUTDIR/full.bin and
# OUTDIR/regular.bin, laid out by standard.layout beside this script for the
# partition map in standard.mtd. The packer is $IMGPACK if set, else imgpack
# on the PATH. The content is deterministic: the same files on every run.
set -eu

if [ $# -ne 1 ]; then
  echo "usage: make-samples.sh OUTDIR" >&2
  exit 2
fi
out=$1
here=$(cd "$(dirname "$0")" && pwd)
imgpack=${IMGPACK:-imgpack}
if ! command -v "$imgpack" >/dev/null 2>&1; then
  echo "make-samples.sh: no packer at '$imgpack' (set IMGPACK to the imgpack program)" >&2
  exit 2
fi

# part NAME SEED BYTES FILE: lines of pseudo-random hex (a Park-Miller
# generator, exact in any awk), each led by the part's name and line number so
# a misplaced block shows which part and where it came from. Sizes are not
# page multiples, so every last page is a partial one.
part() {
  LC_ALL=C awk -v name="$1" -v seed="$2" -v bytes="$3" 'BEGIN {
    x = seed; n = 0
    for (line = 0; n < bytes; line++) {
      s = sprintf("%s %06x", name, line)
      while (length(s) < 79) { x = (x * 16807) % 2147483647; s = s sprintf(" %08x", x) }
      s = substr(s, 1, 79)
      printf "%s\n", s; n += 80
    }
  }' | head -c "$3" >"$4"
}

mkdir -p "$out/parts/bundle"
p=$out/parts
part kernel       11 300000 "$p/kernel.bin"
part rootfs       12 450000 "$p/rootfs.bin"
part nvram        13  16000 "$p/nvram.bin"
part rescue       14 250000 "$p/rescue.bin"
part flash_info   21   1500 "$p/bundle/flash_info.bin"
part hw_setting   22   6000 "$p/bundle/hw_setting.bin"
part u_boot       23 110000 "$p/bundle/u_boot.bin"
part u_env        24  12000 "$p/bundle/u_env.bin"
part flash_layout 25   3000 "$p/bundle/flash_layout.bin"
part u_logo       26  20000 "$p/bundle/u_logo.bin"

"$imgpack" create "$out/regular.bin" --layout "$here/standard.layout" \
  --kernel "$p/kernel.bin" --rootfs "$p/rootfs.bin" --nvram "$p/nvram.bin"
"$imgpack" create "$out/full.bin" --full --layout "$here/standard.layout" \
  --kernel "$p/kernel.bin" --rootfs "$p/rootfs.bin" --nvram "$p/nvram.bin" \
  --rescue "$p/rescue.bin" --bundle-dir "$p/bundle"
