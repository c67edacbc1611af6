// SPDX-License-Identifier: Apache-2.0
#include "assess.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/bytes.h"
#include "control/sequence.h"
#include "flash/census.h"
#include "flash/device.h"
#include "flash/layout.h"
#include "flash/writer.h"

using namespace imgfmt;

const char *const kBundlePieceNames[kBundlePieces] = {"flash_info", "hw_setting",   "u_boot",
                                                      "u_env",      "flash_layout", "u_logo"};

const burn_sequence &sequence_for(bool full) { return full ? kFullSequence : kRegularSequence; }

std::string device_name(int partition) {
  return kLayoutPaths.device_prefix + std::to_string(partition);
}

namespace {
std::string hex(uint64_t v) {
  char b[24];
  // At most 18 characters into 19 bytes.
  // NOLINTNEXTLINE(cert-err33-c)
  snprintf(b, sizeof b, "0x%" PRIx64, v);
  return b;
}

uint64_t pages_of(uint32_t length) {
  return (uint64_t(length) + kPageSize - 1) / kPageSize * kPageSize;
}

void add(assessment *a, problem_kind kind, const std::string &text) {
  a->problems.push_back({kind, text});
}
}  // namespace

// --- the partition list, read as the census and the lookup read it ----------

namespace {
std::vector<std::string> split_lines(const bytes &text) {
  std::vector<std::string> lines;
  std::string line;
  for (uint8_t c : text) {
    if (c != '\n') {
      line += char(c);
      continue;
    }
    lines.push_back(line);
    line.clear();
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Fields split on single spaces, as the census splits them.
std::vector<std::string> split_fields(const std::string &line) {
  std::vector<std::string> f;
  for (size_t i = 0; i < line.size();) {
    while (i < line.size() && line[i] == ' ') i++;
    size_t start = i;
    while (i < line.size() && line[i] != ' ') i++;
    if (i > start) f.push_back(line.substr(start, i - start));
  }
  return f;
}

// The device keeps the lines naming "mtd" and counts them with the burner's
// own census. The erase sizes are only for where the first step's tag erase
// reaches.
void census(const bytes &text, uint32_t *count, partition_map *map) {
  std::string kept;
  for (const std::string &line : split_lines(text)) {
    if (line.find("mtd") == std::string::npos) continue;
    kept += line + "\n";
    std::vector<std::string> f = split_fields(line);
    map->erasesizes.push_back(f.size() < 3 ? 0 : uint32_t(strtoul(f[2].c_str(), nullptr, 16)));
  }
  *count = 0;
  if (kept.empty()) return;
  FILE *f = fmemopen(kept.data(), kept.size(), "r");
  if (!f) return;
  read_census(f, count, &map->rootfs_tag);
  fclose(f);  // NOLINT(cert-err33-c): a stream read from: its close loses nothing
}
}  // namespace

void parse_partition_map(const bytes &text, partition_map *map) {
  uint32_t count;
  *map = partition_map{{}, {}, kDefaultRfTagOffs};
  census(text, &count, map);
  map->sizes.assign(count, 0);
  if (text.empty() || count == 0) return;
  bytes copy = text;
  FILE *f = fmemopen(copy.data(), copy.size(), "r");
  if (!f) return;
  read_partition_sizes(f, map->sizes.data(), count);
  fclose(f);  // NOLINT(cert-err33-c): a stream read from: its close loses nothing
}

// --- the layout table and the bundle directory --------------------------------

namespace {
bool ascii_alnum(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

std::string end_reason(const uint8_t *table, uint32_t at) {
  if (at >= kLayoutSize) return "end of the table";
  if (table[at] == 0) return "empty name";
  if (!ascii_alnum(table[at])) return "name starting with byte " + hex(table[at]);
  return "entry cut off by the end of the table";
}

void read_layout_run(const uint8_t *table, layout_run *run) {
  bytes copy(table, table + kLayoutSize);
  FILE *f = fmemopen(copy.data(), copy.size(), "r");
  if (!f) return;
  layout_entry e;
  long at = ftell(f);
  while (read_layout_entry(f, &e)) {
    run->entries.push_back({e.name, e.address, e.spare, uint32_t(at)});
    at = ftell(f);
  }
  fclose(f);  // NOLINT(cert-err33-c): a stream read from: its close loses nothing
  run->end = uint32_t(at);
  run->end_reason = end_reason(table, run->end);
}

void read_directory(const uint8_t *bundle, uint32_t length, assessment *a) {
  for (size_t i = 0; i < kBundlePieces; i++) {
    bundle_piece &p = a->pieces[i];
    p.offset = get_le32(bundle + kBundleDirectoryOffset + 8 * i);
    p.length = get_le32(bundle + kBundleDirectoryOffset + 8 * i + 4);
    p.inside = p.offset <= INT32_MAX && uint64_t(p.offset) + p.length <= length;
    if (!p.inside)
      add(a, PROBLEM_PIECE_OUTSIDE,
          std::string("bundle piece ") + kBundlePieceNames[i] + " (" + hex(p.length) +
              " bytes at " + hex(p.offset) + ") reaches past the bundle's " + hex(length) +
              " bytes");
  }
}

void read_bundle(const uint8_t *image, assessment *a) {
  const image_section &b = a->info.bundle;
  if (b.length < kBundleHeaderSize) {
    add(a, PROBLEM_BUNDLE_HEADER,
        "boot-loader bundle is " + hex(b.length) + " bytes, shorter than its " +
            std::to_string(kBundleHeaderSize) + "-byte header and directory");
    return;
  }
  a->have_directory = true;
  read_directory(image + b.offset, b.length, a);
}
}  // namespace

// --- the burn plan and its placement -----------------------------------------

namespace {
// The burner names a region's source by its item slot; these are the slots
// the image fills, as sections of the image or pieces of its bundle.
struct region_source {
  const burn_item *slot;
  image_section image_info::*section;  // or null for a bundle piece
  int piece;
};

const region_source kSources[] = {
    {&items.kernel, &image_info::kernel, -1},
    {&items.rootfs_r, &image_info::rootfs_r, -1},
    {&items.rescue, &image_info::rescue, -1},
    {&items.flash_info, nullptr, 0},
    {&items.hw_setting, nullptr, 1},
    {&items.u_boot, nullptr, 2},
    {&items.u_env, nullptr, 3},
    {&items.flash_layout, nullptr, 4},
    {&items.u_logo, nullptr, 5},
};

void describe_source(const assessment &a, const region_burn &burn, region_plan *r) {
  for (const region_source &s : kSources) {
    if (s.slot != burn.item) continue;
    if (s.section) {
      r->source = std::string(burn.name) + " section";
      r->length = (a.info.*s.section).length;
    } else {
      r->source = std::string("bundle piece ") + kBundlePieceNames[s.piece];
      r->length = a.have_directory ? a.pieces[s.piece].length : 0;
    }
  }
}

bool resolves(const partition_map *map, uint32_t address, uint32_t *start, int *partition) {
  if (!map) return true;
  *partition =
      find_partition(map->sizes.data(), uint32_t(map->sizes.size()), address, start, nullptr);
  return *partition >= 0;
}

// The burner takes the first entry of that name that resolves, going on past
// one whose address lies in no partition.
void look_up(const assessment &a, const partition_map *map, region_plan *r) {
  for (size_t i = 0; i < a.layout.entries.size(); i++) {
    const table_entry &e = a.layout.entries[i];
    if (e.name != r->region) continue;
    if (r->entry < 0) r->entry = int(i);
    uint32_t start = 0;
    int partition = -1;
    if (!resolves(map, e.address, &start, &partition)) continue;
    r->entry = int(i);
    r->partition = partition;
    r->offset = e.address - start;
    return;
  }
}

void build_plan(const partition_map *map, assessment *a) {
  const burn_sequence &seq = sequence_for(a->info.full);
  for (int step = 0; step < seq.step_count; step++) {
    for (int i = 0; i < seq.steps[step].region_count; i++) {
      const region_burn &burn = seq.steps[step].regions[i];
      region_plan r{burn.name, "", 0, step, -1, -1, 0};
      describe_source(*a, burn, &r);
      look_up(*a, map, &r);
      a->plan.push_back(r);
    }
  }
  a->have_plan = true;
}
}  // namespace

namespace {
bool ranges_meet(uint64_t a, uint64_t a_end, uint64_t b, uint64_t b_end) {
  return a < b_end && b < a_end;
}

uint32_t map_end(const partition_map &map) {
  uint64_t end = 0;
  for (uint32_t size : map.sizes) end += size;
  return uint32_t(end);
}

std::string page_span(const region_plan &r) {
  return hex(r.offset) + "-" + hex(r.offset + pages_of(r.length) - 1) + " of " +
         device_name(r.partition);
}

// Needs nothing but the image: every region must be in the table and non-empty.
bool check_listed(const region_plan &r, assessment *a) {
  if (r.entry < 0) {
    add(a, PROBLEM_NOT_IN_TABLE,
        r.region + ": no entry named \"" + r.region + "\" in the layout table");
    return false;
  }
  if (r.length == 0) add(a, PROBLEM_EMPTY, r.region + ": length 0 (" + r.source + " is empty)");
  return true;
}

bool check_resolved(const region_plan &r, const partition_map &map, assessment *a) {
  if (r.partition >= 0) return true;
  add(a, PROBLEM_NO_PARTITION,
      r.region + ": address " + hex(a->layout.entries[size_t(r.entry)].address) +
          " lies in no partition (the " + std::to_string(map.sizes.size()) + " partitions end at " +
          hex(map_end(map)) + ")");
  return false;
}

void check_fit(const region_plan &r, const partition_map &map, assessment *a) {
  uint32_t size = map.sizes[size_t(r.partition)];
  if (uint64_t(r.offset) + r.length > size)
    add(a, PROBLEM_TOO_LARGE,
        r.region + ": " + hex(r.length) + " bytes at offset " + hex(r.offset) + " of " +
            device_name(r.partition) + " run past its end (size " + hex(size) + ")");
  if (r.offset % kPageSize != 0)
    add(a, PROBLEM_MISALIGNED,
        r.region + ": offset " + hex(r.offset) + " in " + device_name(r.partition) +
            " is not a multiple of the " + std::to_string(kPageSize) + "-byte page");
}

// Steps first..last (inclusive) that erase the partition whole.
int erasing_step(const burn_sequence &seq, int partition, int first, int last) {
  for (int s = first; s <= last && s < seq.step_count; s++)
    if (seq.steps[s].erased_partition == partition) return s;
  return -1;
}

void check_erased_later(const region_plan &r, assessment *a) {
  const burn_sequence &seq = sequence_for(a->info.full);
  int later = erasing_step(seq, r.partition, r.step + 1, seq.step_count - 1);
  if (later >= 0)
    add(a, PROBLEM_ERASED_LATER,
        r.region + ": written to " + device_name(r.partition) + " in step " +
            std::to_string(r.step + 1) + ", which step " + std::to_string(later + 1) +
            " erases afterwards");
}

// Pages that no step up to the region's own erases are programmed only if
// they already read erased on the device, which the burner checks there.
void note_unerased(const region_plan &r, const std::string &what, assessment *a) {
  const burn_sequence &seq = sequence_for(a->info.full);
  if (erasing_step(seq, r.partition, 0, r.step) >= 0) return;
  a->device_checks.push_back(r.region + ": no step up to its own erases " +
                             device_name(r.partition) + ", so " + what +
                             " must already read erased there");
}

// The writer stamps a size-tag page after every region in these two devices.
bool tag_page(const region_plan &r, const partition_map &map, uint32_t *at) {
  std::string device = device_name(r.partition);
  if (device == kLayoutPaths.tags.rootfs) return *at = map.rootfs_tag, true;
  if (device == kLayoutPaths.tags.etc) return *at = kEtcTagOffset, true;
  return false;
}

// The first step erases the one block of the rootfs device holding the
// usual tag place; a tag inside that block is always written on erased flash.
bool tag_erased_first(const region_plan &r, const partition_map &map, uint32_t tag) {
  if (r.partition != kTagErasePartition) return false;
  uint32_t block = size_t(r.partition) < map.erasesizes.size() ? map.erasesizes[r.partition] : 0;
  if (block == 0) block = kAssumedEraseBlock;
  uint32_t start = kTagEraseOffset / block * block;
  return tag >= start && uint64_t(tag) + kPageSize <= uint64_t(start) + block;
}

void check_tag(const region_plan &r, const partition_map &map, assessment *a) {
  uint32_t tag;
  if (!tag_page(r, map, &tag)) return;
  std::string where = " (" + hex(tag) + "-" + hex(uint64_t(tag) + kPageSize - 1) + ")";
  if (ranges_meet(r.offset, r.offset + pages_of(r.length), tag, uint64_t(tag) + kPageSize))
    add(a, PROBLEM_TAG_OVERLAP,
        r.region + ": pages " + page_span(r) + " overlap the size-tag page" + where);
  if (uint64_t(tag) + kPageSize > map.sizes[size_t(r.partition)])
    add(a, PROBLEM_TAG_OUTSIDE,
        r.region + ": the size-tag page" + where + " lies past the end of " +
            device_name(r.partition));
  if (!tag_erased_first(r, map, tag)) note_unerased(r, "its size-tag page" + where, a);
}

void check_overlaps(assessment *a) {
  for (size_t i = 0; i < a->plan.size(); i++) {
    for (size_t j = i + 1; j < a->plan.size(); j++) {
      const region_plan &x = a->plan[i], &y = a->plan[j];
      if (x.partition < 0 || x.partition != y.partition || !x.length || !y.length) continue;
      if (ranges_meet(x.offset, x.offset + pages_of(x.length), y.offset,
                      y.offset + pages_of(y.length)))
        add(a, PROBLEM_OVERLAP,
            y.region + ": pages " + page_span(y) + " overlap " + x.region + "'s " + page_span(x));
    }
  }
}

// A page programmed twice without an erase reads as neither write, and the
// boot loader trusts the tag: each tag page is written once per erase.
void check_tags_once(const partition_map &map, assessment *a) {
  const burn_sequence &seq = sequence_for(a->info.full);
  for (size_t j = 0; j < a->plan.size(); j++) {
    const region_plan &y = a->plan[j];
    uint32_t tag, earlier;
    if (y.partition < 0 || !tag_page(y, map, &tag)) continue;
    for (size_t i = 0; i < j; i++) {
      const region_plan &x = a->plan[i];
      if (x.partition != y.partition || !tag_page(x, map, &earlier)) continue;
      if (erasing_step(seq, y.partition, x.step + 1, y.step) >= 0) continue;
      add(a, PROBLEM_TAG_TWICE,
          y.region + ": would write the size-tag page at " + hex(tag) + " of " +
              device_name(y.partition) + " that " + x.region + " wrote, with no erase between");
      break;
    }
  }
}

void check_plan(const partition_map *map, assessment *a) {
  for (const region_plan &r : a->plan) {
    if (!check_listed(r, a) || !map || !check_resolved(r, *map, a)) continue;
    check_fit(r, *map, a);
    check_erased_later(r, a);
    check_tag(r, *map, a);
    note_unerased(r, "its pages", a);
  }
  if (map) check_overlaps(a);
  if (map) check_tags_once(*map, a);
}
}  // namespace

// --- the whole assessment -----------------------------------------------------

namespace {
void add_length_problem(assessment *a) {
  add(a, PROBLEM_LENGTH,
      "file is " + std::to_string(a->info.file_size) + " bytes, not payload length " +
          hex(a->info.payload_length) + " + " + std::to_string(kContainerOverhead));
}

// Past a bad CRC the burner stops; the walk has gone on anyway (it does not
// depend on the CRC), so every other fault shows too.
void judge_container(const uint8_t *image, size_t size, assessment *a) {
  char why[160];
  a->verdict = inspect_image(image, size, &a->info, why, sizeof why);
  if (a->verdict == IMAGE_BAD_LENGTH) add_length_problem(a);
  if (a->verdict == IMAGE_BAD_CRC) {
    add(a, PROBLEM_CRC,
        "stored CRC " + hex(a->info.stored_crc) + " differs from the payload's " +
            hex(a->info.computed_crc));
    a->read_past_crc = true;
  }
  if (a->verdict == IMAGE_BAD_CHAIN || a->verdict == IMAGE_BAD_CRC) a->chain_why = why;
  if (!a->chain_why.empty())
    add(a, PROBLEM_CHAIN, a->chain_why.substr(0, a->chain_why.find_last_not_of('\n') + 1));
}

bool section_walked(const assessment &a, const image_section &s) {
  return uint64_t(s.offset) + s.length <= kLengthFieldSize + uint64_t(a.info.payload_length);
}
}  // namespace

void assess_image(const bytes &image, const partition_map *map, assessment *a) {
  assess_image(image.data(), image.size(), map, a);
}

void assess_image(const uint8_t *image, size_t size, const partition_map *map, assessment *a) {
  *a = assessment{};
  judge_container(image, size, a);
  if (a->verdict == IMAGE_BAD_LENGTH) return;
  a->have_layout = section_walked(*a, a->info.layout);
  if (a->have_layout) read_layout_run(image + kLayoutOffset, &a->layout);
  // A bundle whose length word was never read starts at the word itself.
  const image_section &b = a->info.bundle;
  if (a->info.full && b.offset == kBundleLengthOffset + 4 && section_walked(*a, b))
    read_bundle(image, a);
  if (!a->chain_why.empty()) return;
  if (map) a->map = *map;
  a->placed = map != nullptr;
  build_plan(map, a);
  check_plan(map, a);
}

void assess_length_failure(uint64_t file_size, uint32_t payload_length, assessment *a) {
  *a = assessment{};
  a->verdict = IMAGE_BAD_LENGTH;
  a->info.file_size = file_size;
  a->info.payload_length = payload_length;
  add_length_problem(a);
}
