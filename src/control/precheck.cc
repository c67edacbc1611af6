// SPDX-License-Identifier: Apache-2.0
// Nothing is erased unless it can be rewritten: every region of a sequence is
// placed and checked against the flash before the first erase command runs.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/status.h"
#include "common/trust.h"
#include "control/sequence.h"
#include "flash/device.h"
#include "flash/layout.h"
#include "flash/writer.h"
#include "image/format.h"

namespace {
constexpr uint64_t kPage = imgfmt::kPageSize;
constexpr int kMaxRegions = 8;

// A few per burn, the fields in the order the check fills them.
// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding)
struct placed {
  const char *name;
  const burn_item *item;
  int step;
  int partition;
  uint32_t offset;
  uint64_t end;  // past the last page, 0xFF padding included
  uint32_t partition_size;
  char device[PATH_MAX];
};

struct partition_list {
  uint32_t *sizes;  // nullptr when the snapshot cannot be read
  uint32_t count;
};

partition_list load_partitions() { return {snapshot_partition_sizes(), PARTITION_NUM}; }

// Finds the region as the burn would. Quietly: the burn prints its own lookup
// lines, so a region that is found costs no line here; one that is not
// found gets the lines the burn would print, as the reason for refusing.
int locate_as(FILE *table, const region_burn &r, const partition_list &parts, placed *out,
              bool loud) {
  layout_entry e;
  rewind(table);
  while (read_layout_entry(table, &e)) {
    if (strcmp(e.name, r.name) != 0) continue;
    uint32_t start = 0;
    int i = parts.sizes ? find_partition(parts.sizes, parts.count, e.address, &start, nullptr) : -1;
    if (!parts.sizes && loud) status_snapshot_open_failure();
    if (i < 0) {
      if (loud) status_address_failure(e.name, e.address);
      continue;
    }
    out->partition = i;
    out->partition_size = parts.sizes[i];
    out->offset = e.address - start;
    out->end = out->offset + (uint64_t(r.item->length) + kPage - 1) / kPage * kPage;
    return 0;
  }
  if (loud) printf("Can't find %s \n", r.name);
  return -1;
}

int locate(FILE *table, const region_burn &r, const partition_list &parts, placed *out) {
  if (locate_as(table, r, parts, out, false) == 0) return 0;
  return locate_as(table, r, parts, out, true);
}

// A device path that does not fit would name another device.
int name_device(placed &p, const char *prefix) {
  int n = snprintf(p.device, sizeof p.device, "%s%d", prefix, p.partition);
  if (n >= 0 && size_t(n) < sizeof p.device) return 0;
  printf("region %s: the device path of partition %d is too long\n", p.name, p.partition);
  return -1;
}

int place_all(const burn_sequence &seq, const burn_paths &paths, placed *list, int *count) {
  FILE *table = open_layout_copy();
  if (!table) {
    status_open_failure(paths.flash.layout);
    return 1;
  }
  partition_list parts = load_partitions();
  int problems = 0;
  *count = 0;
  for (int s = 0; s < seq.step_count; s++) {
    for (int r = 0; r < seq.steps[s].region_count && *count < kMaxRegions; r++) {
      placed &p = list[*count];
      const region_burn &rb = seq.steps[s].regions[r];
      p = placed{rb.name, rb.item, s, 0, 0, 0, 0, {}};
      if (locate(table, rb, parts, &p) != 0 || name_device(p, paths.flash.device_prefix) != 0) {
        problems++;
        continue;
      }
      (*count)++;
    }
  }
  free(parts.sizes);
  fclose(table);  // NOLINT(cert-err33-c): a stream read from: its close loses nothing
  return problems;
}

bool erased_by_step(const burn_sequence &seq, int partition, int first, int last) {
  for (int s = first; s <= last && s < seq.step_count; s++)
    if (seq.steps[s].erased_partition == partition) return true;
  return false;
}

bool overlaps(uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1) { return a0 < b1 && b0 < a1; }

// Flash is programmed only from erased pages: where no step before the
// region's own erases its partition, the pages must already read 0xFF.
int check_erased(const burn_sequence &seq, const placed &p, int fd, uint64_t from, uint64_t to,
                 const char *what) {
  if (erased_by_step(seq, p.partition, 0, p.step)) return 0;
  int e = range_is_erased(fd, from, to - from);
  if (e == 1) return 0;
  if (e == 0)
    printf("region %s: %s of %s at 0x%llx is not erased\n", p.name, what, p.device,
           (unsigned long long)from);
  else
    printf("region %s: cannot read %s at 0x%llx\n", p.name, p.device, (unsigned long long)from);
  return 1;
}

bool tag_erased_first(const placed &p, const device_info &d, uint32_t tag) {
  uint32_t block = erase_block_size(d);
  uint32_t start = kTagEraseOffset / block * block;
  return p.partition == kTagErasePartition && tag >= start &&
         uint64_t(tag) + kPage <= start + block;
}

int check_tag(const burn_sequence &seq, const placed &p, const burn_paths &paths, int fd,
              const device_info &d, uint64_t limit) {
  uint32_t tag;
  if (!size_tag_offset(p.device, paths.flash.tags, &tag)) return 0;
  if (uint64_t(tag) + kPage > limit) {
    printf("region %s: size tag at 0x%x lies outside %s\n", p.name, tag, p.device);
    return 1;
  }
  if (overlaps(p.offset, p.end, tag, uint64_t(tag) + kPage)) {
    printf("region %s overlaps the size tag at 0x%x of %s\n", p.name, tag, p.device);
    return 1;
  }
  if (first_bad_block(fd, d, tag, uint64_t(tag) + kPage) >= 0) {
    printf("region %s: the size tag at 0x%x of %s is in a bad erase block\n", p.name, tag,
           p.device);
    return 1;
  }
  if (tag_erased_first(p, d, tag)) return 0;
  return check_erased(seq, p, fd, tag, uint64_t(tag) + kPage, "the size tag page");
}

int check_fit(const placed &p, const device_info &d, uint64_t limit) {
  uint32_t len = p.item->length;
  if (len == 0) {
    printf("region %s is empty\n", p.name);
    return 1;
  }
  if (p.offset + uint64_t(len) > limit) {
    printf("%d  * %d = %d bigger than %s :0x%x\n", int(len), 1, int(len), p.device,
           unsigned(limit));
    return 1;
  }
  uint32_t subpage = d.writesize > kPage ? subpage_size(kSysfsMtd, p.partition) : 0;
  if (!takes_page_writes(d.writesize, subpage)) {
    printf("region %s: %s takes no 0x%x-byte writes (page 0x%x, sub-page 0x%x)\n", p.name, p.device,
           unsigned(kPage), d.writesize, subpage);
    return 1;
  }
  if (d.writesize && p.offset % d.writesize) {
    printf("region %s at 0x%x of %s is not a multiple of the 0x%x-byte write size\n", p.name,
           p.offset, p.device, d.writesize);
    return 1;
  }
  return 0;
}

int check_bad_blocks(const placed &p, int fd, const device_info &d, uint64_t limit) {
  int64_t bad = first_bad_block(fd, d, p.offset, std::min(p.end, limit));
  if (bad < 0) return 0;
  printf("region %s: %s has a bad erase block at 0x%llx\n", p.name, p.device,
         (unsigned long long)bad);
  return 1;
}

int check_on_device(const burn_sequence &seq, const placed &p, const burn_paths &paths) {
  int fd = open_trusted_device(p.device, O_RDONLY);
  if (fd < 0) {
    printf("region %s: cannot open %s\n", p.name, p.device);
    return 1;
  }
  device_info d = query_device(fd);
  uint64_t limit = d.size ? std::min<uint64_t>(d.size, p.partition_size) : p.partition_size;
  int problems = check_fit(p, d, limit);
  if (!problems) problems += check_bad_blocks(p, fd, d, limit);
  if (!problems) problems += check_tag(seq, p, paths, fd, d, limit);
  if (!problems)
    problems += check_erased(seq, p, fd, p.offset, std::min(p.end, limit), "the pages");
  close(fd);
  return problems;
}

// A page programmed twice without an erase reads as neither write, and the
// boot loader trusts the size tag: each tag page is written once per erase.
int check_tag_once(const burn_sequence &seq, const placed *list, int i,
                   const size_tag_devices &tags) {
  const placed &p = list[i];
  uint32_t at, earlier_at;
  if (!size_tag_offset(p.device, tags, &at)) return 0;
  for (int j = 0; j < i; j++) {
    const placed &q = list[j];
    if (!size_tag_offset(q.device, tags, &earlier_at) || strcmp(q.device, p.device) != 0) continue;
    if (erased_by_step(seq, p.partition, q.step + 1, p.step)) continue;
    printf("regions %s and %s would both write the size tag at 0x%x of %s\n", q.name, p.name, at,
           p.device);
    return 1;
  }
  return 0;
}

int check_placement(const burn_sequence &seq, const placed *list, int i) {
  const placed &p = list[i];
  for (int s = p.step + 1; s < seq.step_count; s++) {
    if (seq.steps[s].erased_partition == p.partition) {
      printf("region %s in %s would be erased by a later step\n", p.name, p.device);
      return 1;
    }
  }
  for (int j = 0; j < i; j++) {
    if (list[j].partition == p.partition &&
        overlaps(p.offset, p.end, list[j].offset, list[j].end)) {
      printf("region %s overlaps region %s in %s\n", p.name, list[j].name, p.device);
      return 1;
    }
  }
  return 0;
}

}  // namespace

int check_sequence(const burn_sequence &seq, const burn_paths &paths) {
  placed list[kMaxRegions];
  int count = 0;
  int problems = place_all(seq, paths, list, &count);
  for (int i = 0; i < count; i++) {
    int p = check_placement(seq, list, i);
    if (!p) p = check_tag_once(seq, list, i, paths.flash.tags);
    if (!p) p = check_on_device(seq, list[i], paths);
    problems += p;
  }
  return problems ? -1 : 0;
}
