// SPDX-License-Identifier: Apache-2.0
#include "flash/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/bytes.h"
#include "common/items.h"
#include "common/progress.h"
#include "common/sys.h"
#include "common/trust.h"
#include "flash/device.h"
#include "image/format.h"

namespace {
constexpr size_t kPage = imgfmt::kPageSize;

// Two fixed buffers serve every region: nothing is allocated per page. The
// source is read a run of pages at a time, since a read per page costs more
// than the page itself on a slow device; the flash still sees one page per
// access.
constexpr size_t kChunk = kCheckRun;
static_assert(kChunk % kPage == 0, "a run is whole pages");
uint8_t chunk[kChunk];
uint8_t readback[kPage];

struct region {
  const char *source_path;
  const char *device_path;
  int source;             // an open source file, or -1 with `memory`
  const uint8_t *memory;  // a private copy holding the whole region
  int64_t source_offset;
  int device;
  uint32_t device_offset;
  uint64_t total;
  const run_macs *macs;  // when set, every run must hash to its value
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

ssize_t read_source(const region &r, uint64_t pos, size_t want) {
  if (!r.memory) return read_at(r.source, chunk, want, off_t(r.source_offset + int64_t(pos)));
  memcpy(chunk, r.memory + pos, want);
  return ssize_t(want);
}

// The run just read must be the one the intake validated, byte for byte,
// before any of it goes to the flash or is taken as what the flash should hold.
bool run_unchanged(const region &r, uint64_t run, size_t n) {
  if (!r.macs) return true;
  if (run < r.macs->count && mac64(validated.key, chunk, n) == r.macs->values[run]) return true;
  printf("%s no longer holds the bytes checked at intake\n", r.source_path);
  return false;
}

// The write pass or the verify pass.
enum pass_kind { PASS_WRITE, PASS_VERIFY };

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

// 1 when the pass went through, 0 when pages failed, -1 when the source did
// not give the region's bytes (nothing more of it is written then).
int run_pass(const region &r, pass_kind kind) {
  progress_event(kind == PASS_WRITE ? "write" : "verify", progress_current_region());
  bool ok = true;
  uint64_t done = 0, at = r.device_offset;
  for (uint64_t run = 0; done < r.total; run++) {
    size_t want = size_t(std::min<uint64_t>(r.total - done, kChunk));
    ssize_t got = read_source(r, done, want);
    if (got < 0 || size_t(got) < want) {
      source_short(r, got, r.total - done - uint64_t(std::max<ssize_t>(got, 0)));
      return -1;
    }
    // Only a region's last page can be partial; filling the whole run before
    // every read costs nearly as much per run as checking it.
    memset(chunk + want, 0xFF, (want + kPage - 1) / kPage * kPage - want);
    if (!run_unchanged(r, run, want)) return -1;
    ok &= run_pages(r, kind, want, &at);
    done += want;
    progress_advance(want);
  }
  return ok ? 1 : 0;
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

// An erase takes or fails a whole erase block at a time, so the first and the
// last page of each block the region touches stand for the block: programming
// over pages that did not erase would destroy the old firmware without
// leaving the new one.
bool range_erased(const region &r, const device_info &d, uint64_t from, uint64_t to) {
  uint64_t block = erase_block_size(d);
  for (uint64_t b = from / block * block; b < to; b += block) {
    uint64_t first = std::max(b, from), last = std::min(b + block, to) - kPage;
    uint64_t bad = range_is_erased(r.device, first, kPage) != 1  ? first
                   : range_is_erased(r.device, last, kPage) != 1 ? last
                                                                 : UINT64_MAX;
    if (bad == UINT64_MAX) continue;
    printf("not erased at 0x%lx on %s", (unsigned long)bad, r.device_path);
    return false;
  }
  return true;
}

bool erased_before_write(const region &r, const device_info &d, const size_tag_devices &tags) {
  uint64_t end = r.device_offset + (r.total + kPage - 1) / kPage * kPage;
  if (d.size) end = std::min<uint64_t>(end, d.size);
  uint32_t tag;
  bool ok = range_erased(r, d, r.device_offset, end);
  if (ok && size_tag_offset(r.device_path, tags, &tag) &&
      (d.size == 0 || tag + uint64_t(kPage) <= d.size))
    ok = range_erased(r, d, tag, tag + uint64_t(kPage));
  return ok;
}

int burn_opened(const region &r, uint32_t length, int count, const size_tag_devices &tags) {
  device_info d = query_device(r.device);
  if (!d.is_mtd) printf("%s is not a MTD flash device", r.device_path);
  if (d.size && r.device_offset + r.total > d.size) {
    printf("%d  * %d = %d bigger than %s :0x%x", int(length), count, int(r.total), r.device_path,
           unsigned(d.size));
    return -1;
  }
  if (!erased_before_write(r, d, tags)) return -1;
  int written = run_pass(r, PASS_WRITE);
  // A source that changed or ended early has failed the region already.
  if (written < 0) return -1;
  bool ok = written > 0;
  ok &= run_pass(r, PASS_VERIFY) > 0;
  // A tag vouches for the region before it: never for one that failed.
  if (ok) ok = write_tags(r, d, length, tags);
  return ok ? int(r.total) : -1;
}

int open_device(const char *device) {
  int dev = open_trusted_device(device, O_RDWR | O_SYNC);
  if (dev < 0) printf("Open %s err", device);
  return dev;
}

int burn_from(region r, uint32_t length, int count, const size_tag_devices &tags) {
  r.device = open_device(r.device_path);
  if (r.device < 0) return -1;
  int result = burn_opened(r, length, count, tags);
  close(r.device);
  return result;
}
}  // namespace

bool size_tag_offset(const char *device, const size_tag_devices &tags, uint32_t *at) {
  if (strcmp(device, tags.rootfs) == 0) return *at = RFTAGOFFS, true;
  if (strcmp(device, tags.etc) == 0) return *at = kEtcTagOffset, true;
  return false;
}

int write_mtd_region(const char *source, const char *device, int32_t source_offset,
                     uint32_t device_offset, uint32_t length, int count) {
  return write_mtd_region_tagging(source, device, source_offset, device_offset, length, count,
                                  kSizeTagDevices);
}

int write_mtd_region_tagging(const char *source, const char *device, int32_t source_offset,
                             uint32_t device_offset, uint32_t length, int count,
                             const size_tag_devices &tags) {
  int src = open_trusted_read(source, TRUST_FILE, nullptr);
  if (src < 0) {
    printf("Open %s err", source);
    return -1;
  }
  region r{source,        device, src,           nullptr,
           source_offset, -1,     device_offset, uint64_t(length) * uint64_t(count),
           nullptr};
  int result = burn_from(r, length, count, tags);
  close(src);
  return result;
}

// Bundle pieces come from the checked copy in memory, image sections from the
// image as it was opened and validated, each run checked against its keyed
// checksum; only an item with neither is opened by its path.
int write_item_region(const burn_item &item, const char *device, uint32_t device_offset,
                      const size_tag_devices &tags) {
  region r{item.path, device, -1, item.data, item.offset, -1, device_offset, item.length, nullptr};
  if (item.data) return burn_from(r, item.length, 1, tags);
  if (!item.macs.values)
    return write_mtd_region_tagging(item.path, device, item.offset, device_offset, item.length, 1,
                                    tags);
  r.source = validated.image_fd;
  r.macs = &item.macs;
  return burn_from(r, item.length, 1, tags);
}
