// SPDX-License-Identifier: Apache-2.0
#include "common/trust.h"

#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

namespace {
// As many links as the kernel itself follows on one name.
constexpr int kMaxLinks = 40;

const char *failure = "";
char failure_text[160];
bool refused = false;

int refuse(const char *why) {
  failure = why;
  refused = true;
  return -1;
}

// errno stays the failed call's.
int refuse_errno(const char *what) {
  int e = errno;
  // The rule's own phrases and strerror(), far under 160 bytes.
  // NOLINTNEXTLINE(cert-err33-c)
  snprintf(failure_text, sizeof failure_text, "%s (%s)", what, strerror(e));
  failure = failure_text;
  refused = false;
  errno = e;
  return -1;
}

bool trusted_owner(uid_t uid) { return uid == 0 || uid == geteuid(); }

// File systems whose files are the kernel's interfaces, not data: a read may
// block for ever (/proc/kmsg) or act.
bool pseudo_fs(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return true;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
    case 0x62656570:  // configfs
    case 0x65735543:  // fusectl
      return true;
    default:
      return false;
  }
}

std::deque<std::string> components(const char *path) {
  std::deque<std::string> out;
  for (const char *p = path; *p;) {
    const char *end = strchrnul(p, '/');
    std::string c(p, size_t(end - p));
    if (!c.empty() && c != ".") out.push_back(c);
    p = *end ? end + 1 : end;
  }
  return out;
}

int open_root(unsigned rules) {
  int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return refuse_errno("cannot be resolved");
  struct stat st;
  if ((rules & TRUST_DIRS) && (fstat(fd, &st) != 0 || !trusted_directory(st))) {
    close(fd);
    return refuse("lies under a directory another user may change");
  }
  return fd;
}

struct walk {
  unsigned rules;
  int dir;
  std::deque<std::string> rest;
  int links = 0;
};

// A link the rule lets the walk follow: its target's components go first.
int follow_link(walk &w, int link, const struct stat &st) {
  if (!trusted_owner(st.st_uid)) return refuse("is reached through a link another user owns");
  if (++w.links > kMaxLinks) return refuse("is reached through too many links");
  char target[PATH_MAX];
  ssize_t n = readlinkat(link, "", target, sizeof target);
  if (n < 0) return refuse_errno("cannot be resolved");
  if (size_t(n) >= sizeof target) return refuse("is reached through a link too long to follow");
  target[n] = '\0';
  if (target[0] == '/') {
    int root = open_root(w.rules);
    if (root < 0) return -1;
    close(w.dir);
    w.dir = root;
  }
  std::deque<std::string> more = components(target);
  w.rest.insert(w.rest.begin(), more.begin(), more.end());
  return 0;
}

// One directory further down.
int enter(walk &w, int fd, const struct stat &st) {
  if (!S_ISDIR(st.st_mode)) return errno = ENOTDIR, refuse_errno("cannot be resolved");
  if ((w.rules & TRUST_DIRS) && !trusted_directory(st))
    return refuse("lies under a directory another user may change");
  close(w.dir);
  w.dir = fd;
  return 0;
}

int check_object(unsigned rules, const struct stat &st) {
  if ((rules & TRUST_FILE) && !trusted_owner(st.st_uid)) return refuse("is another user's");
  if ((rules & TRUST_FILE) && (st.st_mode & (S_IWGRP | S_IWOTH)))
    return refuse("is writable by group or others");
  return 0;
}

// The walk itself. With `parent_only` it stops before the last component;
// otherwise it returns an O_PATH descriptor of the object.
int resolve(int start, const char *path, unsigned rules, bool parent_only, trusted_name *where) {
  if (strlen(path) >= PATH_MAX) return refuse("is too long");
  walk w{rules, -1, components(path)};
  if (path[0] == '/') {
    w.dir = open_root(rules);
  } else if (start == AT_FDCWD && (rules & TRUST_DIRS)) {
    return refuse("is not an absolute path");
  } else {
    w.dir = openat(start, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (w.dir < 0) refuse_errno("cannot be resolved");
  }
  if (w.dir < 0) return -1;
  if (w.rest.empty()) return close(w.dir), refuse("names no file");
  bool named = false;
  while (!w.rest.empty()) {
    std::string c = w.rest.front();
    w.rest.pop_front();
    bool last = w.rest.empty();
    if (c.size() > NAME_MAX) return close(w.dir), refuse("holds a name too long");
    if (last && !named && where) {
      if (where->dir >= 0) close(where->dir);
      where->dir = fcntl(w.dir, F_DUPFD_CLOEXEC, 0);
      memcpy(where->name, c.c_str(), c.size() + 1);
      if (where->dir < 0) return close(w.dir), refuse_errno("cannot be resolved");
    }
    if (last && parent_only) return w.dir;
    int fd = openat(w.dir, c.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
      if (fd >= 0) close(fd);
      return close(w.dir), refuse_errno("cannot be resolved");
    }
    int r = 0;
    if (S_ISLNK(st.st_mode)) {
      r = follow_link(w, fd, st);
      close(fd);
      named |= last;
    } else if (!last) {
      r = enter(w, fd, st);
      if (r != 0) close(fd);
    } else {
      close(w.dir);
      if (check_object(rules, st) != 0) return close(fd), -1;
      return fd;
    }
    if (r != 0) return close(w.dir), -1;
  }
  // A link that resolved to the start or to /: no object name to give.
  close(w.dir);
  return refuse("names no file");
}

bool same_object(int a, int b) {
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}
}  // namespace

const char *trust_failure() { return failure; }
bool trust_refused() { return refused; }

// A sticky directory keeps others from renaming or removing its owner's
// entries, which is all the walk needs of a directory it passes through.
bool trusted_directory(const struct stat &st) {
  return trusted_owner(st.st_uid) &&
         ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX));
}

bool owned_and_private(const struct stat &st) {
  return trusted_owner(st.st_uid) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int absolute_name(const char *path, char *out, size_t size) {
  if (path[0] == '/') {
    int n = snprintf(out, size, "%s", path);
    return n >= 0 && size_t(n) < size ? 0 : -1;
  }
  if (!getcwd(out, size)) return -1;
  size_t used = strlen(out);
  const char *sep = strcmp(out, "/") == 0 ? "" : "/";
  int n = snprintf(out + used, size - used, "%s%s", sep, path);
  return n >= 0 && size_t(n) < size - used ? 0 : -1;
}

int resolve_parent_at(int start, const char *path, unsigned rules, trusted_name *out) {
  int dir = resolve(start, path, rules, true, nullptr);
  if (dir < 0) return -1;
  std::deque<std::string> c = components(path);
  if (out->dir >= 0) close(out->dir);
  out->dir = dir;
  memcpy(out->name, c.back().c_str(), c.back().size() + 1);
  return 0;
}

int resolve_parent(const char *path, unsigned rules, trusted_name *out) {
  return resolve_parent_at(AT_FDCWD, path, rules, out);
}

int resolve_object_at(int start, const char *path, unsigned rules, trusted_name *where) {
  return resolve(start, path, rules, false, where);
}

int resolve_object(const char *path, unsigned rules, trusted_name *where) {
  return resolve(AT_FDCWD, path, rules, false, where);
}

// /proc/self/fd/N leads to the object itself, not to a name: the only way to
// open what an O_PATH descriptor holds.
int reopen_object(int object, int flags) {
  char path[32];
  // 15 characters and an int fit 32 bytes.
  // NOLINTNEXTLINE(cert-err33-c)
  snprintf(path, sizeof path, "/proc/self/fd/%d", object);
  int fd = open(path, (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_CLOEXEC);
  if (fd < 0) return refuse_errno("cannot be reopened through its descriptor");
  if (!same_object(fd, object)) {
    close(fd);
    return refuse("was not reopened as itself");
  }
  return fd;
}

namespace {
// What the object is comes first: a FIFO or a device is refused as that,
// whoever owns it.
int open_regular(int object, unsigned rules) {
  struct stat st;
  int fd = -1;
  if (fstat(object, &st) != 0 || !S_ISREG(st.st_mode))
    refuse("is not a regular file");
  else if (!(rules & TRUST_PSEUDO_FS) && pseudo_fs(object))
    refuse("lies on a kernel pseudo file system");
  else if (check_object(rules, st) == 0)
    fd = reopen_object(object, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  close(object);
  return fd;
}
}  // namespace

int open_trusted_read_at(int start, const char *path, unsigned rules, trusted_name *where) {
  int object = resolve(start, path, rules & ~TRUST_FILE, false, where);
  return object < 0 ? -1 : open_regular(object, rules);
}

int open_trusted_read(const char *path, unsigned rules, trusted_name *where) {
  return open_trusted_read_at(AT_FDCWD, path, rules, where);
}

// The directory is opened as the kernel finds it, then the name in it, so
// that `where` holds the directory the object was found in.
int resolve_plain_at(int start, const char *path, trusted_name *where) {
  size_t length = strlen(path);
  if (length >= PATH_MAX) return refuse("is too long");
  // A directory's name may end in slashes, as the shell completes it.
  char whole[PATH_MAX];
  memcpy(whole, path, length + 1);
  while (length > 1 && whole[length - 1] == '/') whole[--length] = '\0';
  char *slash = strrchr(whole, '/');
  const char *name = slash ? slash + 1 : whole;
  if (!*name) return refuse("names no file");
  if (strlen(name) > NAME_MAX) return refuse("holds a name too long");
  char dir[PATH_MAX] = ".";
  if (slash) {
    size_t n = slash == whole ? 1 : size_t(slash - whole);
    memcpy(dir, whole, n);
    dir[n] = '\0';
  }
  int parent = openat(start, dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return refuse_errno("cannot be resolved");
  int object = openat(parent, name, O_PATH | O_CLOEXEC);
  if (object < 0) {
    refuse_errno("cannot be resolved");
    int e = errno;
    close(parent);
    errno = e;
    return -1;
  }
  if (!where) {
    close(parent);
    return object;
  }
  if (where->dir >= 0) close(where->dir);
  where->dir = parent;
  memcpy(where->name, name, strlen(name) + 1);
  return object;
}

int open_plain_read_at(int start, const char *path, trusted_name *where) {
  int object = resolve_plain_at(start, path, where);
  return object < 0 ? -1 : open_regular(object, 0);
}

int open_trusted_device(const char *path, int flags) {
  int object = resolve_object(path, TRUST_DIRS, nullptr);
  if (object < 0) return -1;
  struct stat st;
  int fd = -1;
  if (fstat(object, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISREG(st.st_mode)))
    refuse("is not a flash device");
  else if (!trusted_owner(st.st_uid))
    refuse("is another user's");
  else
    fd = reopen_object(object, flags | O_NOCTTY);
  close(object);
  return fd;
}
