// SPDX-License-Identifier: Apache-2.0
// Image intake: validates the image named on the command line, fills the
// image-backed item slots and saves the layout table and the bundle.
#pragma once

#include <cstddef>
#include <cstdint>

struct intake_paths {
  const char *flash_layout;  // the saved layout table
  const char *bundle;        // the saved boot-loader bundle
};

inline constexpr intake_paths kIntakePaths = {"/tmp/flash_layout", "/tmp/UBOOT.bin"};

// 0 when the image is valid and its files are saved, -1 otherwise; prints the
// intake's status lines. A payload longer than `flash_bytes` (the flash the
// partition list shows; UINT64_MAX when there is none) is refused unread.
// The image, a regular file, stays open in `validated` with its directory;
// on success with private copies of the layout table and bundle and a keyed
// checksum of every run of the sections to burn, under a key drawn for this
// run.
int parse_image(const char *image_path, uint64_t flash_bytes);
int parse_image_to(const char *image_path, const intake_paths &paths, uint64_t flash_bytes);

// Removes the image's name when it still leads to the file opened; 0, or -1
// after a line on stderr.
int remove_image();

// Writes `length` bytes to a new file at `path` (never through a link, never
// into a file that was there before); 0 or -1. An empty block is a failure:
// there is nothing worth saving.
int write_whole_file(const void *data, size_t length, const char *path);
