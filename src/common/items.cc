// SPDX-License-Identifier: Apache-2.0
#include "common/items.h"

#include <unistd.h>

#include <cstdlib>
#include <initializer_list>

namespace {
// The six bundle pieces are written to these files, always from their start.
constexpr item_table kInitialItems = {
    .nvram = {nullptr, 0, 0, nullptr, {nullptr, 0}},
    .rescue = {nullptr, 0, 0, nullptr, {nullptr, 0}},
    .rootfs_r = {nullptr, 0, 0, nullptr, {nullptr, 0}},
    .kernel = {nullptr, 0, 0, nullptr, {nullptr, 0}},
    .flash_info = {"/tmp/flash_info.bin", 0, 0, nullptr, {nullptr, 0}},
    .hw_setting = {"/tmp/hw_setting.bin", 0, 0, nullptr, {nullptr, 0}},
    .u_boot = {"/tmp/u_boot.bin", 0, 0, nullptr, {nullptr, 0}},
    .u_env = {"/tmp/u_env.bin", 0, 0, nullptr, {nullptr, 0}},
    .flash_layout = {"/tmp/flash_layout.bin", 0, 0, nullptr, {nullptr, 0}},
    .u_logo = {"/tmp/u_logo.bin", 0, 0, nullptr, {nullptr, 0}},
};

// The descriptors start at -1 because 0 is a valid one: release_validated() closes whatever is not
// negative, and zeros would make it close standard input.
constexpr validated_inputs kNoInputs = {-1, -1, {}, {}, false, {}, nullptr, 0, nullptr, 0};

// Leaves the closed descriptors and freed pointers in place, so the caller must overwrite both
// tables afterwards; a second call without that would free the same memory twice. Buffers never
// allocated are nullptr, which free() ignores.
void release_validated() {
  if (validated.image_fd >= 0) close(validated.image_fd);
  if (validated.image_dir_fd >= 0) close(validated.image_dir_fd);
  free(validated.bundle);
  free(validated.snapshot);
  for (burn_item *it : {&items.nvram, &items.rescue, &items.rootfs_r, &items.kernel})
    free(it->macs.values);
}
}  // namespace

item_table items = kInitialItems;

validated_inputs validated = kNoInputs;
int full_image = 0;
uint32_t PARTITION_NUM = kDefaultPartitionNum;
uint32_t RFTAGOFFS = kDefaultRfTagOffs;
bool census_taken = false;

void reset_burn_state() {
  // Has to come first: the assignments below overwrite the only pointers and descriptors this
  // function has for what must be released.
  release_validated();
  items = kInitialItems;
  validated = kNoInputs;
  full_image = 0;
  PARTITION_NUM = kDefaultPartitionNum;
  RFTAGOFFS = kDefaultRfTagOffs;
  census_taken = false;
}
