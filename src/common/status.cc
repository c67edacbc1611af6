// SPDX-License-Identifier: Apache-2.0
#include "common/status.h"

#include <cstdio>
#include <cstring>

namespace {
constexpr const char *kToken = "Maintenance_";

// Every byte that could end a line, move the cursor or be taken for a status
// token is written as \xHH, and so is the backslash, so that what is printed
// reads back as exactly one thing.
void print_as_data(const char *text) {
  for (const char *p = text; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    bool token = strncmp(p, kToken, strlen(kToken)) == 0;
    if (c < 0x20 || c >= 0x7F || c == '\\' || token)
      printf("\\x%02x", c);
    else
      putchar(c);
  }
}
}  // namespace

void status_open_failure(const char *path) {
  printf("%s %s %s", "Maintenance_open", path, "Maintenance_err");
}

void status_snapshot_open_failure() {
  printf("%s %s %s\n", "Maintenance_open", "/tmp/proc/mtd", "Maintenance_err");
}

void status_length_failure(const char *image_path) {
  printf("%s size %s", image_path, "Maintenance_err");
}

void status_image_name(const char *name, int full) {
  printf("fw_name=");
  print_as_data(name);
  printf(" [%x]\n", full);
}

void status_crc_failure() { printf("Maintenance_crc_err"); }
void status_crc_success() { printf("Maintenance_crc_success\n"); }
void status_split_failure() { printf("Maintenance_split_err"); }
void status_split_success() { printf("Maintenance_split_success\n"); }

void status_address_failure(const char *region, uint32_t address) {
  printf("%s %s,%x\n", "Maintenance_err_offset :", region, address);
}

void status_region_outcome(const char *region, bool ok) {
  printf("%s %s %s\n", "Maintenance_upgrade", region,
         ok ? "Maintenance_success" : "Maintenance_failed");
}

void status_burn_finished() { printf("Maintenance_upgrade_fw_end\nMaintenance_restart_info\n"); }
void status_burn_failed() { printf("Maintenance_upgrade_fw Error...\n"); }
