// SPDX-License-Identifier: Apache-2.0
// Readable fixtures: images described by named parts, built by the project's
// own packer and then mutated by the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/pack.h"

// `n` bytes counting up from `seed`, so misplaced data shows in a diff.
bytes pattern(size_t n, uint8_t seed);

// A layout table of these regions; the test fails if the packer refuses it.
bytes layout_of(const std::vector<layout_region> &regions);

// The device map used across the tests: mtd0 512 KiB, mtd1 4 MiB, mtd2 7 MiB,
// mtd3 4 MiB, mtd4 4 MiB; and a layout table placing every region at the start
// of its partition (the boot area pieces spread over mtd0).
extern const char *const kProcMtd;
std::vector<layout_region> standard_regions();

image_parts regular_parts();  // small kernel and rootfs-r
image_parts full_parts();     // every section and a six-piece bundle
std::array<bytes, 6> bundle_pieces();

// Byte offset helpers for mutating a built image.
uint32_t le32_at(const bytes &b, size_t at);
void set_le32(bytes &b, size_t at, uint32_t v);
