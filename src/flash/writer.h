// SPDX-License-Identifier: Apache-2.0
// The verified region writer: a byte range of a file into an MTD partition in
// 2048-byte pages, read back and compared, then the rootfs size tag.
#pragma once

#include <cstdint>

#include "common/items.h"

// The two devices whose writes end with a size tag: the rootfs partition, at
// RFTAGOFFS, and the etc partition, at its last page.
struct size_tag_devices {
  const char *rootfs;
  const char *etc;
};

inline constexpr size_tag_devices kSizeTagDevices = {"/dev/mtd2", "/dev/mtd4"};
constexpr uint32_t kEtcTagOffset = 0x3FF800;

// The size tag page a write into `device` ends with: RFTAGOFFS of the rootfs
// device, the etc device's last page; false for any other device.
bool size_tag_offset(const char *device, const size_tag_devices &tags, uint32_t *at);

// Writes `length` x `count` bytes from `source` at `source_offset` to `device`
// at `device_offset`. Returns the byte count when every page was written and
// read back equal and the size tag (if any) was written; -1 otherwise. Nothing
// is written when the range does not fit the device from its offset.
int write_mtd_region(const char *source, const char *device, int32_t source_offset,
                     uint32_t device_offset, uint32_t length, int count);
int write_mtd_region_tagging(const char *source, const char *device, int32_t source_offset,
                             uint32_t device_offset, uint32_t length, int count,
                             const size_tag_devices &tags);

// Burns an item from where its validated bytes are (its private copy, or the
// validated image with every run checked against its keyed checksum), else
// from its path; results as write_mtd_region. Nothing of the region is
// written when the pages it is about to program do not read erased, or from
// the first run on that differs from what was validated.
int write_item_region(const burn_item &item, const char *device, uint32_t device_offset,
                      const size_tag_devices &tags);
