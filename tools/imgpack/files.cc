// SPDX-License-Identifier: Apache-2.0
#include "files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Opens inputs and reads them whole, choosing the resolver by the effective user id: root gets the
// one that applies the trust rule, others the plain one. read_input() goes through
// read_input_at(), which opens with open_input_at(), reads with read_open_file() and closes the
// descriptor. The open functions clear last_refused before they start and set it on a refusal, so
// input_refused() has to be asked before the next open. Messages take their reason from errno, so
// they are built before another call can change it.
int fail(std::string *err, const std::string &what, const std::string &path) {
  *err = what + " " + path + ": " + strerror(errno);
  return -1;
}

bool read_all(int fd, uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t got = read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended with n bytes still wanted, which counts as failure just as an
    // error does.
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
    // A write that moves nothing ends the transfer; going round again could loop for ever.
    if (put <= 0) return false;
    p += put;
    n -= size_t(put);
  }
  return true;
}

namespace {
constexpr unsigned kRootRule = TRUST_DIRS | TRUST_FILE;
// One flag serves the whole process, so opens running in parallel threads would overwrite each
// other's answer.
bool last_refused = false;

bool as_root() { return geteuid() == 0; }

// The rule resolves from / only: as root, a relative name is taken from the
// working directory's path, whose every directory it then judges.
int absolute(int start, const std::string &path, std::string *out, std::string *err) {
  *out = path;
  // A name under an open directory needs no prefix, since the descriptor `start` anchors it.
  if (!as_root() || start != AT_FDCWD || path.empty() || path[0] == '/') return 0;
  char full[PATH_MAX];
  if (absolute_name(path.c_str(), full, sizeof full) != 0)
    return fail(err, "cannot find the working directory for", path);
  *out = full;
  return 0;
}

int failed(const std::string &label, std::string *err) {
  last_refused = trust_refused();
  if (last_refused)
    *err = label + " " + trust_failure();
  else
    *err = "cannot open " + label + ": " + strerror(errno);
  return -1;
}
}  // namespace

std::string input_label(const std::string &part, const std::string &path) {
  return part + " " + path;
}

bool input_refused() { return last_refused; }

int refuse_input(const std::string &message, std::string *err) {
  last_refused = true;
  *err = message;
  return -1;
}

int open_input_at(int start, const std::string &path, const std::string &label, trusted_name *where,
                  std::string *err) {
  std::string name;
  last_refused = false;
  if (absolute(start, path, &name, err) != 0) return -1;
  int fd = as_root() ? open_trusted_read_at(start, name.c_str(), kRootRule, where)
                     : open_plain_read_at(start, name.c_str(), where);
  return fd < 0 ? failed(label, err) : fd;
}

int open_input_dir_at(int start, const std::string &path, const std::string &label,
                      std::string *err) {
  std::string name;
  last_refused = false;
  if (absolute(start, path, &name, err) != 0) return -1;
  // TRUST_DIRS is asked for without TRUST_FILE. The directory itself is judged below from the
  // descriptor that will be returned, so the object tested is the object used.
  int fd = as_root() ? resolve_object_at(start, name.c_str(), TRUST_DIRS, nullptr)
                     : resolve_plain_at(start, name.c_str(), nullptr);
  if (fd < 0) return failed(label, err);
  struct stat st;
  const char *why = nullptr;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return failed(label, err);
  }
  // The type is tested for every user, owner and mode for root alone.
  if (!S_ISDIR(st.st_mode))
    why = "is not a directory";
  else if (as_root() && !trusted_directory(st))
    why = st.st_uid != 0 ? "is another user's directory"
                         : "may be written by others and is not sticky";
  if (!why) return fd;
  close(fd);
  return refuse_input(label + " " + why, err);
}

// The file may grow or shrink while it is read; one byte past the measured
// size tells a grown file from one that matched.
int read_open_file(int fd, const std::string &label, uint64_t max_size, bytes *out,
                   std::string *err) {
  struct stat st;
  if (fstat(fd, &st) != 0) return fail(err, "cannot read", label);
  if (!S_ISREG(st.st_mode)) return *err = label + " is not a regular file", -1;
  // The limit is applied before the buffer is sized, so an oversized file costs no memory. A file
  // of exactly max_size bytes passes.
  if (uint64_t(st.st_size) > max_size)
    return *err = label + " is too large (" + std::to_string(st.st_size) + " bytes)", -1;
  out->assign(size_t(st.st_size), 0);
  uint8_t extra;
  if (!read_all(fd, out->data(), out->size())) return fail(err, "cannot read", label);
  // Only a clean end of file gives 0 here; one more byte or a read error both end in the refusal.
  if (read(fd, &extra, 1) != 0) return *err = label + " changed while it was read", -1;
  return 0;
}

int read_input_at(int start, const std::string &path, const std::string &label, uint64_t max_size,
                  bytes *out, std::string *err) {
  int fd = open_input_at(start, path, label, nullptr, err);
  if (fd < 0) return -1;
  int result = read_open_file(fd, label, max_size, out, err);
  close(fd);
  return result;
}

int read_input(const std::string &path, const std::string &label, uint64_t max_size, bytes *out,
               std::string *err) {
  return read_input_at(AT_FDCWD, path, label, max_size, out, err);
}
