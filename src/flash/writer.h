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

// Writes `length` x `count` bytes from `source` at `source_offset` to `device`
// at `device_offset`. Returns the byte count when every page was written and
// read back equal and the size tag (if any) was written; -1 otherwise. Nothing
// is written when the range does not fit the device from its offset.
int write_mtd_region(const char *source, const char *device, int32_t source_offset,
                     uint32_t device_offset, uint32_t length, int count);
int write_mtd_region_tagging(const char *source, const char *device, int32_t source_offset,
                             uint32_t device_offset, uint32_t length, int count,
                             const size_tag_devices &tags);

// As above; with `check` on, the bytes read from the source must carry the
// CRC register from `crc_before` to `crc_after`, or the region fails.
int write_mtd_region_checked(const char *source, const char *device, int32_t source_offset,
                             uint32_t device_offset, uint32_t length, int count,
                             const size_tag_devices &tags, const byte_check &check);
