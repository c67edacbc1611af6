// SPDX-License-Identifier: Apache-2.0
// Shared by the fuzz targets: a private work directory, quiet standard
// streams, and whole-file reads and writes for checking what the burner left behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Once per process: creates the work directory under $TMPDIR (or /tmp) with a
// unique name, removes it at exit, and sends stdout to /dev/null unless
// IMGWRITE_FUZZ_VERBOSE is set. Returns the directory path.
const std::string &fuzz_work_dir();

// fuzz_work_dir() + "/" + name; the string lives until the process ends.
const char *fuzz_path(const char *name);

// Aborts (a crash for the fuzzer) when a file cannot be written as asked, so a
// broken harness never passes for a clean run.
void fuzz_write_file(const char *path, const uint8_t *data, size_t size);

// false when the file does not exist; aborts on any other failure.
bool fuzz_read_file(const char *path, std::vector<uint8_t> *out);

bool fuzz_file_exists(const char *path);

// Prints the message to stderr and aborts.
[[noreturn]] void fuzz_fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#define FUZZ_CHECK(cond, ...)          \
  do {                                 \
    if (!(cond)) fuzz_fail(__VA_ARGS__); \
  } while (0)
