// The firmware image container, its layout table and its boot-loader bundle:
// the one definition shared by the burner, the packer and the tests.
#pragma once

#include <cstddef>
#include <cstdint>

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

// Rootfs size tag: one page of 0xFF with the region length in its last four bytes.
constexpr uint32_t kPageSize = 2048;
constexpr uint32_t kSizeTagLengthOffset = kPageSize - 4;
}  // namespace imgfmt

struct image_section {
  uint32_t offset;  // from the start of the image file
  uint32_t length;
  uint16_t crc_before;  // the payload CRC register before and after the
  uint16_t crc_after;   // section's bytes (valid when the chain is whole)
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

// Checks an image held in memory in the burner's order (length rule, CRC, name,
// section chain). On IMAGE_BAD_CHAIN `why` says which field broke it, as one
// line with its newline.
image_verdict inspect_image(const uint8_t *data, size_t size, image_info *info, char *why,
                            size_t why_size);
