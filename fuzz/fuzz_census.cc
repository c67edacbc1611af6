// Partition census: the partition list the census command leaves behind,
// read with the command recorded instead of run.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/items.h"
#include "common/sys.h"
#include "flash/census.h"
#include "fuzz_support.h"

namespace {
constexpr const char *kCommand = "census-command-not-run";
census_paths paths;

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

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  command_record_path = fuzz_path("commands.log");
  paths = {kCommand, fuzz_path("mtd.log")};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  unlink(command_record_path);
  reset_burn_state();
  fuzz_write_file(paths.log, data, size);

  int result = scan_partitions_from(paths);

  FUZZ_CHECK(result == 0, "census of a readable list returned %d", result);
  uint32_t lines = count_lines(data, size);
  FUZZ_CHECK(PARTITION_NUM == lines, "PARTITION_NUM = %u for %u lines", PARTITION_NUM, lines);
  if (!memmem(data, size, "rootfs", 6))
    FUZZ_CHECK(RFTAGOFFS == kDefaultRfTagOffs, "RFTAGOFFS = 0x%x without a rootfs line",
               RFTAGOFFS);
  std::vector<uint8_t> recorded;
  FUZZ_CHECK(fuzz_read_file(command_record_path, &recorded), "census command not recorded");
  std::string want = std::string(kCommand) + "\n";
  FUZZ_CHECK(recorded.size() == want.size() && memcmp(recorded.data(), want.data(), want.size()) == 0,
             "census did not record its command exactly once");
  return 0;
}
