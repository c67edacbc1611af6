// SPDX-License-Identifier: Apache-2.0
// Partition census: the partition list the census command leaves behind, read
// from memory as the census reads the file it made (the file handling itself
// is the unit tests').
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/items.h"
#include "flash/census.h"
#include "fuzz_support.h"

namespace {
// The census reads lines of at most 255 bytes: a longer line counts as more.
uint32_t count_lines(const uint8_t *data, size_t size) {
  uint32_t n = 0;
  size_t at = 0;
  while (at < size) {
    size_t len = 0;
    while (at + len < size && len < 255 && data[at + len] != '\n') len++;
    if (at + len < size && len < 255) len++;  // the newline
    at += len;
    n++;
  }
  return n;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);
  uint32_t count = 0, tag = kDefaultRfTagOffs;
  int result = 0;
  if (size) {  // an empty stream cannot be opened over memory; it holds no line
    FILE *f = fmemopen(copy.data(), size, "r");
    FUZZ_CHECK(f != nullptr, "no stream over the list");
    result = read_census(f, &count, &tag);
    fclose(f);
  }

  FUZZ_CHECK(result == 0, "census of a readable list returned %d", result);
  uint32_t lines = count_lines(data, size);
  FUZZ_CHECK(count == lines, "PARTITION_NUM = %u for %u lines", count, lines);
  if (!memmem(data, size, "rootfs", 6))
    FUZZ_CHECK(tag == kDefaultRfTagOffs, "RFTAGOFFS = 0x%x without a rootfs line", tag);
  return 0;
}
