// SPDX-License-Identifier: Apache-2.0
// Building images: the inverse of the intake, for the packer and the tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "image/format.h"

using bytes = std::vector<uint8_t>;

// GCC 12's analyzer takes operator new for one that may return null, and
// finds a null element in the copy of a vector of these.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wanalyzer-null-dereference"
#pragma GCC diagnostic ignored "-Wanalyzer-possible-null-dereference"
#endif
struct layout_region {
  std::string name;
  uint32_t address;
  uint32_t spare;  // the unused second word
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Refuses (-1, with `err` set) what the burner could not read back: a name
// that is empty, over 255 characters, not starting with a letter or digit, or
// repeated, and a table over 1024 bytes. The result is padded with zeros.
int pack_layout_table(const std::vector<layout_region> &regions, bytes *table, std::string *err);

// The six pieces in directory order (flash_info, hw_setting, u_boot, u_env,
// flash_layout, u_logo), laid one after the other behind the 72-byte header.
bytes pack_bundle(const std::array<bytes, imgfmt::kBundlePieces> &pieces);

struct image_parts {
  bytes layout_table;  // exactly 1024 bytes for a valid image
  bool full;
  uint32_t bundle_word;  // regular images only: the word at 1028
  bytes bundle;          // full images only
  bytes nvram;
  bytes kernel;
  bytes rootfs_r;
  bytes rescue;        // full images only
  std::string name;    // at most 16 characters; NUL-padded
  bytes payload_tail;  // unread bytes after the last section
};

// A valid image of these parts: length field, trailer and CRC included.
bytes pack_image(const image_parts &parts);

// Recomputes the stored CRC over the payload that the length field names, so a
// test can mutate an image and keep it past the CRC check.
void seal_image(bytes &image);
