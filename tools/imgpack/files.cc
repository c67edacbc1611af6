// SPDX-License-Identifier: Apache-2.0
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int fail(std::string *err, const std::string &what, const std::string &path) {
  *err = what + " " + path + ": " + strerror(errno);
  return -1;
}

bool read_all(int fd, uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t got = read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= size_t(got);
  }
  return true;
}

bool write_all(int fd, const uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t put = write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= size_t(put);
  }
  return true;
}

namespace {
// The file may grow or shrink while it is read; one byte past the measured
// size tells a grown file from one that matched.
int read_open(int fd, const std::string &path, uint64_t max_size, bytes *out, std::string *err) {
  struct stat st;
  if (fstat(fd, &st) != 0) return fail(err, "cannot read", path);
  if (!S_ISREG(st.st_mode)) return *err = "not a regular file: " + path, -1;
  if (uint64_t(st.st_size) > max_size)
    return *err = path + " is too large (" + std::to_string(st.st_size) + " bytes)", -1;
  out->assign(size_t(st.st_size), 0);
  uint8_t extra;
  if (!read_all(fd, out->data(), out->size())) return fail(err, "cannot read", path);
  if (read(fd, &extra, 1) != 0) return *err = path + " changed while it was read", -1;
  return 0;
}
}  // namespace

int read_whole_file(const std::string &path, uint64_t max_size, bytes *out, std::string *err) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(err, "cannot open", path);
  int result = read_open(fd, path, max_size, out, err);
  close(fd);
  return result;
}
