// SPDX-License-Identifier: Apache-2.0
// The boot-loader bundle of a full image: six pieces, each cut into a file of
// its own, with their lengths recorded in the item table.
#pragma once

#include <cstdint>
#include <cstdio>

#include "image/format.h"

struct bundle_paths {
  const char *bundle;
  // In directory order: flash_info, hw_setting, u_boot, u_env, flash_layout, u_logo.
  const char *pieces[imgfmt::kBundlePieces];
};

inline constexpr bundle_paths kBundlePaths = {
    "/tmp/UBOOT.bin",
    {"/tmp/flash_info.bin", "/tmp/hw_setting.bin", "/tmp/u_boot.bin", "/tmp/u_env.bin",
     "/tmp/flash_layout.bin", "/tmp/u_logo.bin"},
};

// 0 when all six pieces were cut whole, -1 otherwise (after a line saying
// why, then "Split UBOOT.in error"). The six slots take their directory
// lengths and their piece paths; the bundle file is removed on success.
int split_bundle();
int split_bundle_from(const bundle_paths &paths);

// Copies `length` bytes at `offset` of `in` into a new file at `path`; the
// byte count written, or -1 when the file cannot be created.
int extract_region(FILE *in, uint32_t offset, uint32_t length, const char *path);
