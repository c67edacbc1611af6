// SPDX-License-Identifier: Apache-2.0
#include "flash/device.h"

#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/trust.h"

device_info query_device(int fd) {
  device_info d{};
  mtd_info_user mi{};
  if (ioctl(fd, MEMGETINFO, &mi) == 0) {
    d.is_mtd = true;
    d.size = mi.size;
    d.writesize = mi.writesize;
    d.erasesize = mi.erasesize;
    return d;
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) d.size = uint64_t(st.st_size);
  return d;
}

int64_t first_bad_block(int fd, const device_info &d, uint64_t from, uint64_t to) {
  if (!d.is_mtd || d.erasesize == 0) return -1;
  for (uint64_t b = from / d.erasesize * d.erasesize; b < to; b += d.erasesize) {
    loff_t at = loff_t(b);
    if (ioctl(fd, MEMGETBADBLOCK, &at) > 0) return int64_t(b);
  }
  return -1;
}

namespace {
// The writer checks some 80 pages per region this way; word by word, the scan
// stays small beside the read.
bool all_ones(const uint8_t *p, size_t n) {
  uint64_t all = ~uint64_t(0);
  size_t i = 0;
  for (uint64_t word; i + sizeof word <= n; i += sizeof word) {
    memcpy(&word, p + i, sizeof word);
    all &= word;
  }
  for (; i < n; i++) all &= p[i] | ~uint64_t(0xFF);
  return all == ~uint64_t(0);
}

// Reads of many pages at once: a whole partition is read back after an
// erase-only step, and the system calls, not the scan, dominate its cost.
int first_not_erased(int fd, uint64_t offset, uint64_t length, uint64_t *where) {
  static uint8_t buf[64 * 1024];
  while (length > 0) {
    size_t n = size_t(std::min<uint64_t>(length, sizeof buf));
    if (pread(fd, buf, n, off_t(offset)) != ssize_t(n)) return -1;
    if (!all_ones(buf, n)) {
      size_t i = 0;
      while (buf[i] == 0xFF) i++;
      if (where) *where = offset + i;
      return 0;
    }
    offset += n;
    length -= n;
  }
  return 1;
}
}  // namespace

int range_is_erased(int fd, uint64_t offset, uint64_t length) {
  return first_not_erased(fd, offset, length, nullptr);
}

int erased_apart_from_bad_blocks(int fd, const device_info &d, uint64_t from, uint64_t to,
                                 uint64_t *where) {
  uint64_t block = erase_block_size(d);
  for (uint64_t b = from; b < to; b = (b / block + 1) * block) {
    uint64_t end = std::min(to, (b / block + 1) * block);
    if (first_bad_block(fd, d, b, end) >= 0) continue;
    int e = first_not_erased(fd, b, end - b, where);
    if (e != 1) return e;
  }
  return 1;
}

namespace {
// The kernel writes an attribute as decimal digits and a line end; anything
// else (a sign, other characters, a value past 32 bits) is no size.
uint32_t parse_attribute(const char *text) {
  if (*text < '0' || *text > '9') return 0;
  char *end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text, &end, 10);
  if (errno != 0 || (*end != '\n' && *end != '\0') || v > UINT32_MAX) return 0;
  return uint32_t(v);
}
}  // namespace

uint32_t subpage_size(const char *sysfs_prefix, int index) {
  char path[4096];
  int n = snprintf(path, sizeof path, "%s%d/subpagesize", sysfs_prefix, index);
  if (n < 0 || size_t(n) >= sizeof path) return 0;
  int fd = open_trusted_read(path, TRUST_DIRS | TRUST_FILE | TRUST_PSEUDO_FS, nullptr);
  FILE *f = fd >= 0 ? fdopen(fd, "r") : nullptr;
  if (!f) {
    if (fd >= 0) close(fd);
    return 0;
  }
  char text[32];
  bool got = fgets(text, sizeof text, f) != nullptr;
  fclose(f);  // NOLINT(cert-err33-c): a stream read from: its close loses nothing
  return got ? parse_attribute(text) : 0;
}

bool takes_page_writes(uint32_t writesize, uint32_t subpage) {
  constexpr uint32_t kPage = 2048;
  if (writesize <= kPage) return true;
  return subpage != 0 && subpage <= kPage && kPage % subpage == 0;
}
