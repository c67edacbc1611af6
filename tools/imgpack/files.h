// Whole-file input and all-or-nothing output.
#pragma once

#include <cstdint>
#include <string>

#include "image/pack.h"

// Reads all of `path`, refusing files over `max_size` bytes; 0, or -1 with
// `err` naming the file and the reason.
int read_whole_file(const std::string &path, uint64_t max_size, bytes *out, std::string *err);

// Writes `data` to a temporary file beside `path`, flushes it to disk and
// renames it over `path`: a reader sees the old file or the whole new one,
// never a part. 0, or -1 with `err` set and nothing left behind.
int replace_file(const std::string &path, const bytes &data, std::string *err);
