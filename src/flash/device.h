// SPDX-License-Identifier: Apache-2.0
// What the burner needs to know of a flash device before touching it.
#pragma once

#include <cstdint>

struct device_info {
  bool is_mtd;         // MEMGETINFO answered
  uint64_t size;       // 0 when unknown
  uint32_t writesize;  // 0 when unknown; NAND rejects writes off this grid
  uint32_t erasesize;  // 0 when unknown
};

// Where a device does not say how large its erase blocks are (a stand-in
// file), the chips' 128 KiB is assumed.
constexpr uint32_t kAssumedEraseBlock = 0x20000;
inline uint32_t erase_block_size(const device_info &d) {
  return d.erasesize ? d.erasesize : kAssumedEraseBlock;
}

// Asks an open device. A plain file (a partition stand-in in tests) reports
// its length as the size and no write size.
device_info query_device(int fd);

// The start of the first erase block in [from, to) that the device marks
// bad, or -1 when there is none or the device keeps no such marks. The writer
// neither skips nor remaps bad blocks, so a region must not meet one.
int64_t first_bad_block(int fd, const device_info &d, uint64_t from, uint64_t to);

// 1 when [offset, offset + length) of the open device reads all 0xFF, 0 when
// some byte differs, -1 when it cannot be read whole.
int range_is_erased(int fd, uint64_t offset, uint64_t length);

// 1 when every erase block of [from, to) that the device does not mark bad
// reads all 0xFF (an erase tool leaves bad blocks as they are), 0 when one
// does not (`*where` gets the first offset that differs), -1 when one cannot
// be read whole.
int erased_apart_from_bad_blocks(int fd, const device_info &d, uint64_t from, uint64_t to,
                                 uint64_t *where);

// Where the kernel shows each MTD device's sub-page size: this followed by
// the device number and "/subpagesize".
inline constexpr const char *kSysfsMtd = "/sys/class/mtd/mtd";

// The sub-page size of device `index`, the smallest unit it programs, from
// `sysfs_prefix`; 0 when it cannot be read.
uint32_t subpage_size(const char *sysfs_prefix, int index);

// Whether a device takes the writer's 2048-byte page writes at 2048-byte
// offsets: a larger page must be programmable in parts of at most that size.
bool takes_page_writes(uint32_t writesize, uint32_t subpage);
