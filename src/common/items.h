// SPDX-License-Identifier: Apache-2.0
// Process-wide burn state: what to write, what the partition census found, and
// the copies of everything the burner validated once and decides on after.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/mac.h"

// Image sections are too large to copy into memory, so they are read again
// when burned; every run of this many bytes from a section's start carries a
// keyed checksum taken when the image was validated. The writer reads its
// source a run at a time, so it can check each run before it writes it.
constexpr uint32_t kCheckRun = 0x10000;

struct run_macs {
  uint64_t *values;  // one per run, the last run shorter; nullptr when none
  uint32_t count;
};

struct burn_item {
  const char *path;     // not owned: a literal or the entry's image path buffer
  int32_t offset;       // byte offset into the source
  uint32_t length;      // byte count
  const uint8_t *data;  // a validated private copy to burn from, or nullptr
  run_macs macs;        // image sections: what each run must hash to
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

// The image and every work file may be rewritten by another user between two
// reads; what the burner acts on is read once into these and used from here.
struct validated_inputs {
  int image_fd;  // the image as it was validated; sections are re-read here
  // The directory the image was found in, opened once, and its name there:
  // the image's mode is changed and the image removed only while that name
  // still is the file validated.
  int image_dir_fd;
  char image_name[4096];
  mac_key key;  // drawn afresh for every run, never leaves the process
  bool have_layout;
  uint8_t layout[1024];
  uint8_t *bundle;  // full images: the checked boot-loader bundle
  uint32_t bundle_length;
  char *snapshot;  // the partition list as copied at start-up; nullptr: unusable
  size_t snapshot_length;
};

extern item_table items;
extern validated_inputs validated;
extern int full_image;
extern uint32_t PARTITION_NUM;
extern uint32_t RFTAGOFFS;
// Whether the census read the partition list; without it the two values are
// guesses, and a size tag written at a guess may land on the wrong page.
extern bool census_taken;

constexpr uint32_t kDefaultPartitionNum = 6;
constexpr uint32_t kDefaultRfTagOffs = 0x6FF800;

// Back to the start-of-process values, releasing what the validated copies
// hold; the program starts there anyway, tests call it between cases.
void reset_burn_state();
