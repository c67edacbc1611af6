// SPDX-License-Identifier: Apache-2.0
#include "flash/census.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/items.h"
#include "common/sys.h"

namespace {
constexpr int kLineSize = 256;
constexpr int kMaxFields = 16;
constexpr uint32_t kTagPage = 0x800;

// Splits on runs of spaces, in place. The newline stays on the last field;
// fields past the sixteenth are dropped.
int split_fields(char *line, char *fields[kMaxFields]) {
  int n = 0;
  char *p = line;
  while (*p && n < kMaxFields) {
    while (*p == ' ') p++;
    if (!*p) break;
    fields[n++] = p;
    while (*p && *p != ' ') p++;
    if (*p) *p++ = '\0';
  }
  return n;
}

// The tag sits in the last page of the rootfs partition; the last rootfs line wins.
void note_rootfs(char *line, uint32_t *tag_offset) {
  char *f[kMaxFields];
  if (split_fields(line, f) < 4 || !strstr(f[3], "rootfs")) return;
  char *end;
  unsigned long size = strtoul(f[1], &end, 16);
  if (end != f[1]) *tag_offset = uint32_t(size) - kTagPage;
}
}  // namespace

int read_census(FILE *list, uint32_t *count, uint32_t *tag_offset) {
  char line[kLineSize];
  *count = 0;
  while (fgets(line, sizeof line, list)) {
    ++*count;
    note_rootfs(line, tag_offset);
  }
  return ferror(list) ? -1 : 0;
}

int scan_partitions() { return scan_partitions_from(kCensusPaths); }

int scan_partitions_from(const census_paths &paths) {
  // The command's redirection writes into the file made here, root's alone in
  // a directory where nobody else may replace it; the list is then read back
  // through this descriptor, once.
  int fd = create_work_file(paths.log);
  if (fd >= 0) run_command(paths.command);
  FILE *f = fd >= 0 ? fdopen(fd, "r") : nullptr;
  if (!f) {
    if (fd >= 0) close(fd);
    printf("Error opening file");
    return -1;
  }
  uint32_t count = 0, tag_offset = RFTAGOFFS;
  bool read_error = read_census(f, &count, &tag_offset) != 0;
  fclose(f);  // NOLINT(cert-err33-c): a stream read from: its close loses nothing
  if (read_error) {
    printf("Error reading %s\n", paths.log);
    return -1;
  }
  PARTITION_NUM = count;
  RFTAGOFFS = tag_offset;
  census_taken = true;
  printf("PARTITION_NUM = %d , RFTAGOFFS = %x\n", PARTITION_NUM, RFTAGOFFS);
  return 0;
}
