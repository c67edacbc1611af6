// SPDX-License-Identifier: Apache-2.0
#include "fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace {
// Empty until the directory has been made: fuzz_work_dir() takes that as its first call, and
// remove_work_dir() as nothing to remove.
std::string work_dir;
std::deque<std::string> paths;  // a deque keeps earlier c_str() pointers valid

// Clears one level only: unlinkat() with flags 0 does not remove a subdirectory, and rmdir()
// succeeds only on an empty directory.
void remove_work_dir() {
  if (work_dir.empty()) return;
  if (DIR *d = opendir(work_dir.c_str())) {
    while (dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
  }
  rmdir(work_dir.c_str());
}

// The burner prints status lines on every input; millions of them would only
// slow the fuzzer down and bury its own report. Its rare stderr lines stay:
// the fuzzer and the sanitizers report there.
void silence() {
  if (getenv("IMGWRITE_FUZZ_VERBOSE")) return;
  fflush(stdout);
  if (!freopen("/dev/null", "w", stdout)) abort();
}
}  // namespace

const std::string &fuzz_work_dir() {
  if (!work_dir.empty()) return work_dir;
  const char *base = getenv("TMPDIR");
  if (!base || !*base) base = "/tmp";
  std::string templ = std::string(base) + "/imgwrite-fuzz.XXXXXX";
  // mkdtemp() writes the unique suffix over the X's in place, so it needs the string's own
  // writable buffer; work_dir is set only once that has succeeded.
  if (!mkdtemp(templ.data())) {
    fprintf(stderr, "cannot create a work directory under %s: %s\n", base, strerror(errno));
    abort();
  }
  work_dir = templ;
  // Runs on a normal exit. abort() skips atexit handlers, so after a failed check the directory
  // and its files stay on disk.
  atexit(remove_work_dir);
  silence();
  return work_dir;
}

const char *fuzz_path(const char *name) {
  paths.push_back(fuzz_work_dir() + "/" + name);
  return paths.back().c_str();
}

void fuzz_fail(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "fuzz check failed: ");
  vfprintf(stderr, fmt, ap);
  fprintf(stderr, "\n");
  va_end(ap);
  fflush(stderr);
  abort();
}

void fuzz_write_file(const char *path, const uint8_t *data, size_t size) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fuzz_fail("cannot create %s: %s", path, strerror(errno));
  while (size > 0) {
    ssize_t w = write(fd, data, size);
    // A short write goes round again with the rest; a return of 0 counts as failure, since the
    // loop would otherwise make no progress.
    if (w <= 0) fuzz_fail("cannot write %s: %s", path, strerror(errno));
    data += w;
    size -= size_t(w);
  }
  if (close(fd) != 0) fuzz_fail("cannot close %s: %s", path, strerror(errno));
}

bool fuzz_read_file(const char *path, std::vector<uint8_t> *out) {
  out->clear();
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    fuzz_fail("cannot open %s: %s", path, strerror(errno));
  }
  uint8_t buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) fuzz_fail("cannot read %s: %s", path, strerror(errno));
    if (n == 0) break;
    out->insert(out->end(), buf, buf + n);
  }
  close(fd);
  return true;
}

bool fuzz_file_exists(const char *path) {
  struct stat st;
  // lstat() does not follow a link, so a symbolic link counts as existing even when its target is
  // gone.
  return lstat(path, &st) == 0;
}
