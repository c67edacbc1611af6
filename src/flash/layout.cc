// SPDX-License-Identifier: Apache-2.0
#include "flash/layout.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "common/progress.h"
#include "common/status.h"
#include "common/sys.h"

namespace {
// Plain ranges rather than isalnum, so the locale has no say and a negative char is simply no
// match.
bool is_ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Built byte by byte, so the host's byte order does not matter: 78 56 34 12 gives 0x12345678. A
// stream with fewer than four bytes left leaves `*v` as it was.
bool read_le32(FILE *f, uint32_t *v) {
  uint8_t b[4];
  if (fread(b, 1, 4, f) != 4) return false;
  *v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return true;
}

// Reads up to and including the NUL; false when the stream ends first.
bool read_name(FILE *f, char *name, size_t size) {
  size_t n = 0;
  for (int c; (c = fgetc(f)) != EOF;) {
    if (c == '\0') {
      name[n] = '\0';
      return true;
    }
    // One byte stays free for the NUL. Characters that no longer fit are still consumed, so the
    // stream ends up at the address field whatever the name's length.
    if (n + 1 < size) name[n++] = char(c);
  }
  return false;
}

// Consumes the rest of the line; false at the end of the stream.
bool skip_line(FILE *f) {
  for (int c; (c = fgetc(f)) != EOF;)
    if (c == '\n') return true;
  return false;
}

// A line without a space gives size 0 rather than eating the next line.
uint32_t read_size_field(FILE *f) {
  // "mtd1: 00100000 00020000" stops at the first space and yields 0x100000. A second space
  // directly after the first yields 0, as no digit follows it.
  int c;
  while ((c = fgetc(f)) != EOF && c != ' ' && c != '\n') {
  }
  if (c != ' ') return 0;
  uint32_t v = 0;
  // Past eight digits only the low 32 bits remain.
  while ((c = fgetc(f)) != EOF && isxdigit(c))
    v = v * 16 + uint32_t(isdigit(c) ? c - '0' : tolower(c) - 'a' + 10);
  // When the digits ran up to the newline, it is already consumed; skipping then would lose the
  // next partition's line and shift every later index.
  if (c != EOF && c != '\n') skip_line(f);
  return v;
}
}  // namespace

// The name is judged only after both words are read. On 0 the entry may be partly filled and must
// not be used.
int read_layout_entry(FILE *f, layout_entry *e) {
  if (!read_name(f, e->name, sizeof e->name)) return 0;
  if (!read_le32(f, &e->address) || !read_le32(f, &e->spare)) return 0;
  return is_ascii_alnum(e->name[0]) ? 1 : 0;
}

// Line order alone sets the index; the number in "mtdN:" is not looked at. The caller passes a
// zeroed array, since entries past the end of the list are not all written.
void read_partition_sizes(FILE *f, uint32_t *sizes, uint32_t count) {
  if (!skip_line(f)) return;
  for (uint32_t i = 0; i < count && !feof(f); i++) sizes[i] = read_size_field(f);
}

int find_partition(const uint32_t *sizes, uint32_t count, uint32_t address, uint32_t *start,
                   FILE *trace) {
  // 64 bits, so that partitions adding up to 4 GiB or more do not wrap the running start.
  uint64_t at = 0;
  for (uint32_t i = 0; i < count; i++) {
    if (trace) fprintf(trace, "i=%x,cnt=%x,size=%x\n", i, uint32_t(at), sizes[i]);
    // With sizes 0x40000 and 0x100000, address 0x50000 misses the first range and falls in
    // [0x40000, 0x140000): index 1, start 0x40000. A partition of size 0 never matches. A match
    // has `at` <= `address`, so the start fits 32 bits.
    if (at <= address && address < at + sizes[i]) {
      *start = uint32_t(at);
      return int(i);
    }
    at += sizes[i];
  }
  return -1;
}

// Each call gives a new stream at the table's first entry, which the caller closes.
FILE *open_layout_copy() {
  if (!validated.have_layout) return nullptr;
  return fmemopen(validated.layout, sizeof validated.layout, "r");
}

int snapshot_sizes(uint32_t *sizes, uint32_t count) {
  if (!validated.snapshot) return -1;
  // Handled before fmemopen, which may refuse a zero-length buffer; an empty list is not an error
  // here.
  if (validated.snapshot_length == 0) return 0;  // no header, so no sizes
  FILE *f = fmemopen(validated.snapshot, validated.snapshot_length, "r");
  if (!f) return -1;
  read_partition_sizes(f, sizes, count);
  fclose(f);  // NOLINT(cert-err33-c): a stream read from: its close loses nothing
  return 0;
}

uint32_t *snapshot_partition_sizes() {
  // Zeroed, because the list may hold fewer lines than PARTITION_NUM. At least one element is
  // asked for, since calloc of nothing may return null and would pass for a failure.
  auto *sizes = static_cast<uint32_t *>(calloc(PARTITION_NUM ? PARTITION_NUM : 1, 4));
  if (sizes && snapshot_sizes(sizes, PARTITION_NUM) != 0) {
    free(sizes);
    sizes = nullptr;
  }
  return sizes;
}

uint64_t snapshot_flash_size() {
  uint32_t *sizes = snapshot_partition_sizes();
  // Running out of memory ends here too, not just a missing copy.
  if (!sizes) return UINT64_MAX;
  uint64_t total = 0;
  for (uint32_t i = 0; i < PARTITION_NUM; i++) total += sizes[i];
  free(sizes);
  return total;
}

int load_snapshot(const char *path) {
  free(validated.snapshot);
  return read_trusted_file(path, kMaxSnapshot, &validated.snapshot, &validated.snapshot_length);
}

// `text` must not point into the copy already held, which is freed before the new one is filled.
// Empty text still leaves a non-null copy, so snapshot_sizes takes it as a list without sizes
// rather than as no list.
int keep_snapshot(const char *text, size_t length) {
  free(validated.snapshot);
  validated.snapshot = static_cast<char *>(malloc(length + 1));
  validated.snapshot_length = validated.snapshot ? length : 0;
  if (!validated.snapshot) return -1;
  memcpy(validated.snapshot, text, length);
  validated.snapshot[length] = '\0';
  return 0;
}

namespace {
// Device paths live until the process ends; the chain keeps them reachable.
struct target_node {
  mtd_target target;
  target_node *next;
};
target_node *targets = nullptr;

// The node joins the chain before it is filled, so a lookup that fails later leaves one behind
// with a null or unused device. The result points inside the node and must not be freed by itself.
mtd_target *new_target() {
  auto *n = static_cast<target_node *>(calloc(1, sizeof(target_node)));
  if (!n) return nullptr;
  n->next = targets;
  targets = n;
  return &n->target;
}

// Steps 4 to 9 for one matching entry: 0 with `t` filled, or -1 after the
// address-failure line.
int resolve_entry(const layout_entry &e, const layout_paths &paths, mtd_target **out) {
  auto *sizes = static_cast<uint32_t *>(calloc(PARTITION_NUM ? PARTITION_NUM : 1, 4));
  if (!sizes) return status_address_failure(e.name, e.address), -1;
  if (snapshot_sizes(sizes, PARTITION_NUM) != 0) {
    status_snapshot_open_failure();
    free(sizes);
    return status_address_failure(e.name, e.address), -1;
  }
  mtd_target *t = new_target();
  if (!t) {
    free(sizes);
    return status_address_failure(e.name, e.address), -1;
  }
  printf("offset = %x\n", e.address);
  uint32_t start = 0;
  int i = find_partition(sizes, PARTITION_NUM, e.address, &start, stdout);
  free(sizes);
  if (i < 0) return status_address_failure(e.name, e.address), -1;
  size_t len = strlen(paths.device_prefix) + 12;
  t->device = static_cast<char *>(malloc(len));
  if (!t->device) return status_address_failure(e.name, e.address), -1;
  // Len has room for the prefix, any int and the end.
  // NOLINTNEXTLINE(cert-err33-c)
  snprintf(t->device, len, "%s%d", paths.device_prefix, i);
  // Cannot wrap, as find_partition returns a start no higher than the address: 0x50000 in a
  // partition starting at 0x40000 becomes offset 0x10000.
  t->offset = e.address - start;
  printf("%s=%x\n", t->device, t->offset);
  *out = t;
  return 0;
}

// The search goes on past an entry that does not resolve.
mtd_target *look_up(FILE *table, const char *name, const layout_paths &paths) {
  layout_entry e;
  while (read_layout_entry(table, &e)) {
    mtd_target *t;
    // `t` is set only when resolve_entry returns 0, so the order of the two tests matters. Among
    // entries of the same name the first that resolves wins.
    if (strcmp(e.name, name) == 0 && resolve_entry(e, paths, &t) == 0) return t;
  }
  return nullptr;
}
}  // namespace

int burn_layout_region(const char *name, const burn_item *item) {
  return burn_layout_region_at(name, item, kLayoutPaths);
}

int burn_layout_region_at(const char *name, const burn_item *item, const layout_paths &paths) {
  progress_region(name);
  FILE *table = open_layout_copy();
  if (!table) {
    status_open_failure(paths.layout);
    return -1;
  }
  // The target belongs to the chain and not to the table stream, so it stays valid after the
  // fclose.
  mtd_target *t = look_up(table, name, paths);
  fclose(table);  // NOLINT(cert-err33-c): a stream read from: its close loses nothing
  if (!t) {
    printf("Can't find %s \n", name);
    return -1;
  }
  printf("name is  %s\n", name);
  printf("params %s %s 0x%x 0x%x %d %d\n", item->path, t->device, uint32_t(item->offset), t->offset,
         int(item->length), 1);
  // The writer returns the region's byte total or -1, so an item of length 0 counts as not
  // written. The outcome line is printed only for a region that got this far; a failed lookup has
  // printed its own line.
  bool ok = write_item_region(*item, t->device, t->offset, paths.tags) > 0;
  status_region_outcome(name, ok);
  return ok ? 0 : -1;
}
