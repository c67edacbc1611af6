// Partition census: how many MTD partitions the device has (PARTITION_NUM) and
// where the rootfs size tag lives (RFTAGOFFS).
#pragma once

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
