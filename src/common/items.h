// Process-wide burn state: what to write, and what the partition census found.
#pragma once

#include <cstdint>

// The payload CRC register just before and just after a section's bytes: the
// section is checked by running the CRC from the first over its bytes, and the
// intake gets both in its one pass over the image.
struct byte_check {
  bool on;
  uint16_t crc_before;
  uint16_t crc_after;
};

struct burn_item {
  const char *path;  // not owned: a literal or the entry's image path buffer
  int32_t offset;    // byte offset into the source file
  uint32_t length;   // byte count
  // The image file is world-writable and read again by path when it is
  // burned: the checksum taken when it was validated proves the bytes burned
  // are the bytes checked.
  byte_check check;
};

struct item_table {
  burn_item nvram;
  burn_item rescue;
  burn_item rootfs_r;
  burn_item kernel;
  burn_item flash_info;
  burn_item hw_setting;
  burn_item u_boot;
  burn_item u_env;
  burn_item flash_layout;
  burn_item u_logo;
};

extern item_table items;
extern int full_image;
extern uint32_t PARTITION_NUM;
extern uint32_t RFTAGOFFS;

constexpr uint32_t kDefaultPartitionNum = 6;
constexpr uint32_t kDefaultRfTagOffs = 0x6FF800;

// Back to the start-of-process values; the program starts there anyway, tests
// call it between cases.
void reset_burn_state();
