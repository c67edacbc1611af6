#include "flash/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/bytes.h"
#include "common/items.h"
#include "flash/device.h"
#include "image/crc16.h"
#include "image/format.h"

namespace {
constexpr size_t kPage = imgfmt::kPageSize;

// Two fixed buffers serve every region: nothing is allocated per page. The
// source is read a run of pages at a time, since a read per page costs more
// than the page itself on a slow device; the flash still sees one page per
// access.
constexpr size_t kChunk = 32 * kPage;
uint8_t chunk[kChunk];
uint8_t readback[kPage];

struct region {
  const char *source_path;
  const char *device_path;
  int source;
  int device;
  int32_t source_offset;
  uint32_t device_offset;
  uint64_t total;
  byte_check check;
};

// Pages are addressed explicitly, so a failed access cannot shift the pages
// after it away from where they belong.
bool write_page(const region &r, const uint8_t *page, uint64_t at) {
  ssize_t w = pwrite(r.device, page, kPage, off_t(at));
  if (w == ssize_t(kPage)) return true;
  printf("write error at 0x%lx on %s, write returned %d", (unsigned long)at, r.device_path, int(w));
  return false;
}

// Only the bytes that came from the source are compared; a short read-back
// is a mismatch, never compared beyond what was read.
bool verify_page(const region &r, const uint8_t *page, uint64_t at, size_t n) {
  ssize_t got = pread(r.device, readback, kPage, off_t(at));
  if (got == ssize_t(kPage) && memcmp(page, readback, n) == 0) return true;
  printf("verification mismatch at 0x%lx", (unsigned long)at);
  return false;
}

// A source that ends early or fails would leave part of the region unwritten.
bool source_short(const region &r, ssize_t n, uint64_t remaining) {
  if (n < 0)
    printf("read error on %s\n", r.source_path);
  else
    printf("%s ended 0x%llx bytes short of the region\n", r.source_path,
           (unsigned long long)remaining);
  return false;
}

bool source_unchanged(const region &r, uint16_t crc) {
  if (!r.check.on || r.check.crc_after == crc) return true;
  printf("%s no longer holds the bytes checked at intake\n", r.source_path);
  return false;
}

// Up to `want` bytes, fewer only at the end of the source; -1 on an error.
ssize_t read_fully(int fd, uint8_t *p, size_t want) {
  size_t got = 0;
  while (got < want) {
    ssize_t n = read(fd, p + got, want - got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += size_t(n);
  }
  return ssize_t(got);
}

// A pass over the source: checking its bytes against the intake's checksum,
// writing them, or comparing the flash with them.
enum pass_kind { PASS_CHECK, PASS_WRITE, PASS_VERIFY };

// The last page of a region goes out padded with 0xFF, as erased flash reads.
bool run_pages(const region &r, pass_kind kind, size_t got, uint64_t *at) {
  bool ok = true;
  for (size_t off = 0; off < got; off += kPage) {
    size_t n = std::min(kPage, got - off);
    if (kind == PASS_WRITE) ok &= write_page(r, chunk + off, *at);
    if (kind == PASS_VERIFY) ok &= verify_page(r, chunk + off, *at, n);
    *at += n;
  }
  return ok;
}

bool run_pass(const region &r, pass_kind kind) {
  if (lseek(r.source, r.source_offset, SEEK_SET) < 0) return source_short(r, -1, r.total);
  bool ok = true;
  uint64_t remaining = r.total, at = r.device_offset;
  uint16_t crc = r.check.crc_before;
  while (remaining > 0) {
    size_t want = size_t(std::min<uint64_t>(remaining, kChunk));
    memset(chunk, 0xFF, (want + kPage - 1) / kPage * kPage);
    ssize_t got = read_fully(r.source, chunk, want);
    if (got <= 0) return source_short(r, got, remaining);
    crc = crc16_modbus(chunk, size_t(got), crc);
    ok &= run_pages(r, kind, size_t(got), &at);
    remaining -= uint64_t(got);
    if (size_t(got) < want) return source_short(r, 0, remaining);
  }
  return source_unchanged(r, crc) && ok;
}

// The tag is read back too: a tag page programmed over old data reads as
// neither, and the boot loader would then trust a wrong length.
bool write_size_tag(const region &r, const device_info &d, uint32_t at, uint32_t length,
                    const char *error_line) {
  uint8_t *page = chunk;
  memset(page, 0xFF, kPage);
  put_le32(page + imgfmt::kSizeTagLengthOffset, length);
  bool inside = d.size == 0 || uint64_t(at) + kPage <= d.size;
  bool ok = inside && pwrite(r.device, page, kPage, off_t(at)) == ssize_t(kPage) &&
            pread(r.device, readback, kPage, off_t(at)) == ssize_t(kPage) &&
            memcmp(page, readback, kPage) == 0;
  if (!ok) printf("%s\n", error_line);
  return ok;
}

bool write_tags(const region &r, const device_info &d, uint32_t length,
                const size_tag_devices &tags) {
  if (strcmp(r.device_path, tags.rootfs) == 0) {
    printf("write roofs size =%x\n", length);
    return write_size_tag(r, d, RFTAGOFFS, length, "Error write mtd2 rf size");
  }
  if (strcmp(r.device_path, tags.etc) == 0)
    return write_size_tag(r, d, kEtcTagOffset, length, "Error write mtd4 rf size");
  return true;
}

int burn_opened(const region &r, uint32_t length, int count, const size_tag_devices &tags) {
  device_info d = query_device(r.device);
  if (!d.is_mtd) printf("%s is not a MTD flash device", r.device_path);
  if (d.size && r.device_offset + r.total > d.size) {
    printf("%d  * %d = %d bigger than %s :0x%x", int(length), count, int(r.total), r.device_path,
           unsigned(d.size));
    return -1;
  }
  // The source is checked just before its first page goes out, so an image
  // changed since its intake is not written at all.
  if (r.check.on && !run_pass(r, PASS_CHECK)) return -1;
  bool ok = run_pass(r, PASS_WRITE);
  ok &= run_pass(r, PASS_VERIFY);
  // A tag vouches for the region before it: never for one that failed.
  if (ok) ok = write_tags(r, d, length, tags);
  return ok ? int(r.total) : -1;
}
}  // namespace

int write_mtd_region(const char *source, const char *device, int32_t source_offset,
                     uint32_t device_offset, uint32_t length, int count) {
  return write_mtd_region_tagging(source, device, source_offset, device_offset, length, count,
                                  kSizeTagDevices);
}

int write_mtd_region_tagging(const char *source, const char *device, int32_t source_offset,
                             uint32_t device_offset, uint32_t length, int count,
                             const size_tag_devices &tags) {
  return write_mtd_region_checked(source, device, source_offset, device_offset, length, count, tags,
                                  byte_check{false, 0, 0});
}

int write_mtd_region_checked(const char *source, const char *device, int32_t source_offset,
                             uint32_t device_offset, uint32_t length, int count,
                             const size_tag_devices &tags, const byte_check &check) {
  int src = open(source, O_RDONLY | O_CLOEXEC);
  if (src < 0) {
    printf("Open %s err", source);
    return -1;
  }
  int dev = open(device, O_RDWR | O_SYNC | O_CLOEXEC);
  if (dev < 0) {
    printf("Open %s err", device);
    close(src);
    return -1;
  }
  region r{
      source, device, src, dev, source_offset, device_offset, uint64_t(length) * uint64_t(count),
      check};
  int result = burn_opened(r, length, count, tags);
  close(dev);
  close(src);
  return result;
}
