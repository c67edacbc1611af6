// SPDX-License-Identifier: Apache-2.0
// An image file read whole into memory, with the length rule applied first:
// a file whose size disagrees with its first word is never read, so that
// even a file far larger than memory gets its verdict.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct image_file {
  uint8_t *data;  // null when the length rule failed: nothing was read
  size_t size;
  uint64_t file_size;
  uint32_t first_word;  // 0 for a file shorter than 4 bytes
  bool length_ok;
};

// 0 when the file was measured (and, if it passes the length rule, read
// whole); -1 with `err` set when it cannot be opened as an input (files.h;
// input_refused() tells a refusal), changes while it is read or does not fit
// this process's memory.
int load_image(const std::string &path, image_file *img, std::string *err);
void release_image(image_file *img);
