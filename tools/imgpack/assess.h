// SPDX-License-Identifier: Apache-2.0
// What the burner would make of an image: its own intake verdicts, its layout
// table and bundle directory as the burner reads them and, given a partition
// list, where each region it writes would land and why it would refuse them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "image/format.h"
#include "image/pack.h"

enum problem_kind {
  PROBLEM_LENGTH,         // file size is not payload length + 116
  PROBLEM_CRC,            // stored CRC differs from the payload's
  PROBLEM_CHAIN,          // a section runs past the payload
  PROBLEM_BUNDLE_HEADER,  // bundle shorter than its header and directory
  PROBLEM_PIECE_OUTSIDE,  // a bundle piece reaches past the bundle
  PROBLEM_NOT_IN_TABLE,   // a region the burner writes has no layout entry
  PROBLEM_EMPTY,          // a region of length 0
  PROBLEM_NO_PARTITION,   // its address lies in no partition
  PROBLEM_TOO_LARGE,      // it runs past the end of its partition
  PROBLEM_MISALIGNED,     // its offset is not a multiple of the page size
  PROBLEM_OVERLAP,        // its pages overlap another region's
  PROBLEM_TAG_OVERLAP,    // its pages overlap its partition's size-tag page
  PROBLEM_TAG_OUTSIDE,    // the size-tag page lies past its partition's end
  PROBLEM_ERASED_LATER,   // a later step erases the partition it was written to
  PROBLEM_TAG_TWICE,      // its size-tag page was written before, with no erase between
};

// GCC 12's analyzer takes operator new for one that may return null, and
// finds a null element in the copy of a vector of these.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wanalyzer-null-dereference"
#pragma GCC diagnostic ignored "-Wanalyzer-possible-null-dereference"
#endif
struct problem {
  problem_kind kind;
  std::string text;
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

struct burn_sequence;
// The burner's own sequence for the kind of image.
const burn_sequence &sequence_for(bool full);

extern const char *const kBundlePieceNames[imgfmt::kBundlePieces];

// The burner's view of a /proc/mtd-style list.
struct partition_map {
  std::vector<uint32_t> sizes;       // partition i is /dev/mtd<i>
  std::vector<uint32_t> erasesizes;  // 0 where the list gives none
  uint32_t rootfs_tag;               // the size-tag page's offset in the rootfs device
};
void parse_partition_map(const bytes &text, partition_map *map);

// GCC 12's analyzer takes operator new for one that may return null, and
// finds a null element in the copy of a vector of these.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wanalyzer-null-dereference"
#pragma GCC diagnostic ignored "-Wanalyzer-possible-null-dereference"
#endif
struct table_entry {
  std::string name;
  uint32_t address;
  uint32_t spare;
  uint32_t at;  // offset in the table
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

struct layout_run {
  std::vector<table_entry> entries;
  uint32_t end;  // table offset where the burner stops reading
  std::string end_reason;
};

struct bundle_piece {
  uint32_t offset;  // from the bundle's start
  uint32_t length;
  bool inside;
};

struct region_plan {
  std::string region;
  std::string source;  // the section or bundle piece it is written from
  uint32_t length;
  int step;         // index into the burner's sequence
  int entry;        // index into the layout run; -1 when missing
  int partition;    // -1 when unresolved or not checked
  uint32_t offset;  // in its partition
};

struct assessment {
  image_verdict verdict;
  image_info info;  // past a bad CRC: the walk of the rest anyway
  bool read_past_crc;
  std::string chain_why;
  bool have_layout;
  layout_run layout;
  bool have_directory;
  std::array<bundle_piece, imgfmt::kBundlePieces> pieces;
  bool have_plan;
  std::vector<region_plan> plan;
  bool placed;  // checked against a partition map
  partition_map map;
  std::vector<problem> problems;  // empty: the burner would accept the image
  // What the burner checks on the device itself (pages that no step erases
  // must already read erased): not decided by the image and the list.
  std::vector<std::string> device_checks;
};

// `map` may be null: then only what needs no partition list is checked.
void assess_image(const bytes &image, const partition_map *map, assessment *a);
void assess_image(const uint8_t *image, size_t size, const partition_map *map, assessment *a);
// The verdict on a file that fails the length rule, from its size and first
// word alone: nothing else of it is read.
void assess_length_failure(uint64_t file_size, uint32_t payload_length, assessment *a);

std::string device_name(int partition);
