// SPDX-License-Identifier: Apache-2.0
// Test scaffolding: a private directory per test, small file helpers and
// stdout capture.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A fresh directory under $TEST_TMPDIR (the build tree when run by CTest),
// removed with its contents at the end of the test.
struct temp_dir {
  std::string path;
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  std::string file(const std::string &name) const { return path + "/" + name; }
};

void write_file(const std::string &path, const std::vector<uint8_t> &data);
void write_text(const std::string &path, const std::string &text);
std::vector<uint8_t> read_file(const std::string &path);
std::string read_text(const std::string &path);
bool file_exists(const std::string &path);

// Everything `fn` prints on stdout, byte for byte.
std::string capture_stdout(const std::function<void()> &fn);
