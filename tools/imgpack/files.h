// SPDX-License-Identifier: Apache-2.0
// Whole-file input and all-or-nothing output.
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

// Writes `size` bytes into a file made at `path`, which must not exist yet;
// 0, or -1 with `err` naming the file and the reason.
int write_new_file(const std::string &path, const uint8_t *data, size_t size, std::string *err);

// 0 when nothing stands at `path`, or a regular file or a link (which a
// rename replaces, never its target); -1 with `err` set for anything else: a
// rename would replace a device node or a FIFO, even /dev/null.
int check_replaceable(const std::string &path, std::string *err);

// Writes `data` to a temporary file beside `path`, flushes it to disk and
// renames it over `path`: a reader sees the old file or the whole new one,
// never a part; refused as check_replaceable() says. 0, or -1 with `err` set
// and nothing left behind.
int replace_file(const std::string &path, const bytes &data, std::string *err);
