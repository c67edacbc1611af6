// SPDX-License-Identifier: Apache-2.0
#include "image_builder.h"

#include <gtest/gtest.h>

#include "common/bytes.h"

// Builds repeatable fixtures: byte i of a pattern is seed + 7 * i + i / 256, cut to 8 bits, so
// with seed 1 byte 0 is 1 and byte 256 is 2. regular_parts is the base and full_parts adds the
// bundle and rescue to it; tests change the parts before packing or the bytes after.
bytes pattern(size_t n, uint8_t seed) {
  bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed + i * 7 + (i >> 8));
  return b;
}

bytes layout_of(const std::vector<layout_region> &regions) {
  bytes table;
  std::string err;
  // The failure does not stop the caller, which then gets an empty table.
  if (pack_layout_table(regions, &table, &err) != 0) ADD_FAILURE() << err;
  return table;
}

const char *const kProcMtd =
    "dev:    size   erasesize  name\n"
    "mtd0: 00080000 00020000 \"boot\"\n"
    "mtd1: 00400000 00020000 \"kernel\"\n"
    "mtd2: 00700000 00020000 \"rootfs\"\n"
    "mtd3: 00400000 00020000 \"rescue\"\n"
    "mtd4: 00400000 00020000 \"etc\"\n";

std::vector<layout_region> standard_regions() {
  return {
      {"hw-setting", 0x00000, 0}, {"u-boot", 0x20000, 0}, {"flash-layout", 0x60000, 0},
      {"u-env", 0x40000, 0},      {"kernel", 0x80000, 0}, {"rootfs-r", 0x480000, 0},
      {"rescue", 0xB80000, 0},
  };
}

// Sizes and seeds all differ, so swapped pieces cannot compare equal.
std::array<bytes, 6> bundle_pieces() {
  return {pattern(100, 1),  pattern(3000, 2), pattern(5000, 3),
          pattern(2048, 4), pattern(600, 5),  pattern(50, 6)};
}

image_parts regular_parts() {
  // Value-initialised, so `full` starts out false.
  image_parts p{};
  p.layout_table = layout_of(standard_regions());
  p.bundle_word = 0;
  p.nvram = pattern(64, 0x10);
  p.kernel = pattern(5000, 0x20);
  p.rootfs_r = pattern(9000, 0x30);
  p.name = "firmware_r";
  return p;
}

image_parts full_parts() {
  image_parts p = regular_parts();
  p.full = true;
  p.bundle = pack_bundle(bundle_pieces());
  p.rescue = pattern(4100, 0x40);
  p.name = "firmware_f";
  return p;
}

uint32_t le32_at(const bytes &b, size_t at) { return get_le32(&b[at]); }
void set_le32(bytes &b, size_t at, uint32_t v) { put_le32(&b[at], v); }
