#include "common/items.h"

namespace {
// The six bundle pieces are read back from these files, always from their start.
constexpr item_table kInitialItems = {
    .nvram = {nullptr, 0, 0, {false, 0, 0}},
    .rescue = {nullptr, 0, 0, {false, 0, 0}},
    .rootfs_r = {nullptr, 0, 0, {false, 0, 0}},
    .kernel = {nullptr, 0, 0, {false, 0, 0}},
    .flash_info = {"/tmp/flash_info.bin", 0, 0, {false, 0, 0}},
    .hw_setting = {"/tmp/hw_setting.bin", 0, 0, {false, 0, 0}},
    .u_boot = {"/tmp/u_boot.bin", 0, 0, {false, 0, 0}},
    .u_env = {"/tmp/u_env.bin", 0, 0, {false, 0, 0}},
    .flash_layout = {"/tmp/flash_layout.bin", 0, 0, {false, 0, 0}},
    .u_logo = {"/tmp/u_logo.bin", 0, 0, {false, 0, 0}},
};
}  // namespace

item_table items = kInitialItems;
int full_image = 0;
uint32_t PARTITION_NUM = kDefaultPartitionNum;
uint32_t RFTAGOFFS = kDefaultRfTagOffs;

void reset_burn_state() {
  items = kInitialItems;
  full_image = 0;
  PARTITION_NUM = kDefaultPartitionNum;
  RFTAGOFFS = kDefaultRfTagOffs;
}
