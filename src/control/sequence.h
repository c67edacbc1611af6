// SPDX-License-Identifier: Apache-2.0
// The two burn sequences as data, shared by the burn stage and the check that
// runs before anything is erased.
#pragma once

#include "common/items.h"
#include "flash/layout.h"
#include "image/bundle.h"

struct region_burn {
  const char *name;
  burn_item *item;
};

// A table of a few steps, the fields in the order its lines read.
// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding)
struct burn_step {
  const char *progress;
  const char *command;
  int erased_partition;  // the partition the command erases whole, or -1
  region_burn regions[4];
  int region_count;
};

struct burn_sequence {
  const burn_step *steps;
  int step_count;
};

extern const burn_sequence kFullSequence;
extern const burn_sequence kRegularSequence;

// The one erase block of the rootfs partition that the first step erases.
constexpr uint32_t kTagEraseOffset = 0x6F8000;
constexpr int kTagErasePartition = 2;

struct burn_paths {
  layout_paths flash;
  bundle_paths bundle;
};

// 0 when every region of the sequence can be written where the layout table
// places it without losing data; otherwise -1 after one line per problem.
int check_sequence(const burn_sequence &seq, const burn_paths &paths);
