#include "flash/device.h"

#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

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

int range_is_erased(int fd, uint64_t offset, uint64_t length) {
  uint8_t buf[2048];
  while (length > 0) {
    size_t n = size_t(std::min<uint64_t>(length, sizeof buf));
    if (pread(fd, buf, n, off_t(offset)) != ssize_t(n)) return -1;
    if (std::any_of(buf, buf + n, [](uint8_t b) { return b != 0xFF; })) return 0;
    offset += n;
    length -= n;
  }
  return 1;
}
