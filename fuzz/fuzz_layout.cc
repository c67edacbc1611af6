// SPDX-License-Identifier: Apache-2.0
// Layout lookup: the table reader, the /proc/mtd size reader and the address
// walk, on one input cut in two.
//
// Input: [partition count, 1 byte][table length, 2 bytes LE][table][mtd list].
// The count is taken modulo 65 and the table length is clamped to what follows.
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "common/bytes.h"
#include "flash/layout.h"
#include "fuzz_support.h"

namespace {
constexpr uint32_t kMaxPartitions = 64;
constexpr size_t kHeader = 3;

bool is_ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The stream holds exactly these bytes; fmemopen refuses an empty buffer.
FILE *open_bytes(const uint8_t *data, size_t size) {
  static const uint8_t empty = 0;
  if (size == 0) {
    FILE *f = fmemopen(const_cast<uint8_t *>(&empty), 1, "r");
    if (f) fgetc(f);  // at the end, and no byte left to read
    return f;
  }
  return fmemopen(const_cast<uint8_t *>(data), size, "r");
}

// The entry read at `pos` must be the bytes there: the name up to its NUL
// (cut to 255), then two words behind the NUL.
void check_entry(const uint8_t *table, size_t size, long pos, const layout_entry &e) {
  FUZZ_CHECK(pos >= 0 && size_t(pos) < size, "entry read at 0x%lx of 0x%zx", pos, size);
  size_t name_len = strnlen(e.name, sizeof e.name);
  FUZZ_CHECK(name_len < sizeof e.name, "name not NUL-terminated within 256 bytes");
  FUZZ_CHECK(name_len <= 255, "name of %zu characters", name_len);
  FUZZ_CHECK(is_ascii_alnum(e.name[0]), "name starts with byte 0x%02x",
             unsigned(uint8_t(e.name[0])));
  const uint8_t *start = table + pos;
  const uint8_t *nul = static_cast<const uint8_t *>(memchr(start, 0, size - size_t(pos)));
  FUZZ_CHECK(nul && size_t(nul - table) + 9 <= size, "entry accepted without its NUL and words");
  size_t full_len = size_t(nul - start);
  FUZZ_CHECK(name_len == (full_len < 255 ? full_len : 255) &&
                 memcmp(e.name, start, name_len) == 0,
             "name differs from the table bytes at 0x%lx", pos);
  FUZZ_CHECK(e.address == get_le32(nul + 1) && e.spare == get_le32(nul + 5),
             "words differ from the table bytes behind the name at 0x%lx", pos);
}

// The hexadecimal field after the first space of each line behind the
// header; 0 for a line with no space and for lines not present.
std::vector<uint32_t> reference_sizes(const uint8_t *list, size_t size, uint32_t count) {
  std::vector<uint32_t> sizes(count, 0);
  const uint8_t *end = list + size;
  const uint8_t *p = static_cast<const uint8_t *>(memchr(list, '\n', size));
  if (!p) return sizes;
  p++;
  for (uint32_t i = 0; i < count && p < end; i++) {
    const uint8_t *eol = static_cast<const uint8_t *>(memchr(p, '\n', size_t(end - p)));
    const uint8_t *line_end = eol ? eol : end;
    const uint8_t *sp = static_cast<const uint8_t *>(memchr(p, ' ', size_t(line_end - p)));
    uint32_t v = 0;
    for (const uint8_t *q = sp ? sp + 1 : line_end; q < line_end; q++) {
      int c = *q;
      int d = c >= '0' && c <= '9' ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) break;
      v = v * 16 + uint32_t(d);
    }
    sizes[i] = v;
    if (!eol) break;
    p = eol + 1;
  }
  return sizes;
}

void check_lookup(const uint32_t *sizes, uint32_t count, uint32_t address) {
  uint32_t start = 0xDEADBEEF;
  int i = find_partition(sizes, count, address, &start, stdout);
  uint64_t at = 0;
  int first = -1;
  uint64_t first_start = 0;
  for (uint32_t j = 0; j < count && first < 0; j++) {
    if (at <= address && address < at + sizes[j]) {
      first = int(j);
      first_start = at;
    }
    at += sizes[j];
  }
  FUZZ_CHECK(i == first, "address 0x%x found in partition %d, expected %d", address, i, first);
  if (i < 0) return;
  FUZZ_CHECK(uint64_t(start) == first_start, "partition %d said to start at 0x%x", i, start);
  FUZZ_CHECK(start <= address && uint64_t(address) < uint64_t(start) + sizes[i],
             "address 0x%x outside partition %d (0x%x bytes at 0x%x)", address, i, sizes[i],
             start);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_work_dir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < kHeader) return 0;
  uint32_t count = data[0] % (kMaxPartitions + 1);
  size_t table_size = size_t(data[1]) | size_t(data[2]) << 8;
  if (table_size > size - kHeader) table_size = size - kHeader;
  const uint8_t *table = data + kHeader;
  const uint8_t *list = table + table_size;
  size_t list_size = size - kHeader - table_size;

  // Exactly `count` words, so a write past them is a heap overflow.
  std::unique_ptr<uint32_t[]> sizes(new uint32_t[count]);
  for (uint32_t j = 0; j < count; j++) sizes[j] = 0;
  FILE *mtd = open_bytes(list, list_size);
  FUZZ_CHECK(mtd, "fmemopen failed");
  read_partition_sizes(mtd, sizes.get(), count);
  fclose(mtd);
  std::vector<uint32_t> want = reference_sizes(list, list_size, count);
  for (uint32_t j = 0; j < count; j++)
    FUZZ_CHECK(sizes[j] == want[j], "partition %u size 0x%x, the list says 0x%x", j, sizes[j],
               want[j]);

  FILE *f = open_bytes(table, table_size);
  FUZZ_CHECK(f, "fmemopen failed");
  layout_entry e;
  for (;;) {
    long pos = ftell(f);
    memset(&e, 0xA5, sizeof e);
    if (!read_layout_entry(f, &e)) break;
    check_entry(table, table_size, pos, e);
    check_lookup(sizes.get(), count, e.address);
  }
  fclose(f);
  return 0;
}
