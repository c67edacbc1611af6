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

// mkstemp creates the file for its owner only; the image gets the mode any
// new file would get.
void give_default_mode(int fd) {
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
}

// A close that fails can mean the data never reached the disk.
int fill_and_close(int fd, const bytes &data, const std::string &temp, std::string *err) {
  if (!write_all(fd, data.data(), data.size()) || fsync(fd) != 0) {
    fail(err, "cannot write", temp);
    close(fd);
    return -1;
  }
  return close(fd) == 0 ? 0 : fail(err, "cannot write", temp);
}
}  // namespace

int read_whole_file(const std::string &path, uint64_t max_size, bytes *out, std::string *err) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(err, "cannot open", path);
  int result = read_open(fd, path, max_size, out, err);
  close(fd);
  return result;
}

int write_new_file(const std::string &path, const uint8_t *data, size_t size, std::string *err) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return fail(err, "cannot create", path);
  bool ok = write_all(fd, data, size);
  if (!ok) fail(err, "cannot write", path);
  if (close(fd) != 0 && ok) ok = fail(err, "cannot write", path) == 0;
  return ok ? 0 : -1;
}

int check_replaceable(const std::string &path, std::string *err) {
  struct stat old;
  if (lstat(path.c_str(), &old) != 0 || S_ISREG(old.st_mode) || S_ISLNK(old.st_mode)) return 0;
  *err = path + " exists and is not a regular file: nothing written";
  return -1;
}

int replace_file(const std::string &path, const bytes &data, std::string *err) {
  if (check_replaceable(path, err) != 0) return -1;
  std::string temp = path + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return fail(err, "cannot create a temporary file beside", path);
  give_default_mode(fd);
  int result = fill_and_close(fd, data, temp, err);
  if (result == 0 && rename(temp.c_str(), path.c_str()) != 0)
    result = fail(err, "cannot rename the new image onto", path);
  if (result != 0) unlink(temp.c_str());
  return result;
}
