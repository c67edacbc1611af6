// SPDX-License-Identifier: Apache-2.0
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

// Gives a test its own directory, whole-file reads and writes, and stdout capture. Setup and write
// errors are recorded as test failures without stopping the test.
temp_dir::temp_dir() {
  const char *base = getenv("TEST_TMPDIR");
  std::string root = base && *base ? base : std::filesystem::temp_directory_path().string();
  std::filesystem::create_directories(root);
  std::string pattern = root + "/imgwrite-XXXXXX";
  // mkdtemp fills in the X's in place, so the string then holds the real name.
  if (!mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed under " << root;
  path = pattern;
}

temp_dir::~temp_dir() {
  // With an error code, remove_all reports a failed removal without throwing from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void write_file(const std::string &path, const std::vector<uint8_t> &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

void write_text(const std::string &path, const std::string &text) {
  write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as empty; file_exists tells the two apart.
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

std::string read_text(const std::string &path) {
  std::vector<uint8_t> b = read_file(path);
  return std::string(b.begin(), b.end());
}

bool file_exists(const std::string &path) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

std::string capture_stdout(const std::function<void()> &fn) {
  // Text buffered earlier must go out before the capture starts, and text from `fn` before it
  // ends.
  fflush(stdout);
  testing::internal::CaptureStdout();
  fn();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}
