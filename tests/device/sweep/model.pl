#!/usr/bin/perl
# SPDX-License-Identifier: Apache-2.0
# model.pl LAYOUT KIND PARTS OUTDIR: what mtd0..mtd4 of the standard device
# hold after a good burn of an image of KIND (regular or full) packed from
# PARTS with LAYOUT on a fresh flash, worked out from the parts alone: every
# region at its layout address, the rest erased, the rootfs size tag in the
# last page of mtd2.
use strict;
use warnings;
my ($layout, $kind, $parts, $out) = @ARGV;
my @start = (0, 0x80000, 0x480000, 0xB80000, 0xF80000);
my @size = (0x80000, 0x400000, 0x700000, 0x400000, 0x400000);
my %file = (kernel => 'kernel.bin', 'rootfs-r' => 'rootfs.bin', rescue => 'rescue.bin',
  'hw-setting' => 'bundle/hw_setting.bin', 'u-boot' => 'bundle/u_boot.bin',
  'u-env' => 'bundle/u_env.bin', 'flash-layout' => 'bundle/flash_layout.bin');
my @regions = $kind eq 'full'
  ? qw(rescue kernel rootfs-r hw-setting u-boot flash-layout u-env) : qw(kernel rootfs-r);
my %addr;
open my $l, '<', $layout or die "$layout: $!";
while (<$l>) { s/#.*//; my ($n, $a) = split; $addr{$n} = hex $a if defined $a; }
my @mtd = map { "\xff" x $_ } @size;
sub slurp { local $/; open my $f, '<', $_[0] or die "$_[0]: $!"; binmode $f; <$f> }
for my $r (@regions) {
  my $a = $addr{$r} // die "no $r in $layout";
  my $n = 0;
  $n++ while $n < 4 && $a >= $start[$n] + $size[$n];
  my $d = slurp("$parts/$file{$r}");
  substr($mtd[$n], $a - $start[$n], length $d) = $d;
}
my $rootfs = -s "$parts/rootfs.bin";
substr($mtd[2], $size[2] - 4, 4) = pack('V', $rootfs);
mkdir $out;
for my $n (0 .. 4) {
  open my $f, '>', "$out/mtd$n.bin" or die; binmode $f; print $f $mtd[$n]; close $f;
}
open my $r, '>', "$out/regions" or die;
for my $x (@regions) {
  my $a = $addr{$x}; my $n = 0; $n++ while $n < 4 && $a >= $start[$n] + $size[$n];
  printf $r "%s %d %d %d\n", $x, $n, $a - $start[$n], -s "$parts/$file{$x}";
}
