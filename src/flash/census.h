// SPDX-License-Identifier: Apache-2.0
// Partition census: how many MTD partitions the device has (PARTITION_NUM) and
// where the rootfs size tag lives (RFTAGOFFS).
#pragma once

#include <cstdint>
#include <cstdio>

struct census_paths {
  const char *command;  // leaves the partition lines in `log`
  const char *log;
};

inline constexpr census_paths kCensusPaths = {
    "LD_LIBRARY_PATH=\"/tmp/lib\" /tmp/bin/busybox grep \"mtd\" /proc/mtd > /tmp/mtd.log",
    "/tmp/mtd.log",
};

// 0 when the list was read, -1 when it could not be; on -1 both values keep
// what they held.
int scan_partitions();
int scan_partitions_from(const census_paths &paths);

// The census of an already filtered partition list (one line per partition):
// the line count, and the tag offset from the last rootfs line (`tag_offset`
// is left as it is when there is none). 0, or -1 on a read error.
int read_census(FILE *list, uint32_t *count, uint32_t *tag_offset);
