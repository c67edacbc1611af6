// SPDX-License-Identifier: Apache-2.0
// The firmware image container, its layout table and its boot-loader bundle:
// the one definition shared by the burner, the packer and the tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/items.h"

namespace imgfmt {
// Container: [L][payload: L bytes][trailer: 112 bytes], L + 116 bytes in all.
constexpr uint32_t kLengthFieldSize = 4;
constexpr uint32_t kTrailerSize = 112;
constexpr uint32_t kContainerOverhead = kLengthFieldSize + kTrailerSize;
constexpr uint32_t kNameSize = 16;          // at trailer + 0
constexpr uint32_t kCrcTrailerOffset = 96;  // at trailer + 96, i.e. 16 bytes before the end
constexpr const char *kFullImageName = "firmware_f";

// Payload chain, as file offsets.
constexpr uint32_t kLayoutOffset = 4;
constexpr uint32_t kLayoutSize = 1024;
constexpr uint32_t kBundleLengthOffset = kLayoutOffset + kLayoutSize;  // 1028

// Layout table entry: NUL-ended name (at most 255 characters), address, unused word.
constexpr uint32_t kRegionNameMax = 255;

// Boot-loader bundle: 24 unread bytes, then six (offset, length) pairs.
constexpr uint32_t kBundleDirectoryOffset = 24;
constexpr uint32_t kBundlePieces = 6;
constexpr uint32_t kBundleHeaderSize = kBundleDirectoryOffset + kBundlePieces * 8;  // 72
// The bundle is held in memory whole, so its length word alone must not
// decide how much is allocated. It carries the boot area's pieces (512 KiB
// on the standard device); 16 MiB is 32 times that and still small next to
// a device's memory.
constexpr uint32_t kMaxBundleSize = 16 << 20;

// Rootfs size tag: one page of 0xFF with the region length in its last four bytes.
constexpr uint32_t kPageSize = 2048;
constexpr uint32_t kSizeTagLengthOffset = kPageSize - 4;
}  // namespace imgfmt

struct image_section {
  uint32_t offset;  // from the start of the image file
  uint32_t length;
};

// What a walk over an image found; filled as far as the walk got.
struct image_info {
  uint64_t file_size;
  uint32_t payload_length;
  char name[imgfmt::kNameSize + 1];
  int full;
  uint16_t stored_crc;
  uint16_t computed_crc;
  uint32_t bundle_word;  // the word at 1028, read in both kinds of image
  image_section layout;
  image_section bundle;  // full images only
  image_section nvram;
  image_section kernel;
  image_section rootfs_r;
  image_section rescue;  // full images only
};

enum image_verdict { IMAGE_OK, IMAGE_BAD_LENGTH, IMAGE_BAD_CRC, IMAGE_BAD_CHAIN };

// The length rule alone: the file is exactly L + 116 bytes (no 32-bit overflow).
bool image_length_ok(uint64_t file_size, uint32_t payload_length);

// Where an image's bytes come from: an open file, read once front to back
// into private memory so that nothing judged can change after it is judged,
// or a buffer already in memory.
struct image_source {
  int fd;               // -1: `data` holds the image
  const uint8_t *data;  // `size` bytes
  uint64_t size;        // the file size as measured
};

// What the burner keeps from the one pass beside the verdict: private copies
// of the layout table and the bundle, taken before the CRC covers them, and a
// keyed checksum of every run of the sections it burns.
struct intake_copies {
  const mac_key *key;
  uint8_t layout[imgfmt::kLayoutSize];
  uint8_t *bundle;  // full images: malloc'd, `info.bundle.length` bytes
  run_macs kernel, rootfs_r, rescue;
  bool out_of_memory;
};

// The container check in the burner's order (length rule, CRC, name, section
// chain), with `payload_length` the first word as already read. Every byte is
// read once. On IMAGE_BAD_CHAIN `why` says which field broke it, as one line
// with its newline; a file that ends early gives IMAGE_BAD_LENGTH. `copies`
// may be null.
image_verdict walk_image(const image_source &src, uint32_t payload_length, image_info *info,
                         intake_copies *copies, char *why, size_t why_size);

// The same for an image held in memory, reading its first word itself.
image_verdict inspect_image(const uint8_t *data, size_t size, image_info *info, char *why,
                            size_t why_size);
