# shellcheck shell=bash
# The device benchmarks' part generator, sourced by scripts/bench-device.sh
# and scripts/bench-chip.sh so that both burn the same kind of bytes.
# part SEED BYTES FILE: xorshift32 words, the same bytes on every run.
part() {
  perl -e 'my ($x, $n) = @ARGV; my $s = "";
    while (length($s) < $n) {
      $x ^= ($x << 13) & 0xFFFFFFFF; $x ^= $x >> 17; $x ^= ($x << 5) & 0xFFFFFFFF;
      $s .= pack("V", $x);
    }
    print substr($s, 0, $n);' "$1" "$2" >"$3"
}
