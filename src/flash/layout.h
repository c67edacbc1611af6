// SPDX-License-Identifier: Apache-2.0
// Layout lookup: a region's flash address from the image's layout table, and
// the partition device and offset that address falls in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/items.h"
#include "flash/writer.h"

struct layout_paths {
  const char *layout;         // the saved layout table
  const char *snapshot;       // the partition list snapshot
  const char *device_prefix;  // partition i is this followed by i
  size_tag_devices tags;
};

inline constexpr layout_paths kLayoutPaths = {"/tmp/flash_layout", "/tmp/proc/mtd", "/dev/mtd",
                                              kSizeTagDevices};

struct layout_entry {
  char name[256];
  uint32_t address;
  uint32_t spare;
};

// The next entry of a layout table stream: 1 when one was read, 0 at the end
// of the run (end of the stream, an entry cut off by it, or a name that is
// empty or does not start with an ASCII letter or digit). Names longer than
// 255 characters are cut to 255, the rest of them skipped.
int read_layout_entry(FILE *f, layout_entry *e);

// Fills `sizes[0..count)` from a /proc/mtd-style stream: a header line, then
// per line the hexadecimal field after the first space. Sizes not present
// stay 0.
void read_partition_sizes(FILE *f, uint32_t *sizes, uint32_t count);

// The partition list is read once, after start-up copied it, and only when
// it is root's own file: every lookup and the check before erasing use that
// copy. 0, or -1 when it is unusable (lookups then fail as if it could not be
// opened). A list larger than this is no partition list.
constexpr size_t kMaxSnapshot = size_t{64} * 1024;
int load_snapshot(const char *path);
// Takes `text` as that copy; 0, or -1 when memory runs out.
int keep_snapshot(const char *text, size_t length);

// The partition sizes from that copy, as read_partition_sizes gives them; -1
// when there is no usable copy.
int snapshot_sizes(uint32_t *sizes, uint32_t count);

// The first PARTITION_NUM sizes of that copy, as every lookup counts them,
// malloc'd; nullptr without a copy, or without memory.
uint32_t *snapshot_partition_sizes();

// The flash the partitions of that copy add up to, over the first
// PARTITION_NUM as every lookup counts them; UINT64_MAX without a copy.
uint64_t snapshot_flash_size();

// A stream over the layout table the intake checked, or nullptr when there
// is none.
FILE *open_layout_copy();

struct mtd_target {
  char *device;  // "/dev/mtd" and the index; lives until the process ends
  uint32_t offset;
};

// The partition holding `address` (start <= address < start + size, the first
// partition starting at 0): its index, or -1. With `trace` set, every step of
// the walk is printed there.
int find_partition(const uint32_t *sizes, uint32_t count, uint32_t address, uint32_t *start,
                   FILE *trace);

// Burns one region, printing its lookup lines and its outcome line; 0 when it
// was written, -1 otherwise.
int burn_layout_region(const char *name, const burn_item *item);
int burn_layout_region_at(const char *name, const burn_item *item, const layout_paths &paths);
