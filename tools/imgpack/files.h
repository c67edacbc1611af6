// SPDX-License-Identifier: Apache-2.0
// Whole-file input and whole transfers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "image/pack.h"

// -1 after setting `err` to "WHAT PATH: " and the system's reason (errno).
int fail(std::string *err, const std::string &what, const std::string &path);

// The whole of `n` bytes, retried over short transfers and interruptions;
// false on an error or an early end.
bool read_all(int fd, uint8_t *p, size_t n);
bool write_all(int fd, const uint8_t *p, size_t n);

// Reads all of `path`, refusing files over `max_size` bytes; 0, or -1 with
// `err` naming the file and the reason.
int read_whole_file(const std::string &path, uint64_t max_size, bytes *out, std::string *err);
