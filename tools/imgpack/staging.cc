// SPDX-License-Identifier: Apache-2.0
#include "staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "files.h"

namespace {
// Enough tries that only a full or broken directory runs out of them.
constexpr int kNameTries = 100;
constexpr size_t kCopyChunk = 1 << 20;

bool ours(const struct stat &st) { return st.st_uid == geteuid(); }

// Eight hexadecimal digits from the kernel's generator. Every name is made
// O_EXCL, so one another user guessed and planted is only tried again; being
// hard to guess keeps that from going on for ever.
std::string random_suffix() {
  uint32_t r = 0;
  // Only when getrandom() fails; every name is made O_EXCL, so a guessed one is only tried again.
  // NOLINTNEXTLINE(cert-msc30-c,cert-msc50-cpp)
  if (getrandom(&r, sizeof r, 0) != ssize_t(sizeof r)) r = uint32_t(rand()) ^ uint32_t(getpid());
  char b[9];
  snprintf(b, sizeof b, "%08x", r);  // NOLINT(cert-err33-c): 8 digits into 9 bytes
  return b;
}

// The start of a name for a copy beside OUT: OUT's own, cut to leave room
// for a dot and the suffix.
std::string beside_prefix(const char *name) {
  std::string base(name);
  if (base.size() > NAME_MAX - 9) base.resize(NAME_MAX - 9);
  return base + ".";
}

int open_dir_at(int dir, const char *name) {
  return openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The entries of an open directory, "." and ".." left out; false when it
// cannot be read.
bool entries(int dir, std::vector<std::string> *names) {
  int copy = fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  DIR *d = fdopendir(copy);
  if (!d) return close(copy), false;
  rewinddir(d);
  errno = 0;
  while (struct dirent *e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names->push_back(e->d_name);
  bool ok = errno == 0;
  closedir(d);
  return ok;
}

void remove_contents(int dir) {
  std::vector<std::string> names;
  entries(dir, &names);
  for (const std::string &n : names) remove_tree_at(dir, n.c_str());
}

// A fresh directory `*name` (prefix and a random suffix) made 0700 in `dir`
// and opened. Where others may write `dir`, the name may be swapped before
// it is opened: what is opened must be this user's, private and empty, or
// it is not the one made here. The descriptor, or -1 with errno set (EEXIST
// after too many tries, EPERM when what was opened is not ours).
int make_private_dir(int dir, const std::string &prefix, std::string *name, bool verify_empty) {
  int tries = 0;
  for (;;) {
    *name = prefix + random_suffix();
    if (mkdirat(dir, name->c_str(), 0700) == 0) break;
    if (errno != EEXIST || ++tries == kNameTries) return -1;
  }
  int fd = open_dir_at(dir, name->c_str());
  struct stat st;
  std::vector<std::string> inside;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && ours(st) &&
      (st.st_mode & 077) == 0 && (!verify_empty || (entries(fd, &inside) && inside.empty())))
    return fd;
  if (fd >= 0) close(fd);
  errno = EPERM;
  return -1;
}

int copy_data(int from, int to) {
  std::vector<uint8_t> buffer(kCopyChunk);
  for (;;) {
    ssize_t got = read(from, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) return 0;
    if (!write_all(to, buffer.data(), size_t(got))) return -1;
  }
}

// A new file `name` in `dir` with what `from` holds, flushed and given
// `mode`; a file it made but could not fill is removed again.
int copy_file_at(int from, int dir, const char *name, mode_t mode) {
  int to = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (to < 0) return -1;
  bool ok = copy_data(from, to) == 0 && fsync(to) == 0 && fchmod(to, mode) == 0;
  int e = errno;
  if (close(to) != 0 && ok) ok = false, e = errno;
  if (!ok) unlinkat(dir, name, 0);
  errno = e;
  return ok ? 0 : -1;
}

// Everything in the directory `from` copied into the (private, empty)
// directory `to`, through descriptors only; each keeps its mode.
int copy_tree(int from, int to) {
  std::vector<std::string> names;
  if (!entries(from, &names)) return -1;
  for (const std::string &n : names) {
    struct stat st;
    if (fstatat(from, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    mode_t mode = st.st_mode & 07777;
    int src = S_ISDIR(st.st_mode) ? open_dir_at(from, n.c_str())
              : S_ISREG(st.st_mode)
                  ? openat(from, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                  : (errno = EINVAL, -1);
    if (src < 0) return -1;
    int r;
    if (S_ISDIR(st.st_mode)) {
      int dst = mkdirat(to, n.c_str(), 0700) == 0 ? open_dir_at(to, n.c_str()) : -1;
      r = dst >= 0 && copy_tree(src, dst) == 0 && fchmod(dst, mode) == 0 ? 0 : -1;
      if (dst >= 0) close(dst);
    } else {
      r = copy_file_at(src, to, n.c_str(), mode);
    }
    int e = errno;
    close(src);
    errno = e;
    if (r != 0) return -1;
  }
  return 0;
}

// Whether `name` in `dir` is still the object open as `fd`.
bool still_there(int dir, const char *name, int fd) {
  struct stat a, b;
  return fstatat(dir, name, &a, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
}  // namespace

namespace {
// `mode` as open() or mkdir() would give it under the process's umask.
mode_t under_umask(mode_t mode) {
  mode_t mask = umask(0);
  umask(mask);
  return mode & ~mask;
}
}  // namespace

mode_t new_file_mode() { return under_umask(0666); }
mode_t new_dir_mode() { return under_umask(0777); }

void remove_tree_at(int dir, const char *name) {
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlinkat(dir, name, 0);
    return;
  }
  int sub = open_dir_at(dir, name);
  if (sub >= 0) {
    remove_contents(sub);
    close(sub);
  }
  unlinkat(dir, name, AT_REMOVEDIR);
}

staging_dir::~staging_dir() {
  if (fd_ >= 0) {
    remove_contents(fd_);
    close(fd_);
    unlinkat(base_, name_.c_str(), AT_REMOVEDIR);
  }
  if (base_ >= 0) close(base_);
}

// A relative or empty TMPDIR names no place to trust; /tmp is the system's.
int staging_dir::make(std::string *err) {
  const char *env = getenv("TMPDIR");
  std::string base = env && env[0] == '/' ? env : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string why = " (set TMPDIR to a directory only root or you can change): nothing written";
  base_ = resolve_object(base.c_str(), TRUST_DIRS, nullptr);
  if (base_ < 0)
    return *err = "the staging directory's place " + base + " " + trust_failure() + why, -1;
  struct stat st;
  if (fstat(base_, &st) != 0) return fail(err, "cannot use", base);
  if (!S_ISDIR(st.st_mode))
    return *err = "the staging directory's place " + base + " is not a directory" + why, -1;
  if (!trusted_directory(st))
    return *err = "the staging directory's place " + base +
                  (st.st_uid == 0 || ours(st) ? " may be written by others and is not sticky"
                                              : " is another user's") +
                  why,
           -1;
  fd_ = make_private_dir(base_, "imgpack.", &name_, false);
  if (fd_ < 0) return fail(err, "cannot make a private directory in", base);
  path_ = (base == "/" ? "" : base) + "/" + name_;
  return 0;
}

destination::~destination() {
  if (at.dir >= 0) close(at.dir);
}

int resolve_destination(const std::string &path, destination *d, std::string *err) {
  d->path = path;
  if (resolve_parent(path.c_str(), 0, &d->at) == 0) return 0;
  return *err = path + " " + trust_failure() + ": nothing written", -1;
}

int check_replaceable(const destination &d, std::string *err) {
  struct stat st;
  if (fstatat(d.at.dir, d.at.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return 0;
    return fail(err, "cannot use", d.path);
  }
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return 0;
  return *err = d.path + " exists and is not a regular file: nothing written", -1;
}

int check_empty_or_missing(const destination &d, std::string *err) {
  struct stat st;
  if (fstatat(d.at.dir, d.at.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return 0;
    return fail(err, "cannot use", d.path);
  }
  std::vector<std::string> names;
  int fd = S_ISDIR(st.st_mode) ? open_dir_at(d.at.dir, d.at.name) : -1;
  bool empty = fd >= 0 && entries(fd, &names) && names.empty();
  if (fd >= 0) close(fd);
  if (empty) return 0;
  return *err = d.path + " exists and is not an empty directory; nothing written", -1;
}

int write_file_at(int dir, const char *name, const uint8_t *data, size_t size, mode_t mode,
                  const std::string &shown, std::string *err) {
  int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(err, "cannot create", shown);
  bool ok = write_all(fd, data, size) && fchmod(fd, mode) == 0;
  if (!ok) fail(err, "cannot write", shown);
  if (close(fd) != 0 && ok) ok = fail(err, "cannot write", shown) == 0;
  return ok ? 0 : -1;
}

// The staged file is judged by what it is, not by its name: a regular file
// of this user's with no other name, opened without following a link and
// never as a FIFO.
int publish_file(int stage, const char *name, const destination &d, const std::string &failure,
                 std::string *err) {
  struct stat st, held;
  if (fstatat(stage, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(err, "cannot move", name);
  if (!S_ISREG(st.st_mode) || !ours(st) || st.st_nlink != 1)
    return *err = std::string(name) + " is not a file of imgpack's own: nothing written", -1;
  int fd = openat(stage, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(err, "cannot move", name);
  int result = 0;
  if (fstat(fd, &held) != 0 || held.st_ino != st.st_ino || held.st_dev != st.st_dev) {
    *err = std::string(name) + " changed before it was moved: nothing written";
    result = -1;
  } else if (fchmod(fd, new_file_mode()) != 0 || fsync(fd) != 0) {
    result = fail(err, "cannot write", name);
  } else if (check_replaceable(d, err) != 0) {
    result = -1;
  } else if (renameat(stage, name, d.at.dir, d.at.name) != 0) {
    result = errno == EXDEV ? 1 : fail(err, failure, d.path);
  }
  if (result != 1) return close(fd), result;

  // Across file systems: a copy under a fresh name in OUT's directory, made
  // O_EXCL|O_NOFOLLOW, so what is written is the file made here. Another user
  // who may write that directory can still swap the copy's name for their own
  // before the rename, as they can replace OUT any time after it; what they
  // cannot do is have root write through their link or sign their firmware.
  std::string copy;
  int tries = 0;
  do {
    copy = beside_prefix(d.at.name) + random_suffix();
    result = copy_file_at(fd, d.at.dir, copy.c_str(), new_file_mode());
  } while (result != 0 && errno == EEXIST && ++tries < kNameTries);
  close(fd);
  if (result != 0) return fail(err, "cannot copy into the directory of", d.path);
  if (renameat(d.at.dir, copy.c_str(), d.at.dir, d.at.name) != 0) {
    fail(err, failure, d.path);
    unlinkat(d.at.dir, copy.c_str(), 0);
    return -1;
  }
  return 0;
}

int publish_tree(int stage, const char *name, const destination &d, const std::string &failure,
                 std::string *err) {
  if (check_empty_or_missing(d, err) != 0) return -1;
  if (renameat(stage, name, d.at.dir, d.at.name) == 0) return 0;
  if (errno != EXDEV) return fail(err, failure, d.path);

  // Across file systems: a fresh private directory in OUT's directory, filled
  // through its descriptor and given its mode last, then renamed onto OUT. If
  // the name made is not what was opened, another user swapped it: nothing
  // of theirs is written into or removed.
  struct stat st;
  int from = open_dir_at(stage, name);
  if (from < 0 || fstat(from, &st) != 0) {
    if (from >= 0) close(from);
    return fail(err, "cannot copy", d.path);
  }
  std::string copy;
  int to = make_private_dir(d.at.dir, beside_prefix(d.at.name), &copy, true);
  if (to < 0) {
    close(from);
    if (errno == EPERM)
      return *err = "the new directory beside " + d.path +
                    " was replaced by another user's before it was filled; nothing written",
             -1;
    return fail(err, "cannot create a directory beside", d.path);
  }
  int result = copy_tree(from, to) == 0 && fchmod(to, st.st_mode & 07777) == 0
                   ? 0
                   : fail(err, "cannot copy the new directory beside", d.path);
  if (result == 0 && renameat(d.at.dir, copy.c_str(), d.at.dir, d.at.name) != 0)
    result = fail(err, failure, d.path);
  if (result != 0) {
    remove_contents(to);
    if (still_there(d.at.dir, copy.c_str(), to)) unlinkat(d.at.dir, copy.c_str(), AT_REMOVEDIR);
  }
  close(to);
  close(from);
  return result;
}

int replace_file(const std::string &path, const bytes &data, std::string *err) {
  constexpr const char *kStaged = "image";
  destination d;
  staging_dir stage;
  if (resolve_destination(path, &d, err) != 0 || check_replaceable(d, err) != 0 ||
      stage.make(err) != 0)
    return -1;
  if (write_file_at(stage.fd(), kStaged, data.data(), data.size(), new_file_mode(),
                    stage.path() + "/" + kStaged, err) != 0)
    return -1;
  return publish_file(stage.fd(), kStaged, d, "cannot rename the new image onto", err);
}
