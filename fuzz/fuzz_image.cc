// SPDX-License-Identifier: Apache-2.0
// Image intake: the in-memory check (inspect_image) and the file path the
// burner takes (parse_image_to), held against each other and against the
// container format.
#include <unistd.h>

#include <cstring>
#include <vector>

#include "common/bytes.h"
#include "common/items.h"
#include "fuzz_support.h"
#include "image/container.h"
#include "image/format.h"
#include "image/pack.h"

using namespace imgfmt;

namespace {
const char *image_path;
intake_paths out_paths;

// Here s.offset is where the section's data starts, and its length word lies in the 4 bytes
// before. The end is summed in 64 bits, so a huge length cannot wrap back below payload_end.
void check_section(const uint8_t *data, uint64_t payload_end, const image_section &s,
                   uint64_t expected_offset, const char *what) {
  FUZZ_CHECK(s.offset == expected_offset, "%s at 0x%x, expected 0x%llx", what, s.offset,
             (unsigned long long)expected_offset);
  FUZZ_CHECK(uint64_t(s.offset) + s.length <= payload_end, "%s (0x%x at 0x%x) past payload end",
             what, s.length, s.offset);
  FUZZ_CHECK(get_le32(data + s.offset - 4) == s.length, "%s length is not the word before it",
             what);
}

// An accepted image is a chain of length-prefixed sections, each starting
// right behind the one before, all inside the payload.
void check_accepted(const uint8_t *data, size_t size, const image_info &info) {
  // The payload is counted from behind the length field, so its end in the file is the field's
  // size plus payload_length; the trailer must then fill the file exactly.
  uint64_t payload_end = uint64_t(kLengthFieldSize) + info.payload_length;
  FUZZ_CHECK(payload_end + kTrailerSize == size, "accepted image breaks the length rule");
  FUZZ_CHECK(info.layout.offset == kLayoutOffset && info.layout.length == kLayoutSize,
             "layout table not at 4..1028");
  FUZZ_CHECK(info.bundle_word == get_le32(data + kBundleLengthOffset), "bundle word misread");
  // The layout table ends at 1028, where the bundle word sits, so a full image's bundle data is
  // expected at 1032.
  uint64_t at = kBundleLengthOffset + 4;
  if (info.full) {
    check_section(data, payload_end, info.bundle, at, "bundle");
    // Skips the bundle and the next length word: a 256-byte bundle at 1032 puts the nvram data at
    // 1032 + 256 + 4 = 1292. In a regular image nvram's own length word is at 1032 and its data at
    // 1036.
    at = uint64_t(info.bundle.offset) + info.bundle.length + 4;
  } else {
    at += 4;  // the word at 1028 is no section of a regular image
  }
  check_section(data, payload_end, info.nvram, at, "nvram");
  at = uint64_t(info.nvram.offset) + info.nvram.length + 4;
  check_section(data, payload_end, info.kernel, at, "kernel");
  at = uint64_t(info.kernel.offset) + info.kernel.length + 4;
  check_section(data, payload_end, info.rootfs_r, at, "rootfs-r");
  if (info.full) {
    at = uint64_t(info.rootfs_r.offset) + info.rootfs_r.length + 4;
    check_section(data, payload_end, info.rescue, at, "rescue");
  }
}

// Requires the whole file to equal the section, so extra trailing bytes fail as surely as missing
// ones.
void check_saved(const char *path, const uint8_t *data, const image_section &s) {
  std::vector<uint8_t> got;
  FUZZ_CHECK(fuzz_read_file(path, &got), "%s not saved", path);
  FUZZ_CHECK(got.size() == s.length && memcmp(got.data(), data + s.offset, s.length) == 0,
             "%s does not hold the image bytes 0x%x..0x%x", path, s.offset, s.offset + s.length);
}

// The slot keeps a signed offset, so the section's unsigned one is cast to the same type before
// comparing.
void check_slot(const burn_item &slot, const image_section &s, const char *what) {
  FUZZ_CHECK(slot.offset == int32_t(s.offset) && slot.length == s.length,
             "%s slot (0x%x at 0x%x) differs from the section", what, slot.length,
             uint32_t(slot.offset));
}

// Judges the image in memory first and tests that verdict against rules recomputed from the raw
// bytes, then sends the same bytes through the file intake and holds its result, files and slots
// against the verdict. It clears earlier output itself, so it can run twice for one input.
void check_image(const uint8_t *data, size_t size) {
  image_info info;
  char why[160];
  image_verdict v = inspect_image(data, size, &info, why, sizeof why);

  // The size test comes first, so that an input under four bytes is never read as a length word.
  bool length_ok = size >= kLengthFieldSize && image_length_ok(size, get_le32(data));
  FUZZ_CHECK((v == IMAGE_BAD_LENGTH) == !length_ok, "length verdict %d for %zu bytes", int(v),
             size);
  if (length_ok) {
    // The stored CRC is the little-endian 16-bit word that opens the last 16 bytes. It is looked
    // at only once the length rule holds, which also makes size - 16 a valid position.
    bool crc_ok = info.stored_crc == get_le16(data + size - 16) &&
                  info.stored_crc == info.computed_crc;
    FUZZ_CHECK((v == IMAGE_BAD_CRC) == !crc_ok, "CRC verdict %d disagrees with the trailer",
               int(v));
  }
  // Both verdicts lie past the length and CRC checks, so the name and the full flag must be filled
  // in even when the chain is broken.
  if (v == IMAGE_OK || v == IMAGE_BAD_CHAIN) {
    const uint8_t *trailer = data + kLengthFieldSize + info.payload_length;
    FUZZ_CHECK(memcmp(info.name, trailer, kNameSize) == 0 && info.name[kNameSize] == '\0',
               "name not taken from the trailer");
    FUZZ_CHECK(info.full == (strcmp(info.name, kFullImageName) == 0), "full flag disagrees");
  }
  if (v == IMAGE_OK) {
    FUZZ_CHECK(why[0] == '\0', "accepted image with a reason: %s", why);
    check_accepted(data, size, info);
  }
  if (v == IMAGE_BAD_CHAIN) {
    size_t n = strlen(why);
    FUZZ_CHECK(n > 0 && why[n - 1] == '\n', "broken chain without a one-line reason");
  }

  // Files left by an earlier image would otherwise pass for output of this intake.
  unlink(out_paths.flash_layout);
  unlink(out_paths.bundle);
  reset_burn_state();
  fuzz_write_file(image_path, data, size);
  int result = parse_image_to(image_path, out_paths, UINT64_MAX);

  // An empty bundle cannot be saved, so a full image without one fails late.
  bool expect_ok = v == IMAGE_OK && !(info.full && info.bundle.length == 0);
  FUZZ_CHECK((result == 0) == expect_ok, "intake returned %d for verdict %d", result, int(v));
  if (v != IMAGE_OK) {
    FUZZ_CHECK(!fuzz_file_exists(out_paths.flash_layout) && !fuzz_file_exists(out_paths.bundle),
               "a refused image left files behind");
    return;
  }
  FUZZ_CHECK(full_image == info.full, "full_image is %d", full_image);
  // The layout must be on disk even for a full image with an empty bundle, whose intake fails only
  // after this file is saved.
  check_saved(out_paths.flash_layout, data, info.layout);
  if (info.full && info.bundle.length > 0) check_saved(out_paths.bundle, data, info.bundle);
  if (!info.full || info.bundle.length == 0)
    FUZZ_CHECK(!fuzz_file_exists(out_paths.bundle), "bundle file saved without a bundle");
  // Slots are compared only after a successful intake; the late failure on an empty bundle ends
  // here.
  if (result != 0) return;
  check_slot(items.nvram, info.nvram, "nvram");
  check_slot(items.kernel, info.kernel, "kernel");
  check_slot(items.rootfs_r, info.rootfs_r, "rootfs-r");
  if (info.full) check_slot(items.rescue, info.rescue, "rescue");
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  image_path = fuzz_path("image.bin");
  out_paths = {fuzz_path("flash_layout"), fuzz_path("UBOOT.bin")};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  check_image(data, size);
  // A mutated image almost never keeps its CRC; a resealed copy carries the
  // fuzzer's changes past the CRC check into the chain walk and the saves.
  if (size >= kContainerOverhead && image_length_ok(size, get_le32(data))) {
    // Sealing writes into the image, and the fuzzer's input is const, so it works on a copy.
    bytes sealed(data, data + size);
    seal_image(sealed);
    // If the two CRC bytes did not change, the input already carried the right CRC and the first
    // call has covered it.
    if (memcmp(sealed.data() + size - 16, data + size - 16, 2) != 0)
      check_image(sealed.data(), sealed.size());
  }
  return 0;
}
