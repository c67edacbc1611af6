#!/usr/bin/perl
# SPDX-License-Identifier: Apache-2.0
# check.pl POINT_DIR NEW_MODEL OLD_MODEL MODEL_MD5: the checks of one cut point, as one
# tab-separated line: what the flash held after the cut, then a, b and c
# ("ok" or "FAIL: why").
#   a  a run that printed "Maintenance_upgrade NAME Maintenance_success" had
#      written and verified that region: it is on the flash (after the cut
#      for the cut run, at the end for the second run) page for page
#   b  a size tag in the last page of mtd2 vouches for a complete rootfs-r:
#      its length is that of the new or the old image's rootfs-r, and the
#      flash holds all of that image's rootfs-r
#   c  the second run exited 0 and every partition equals the model
use strict;
use warnings;
my ($dir, $new, $old, $md5) = @ARGV;
my $page = 2048;
sub slurp { local $/; open my $f, '<', $_[0] or return undef; binmode $f; <$f> }
my @regions = map { [split] } split /\n/, slurp("$new/regions");
my %model = (new => [map { slurp("$new/mtd$_.bin") } 0 .. 4], old => [map { slurp("$old/mtd$_.bin") } 0 .. 4]);

# A region's pages on a flash: "new", "old", "erased", "new K/P" (the first K
# of its P pages new, the rest erased) or "mixed".
sub region_state {
  my ($flash, $r) = @_;
  my (undef, $n, $off, $len) = @$r;
  my $pages = int(($len + $page - 1) / $page);
  my $span = $pages * $page;
  my $got = substr($flash->[$n], $off, $span);
  return 'new' if $got eq substr($model{new}[$n], $off, $span);
  return 'old' if $got eq substr($model{old}[$n], $off, $span);
  return 'erased' if $got eq "\xff" x $span;
  my $k = 0;
  $k++ while $k < $pages && substr($got, $k * $page, $page) eq substr($model{new}[$n], $off + $k * $page, $page);
  return "new $k/$pages" if substr($got, $k * $page) eq "\xff" x ($span - $k * $page);
  return 'mixed';
}
sub flash_of { my $d = shift; my @m = map { slurp("$d/mtd$_.bin") } 0 .. 4; return (grep { !defined } @m) ? undef : \@m }
sub tag_state {
  my $f = shift;
  my $p = substr($f->[2], length($f->[2]) - $page);
  return 'none' if $p eq "\xff" x $page;
  return 'garbled' if substr($p, 0, $page - 4) ne "\xff" x ($page - 4);
  return 'tag ' . unpack('V', substr($p, $page - 4));
}

my $cut = flash_of("$dir/cut") or do { print "no dump after the cut\tFAIL\tFAIL\tFAIL\n"; exit };
my %state = map { ($_->[0] => region_state($cut, $_)) } @regions;
my $tag = tag_state($cut);
my $what = join(', ', map { "$_->[0] $state{$_->[0]}" } @regions) . "; $tag";

my @a;
for my $run (1, 2) {
  my $out = slurp("$dir/stdout.$run") // '';
  my $flash = $run == 1 ? $cut : (flash_of("$dir/final") // $model{new});
  while ($out =~ /Maintenance_upgrade (\S+) Maintenance_success/g) {
    my $name = $1;
    my ($r) = grep { $_->[0] eq $name } @regions;
    my $s = $r ? region_state($flash, $r) : 'unknown region';
    push @a, "run $run: $name reported done, flash holds $s" if $s ne 'new';
  }
}

my $b = 'ok';
if ($tag ne 'none') {
  my ($root) = grep { $_->[0] eq 'rootfs-r' } @regions;
  my $len = $tag =~ /^tag (\d+)$/ ? $1 : -1;
  my $old_len = unpack('V', substr($model{old}[2], length($model{old}[2]) - 4));
  my $s = $state{'rootfs-r'};
  my $good = ($len == $root->[3] && $s eq 'new') || ($len == $old_len && $s eq 'old');
  $b = "FAIL: $tag with rootfs-r $s" unless $good;
}

my @c;
my $status = slurp("$dir/status.2") // 'none';
chomp $status;
push @c, "second run exited $status" if $status ne '0';
my $final = slurp("$dir/final.md5") // '';
my $want = slurp($md5) // "none";
if ($final ne $want) {
  my $f = flash_of("$dir/final");
  push @c, $f ? 'after the second run: ' . join(', ', map { "$_->[0] " . region_state($f, $_) } @regions) . '; ' . tag_state($f)
              : 'flash after the second run differs from the model';
}
printf "%s\t%s\t%s\t%s\n", $what, @a ? 'FAIL: ' . join('; ', @a) : 'ok', $b, @c ? 'FAIL: ' . join('; ', @c) : 'ok';
