// SPDX-License-Identifier: Apache-2.0
#include "common/sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

const char *command_record_path = nullptr;

extern char **environ;

namespace {
// Where the shell finds `mkdir` and `cp`: the system's own directories only,
// never one the caller's PATH names (it may hold ".").
constexpr const char *kCommandPath = "/usr/sbin:/usr/bin:/sbin:/bin";

int record_command(const char *cmd) {
  if (strcmp(command_record_path, "-") == 0) return printf("%s\n", cmd) < 0 ? -1 : 0;
  FILE *f = fopen(command_record_path, "a");
  if (!f) return -1;
  fprintf(f, "%s\n", cmd);
  return fclose(f) == 0 ? 0 : -1;
}

bool root_only(const struct stat &st) { return st.st_uid == 0 && (st.st_mode & 022) == 0; }

int untrusted(const char *path, const char *why) {
  fprintf(stderr, "imgwrite: %s %s, refused\n", path, why);
  return -1;
}

// Deep enough for any library directory the loader searches; a deeper tree
// is refused rather than half checked.
constexpr int kMaxDepth = 8;

int check_tree(int dirfd, const char *name, const char *shown, int depth);

int check_entries(int fd, const char *shown, int depth) {
  DIR *d = fdopendir(fd);
  if (!d) return close(fd), untrusted(shown, "cannot be listed");
  int result = 0;
  char path[PATH_MAX];
  for (dirent *e; result == 0 && (e = readdir(d));) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    int n = snprintf(path, sizeof path, "%s/%s", shown, e->d_name);
    if (n < 0 || size_t(n) >= sizeof path)
      result = untrusted(shown, "holds a name too long to check");
    else
      result = check_tree(dirfd(d), e->d_name, path, depth + 1);
  }
  closedir(d);
  return result;
}

// A link is judged by itself (whose it is) and by what it leads to.
int check_tree(int dirfd, const char *name, const char *shown, int depth) {
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return untrusted(shown, "is missing");
  if (S_ISLNK(st.st_mode)) {
    if (st.st_uid != 0) return untrusted(shown, "is a link that is not root's");
    if (fstatat(dirfd, name, &st, 0) != 0) return untrusted(shown, "is a dangling link");
  }
  if (!root_only(st)) return untrusted(shown, "is not root's alone to write");
  if (!S_ISDIR(st.st_mode)) return 0;
  if (depth >= kMaxDepth) return untrusted(shown, "is nested too deep to check");
  int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return untrusted(shown, "cannot be opened");
  return check_entries(fd, shown, depth);
}

// `path`, a dot, `infix` and eight random hexadecimal digits: a name beside
// `path` nobody can guess ahead. 0, or -1 when it does not fit or there is no
// randomness.
int fresh_name(char *buf, size_t size, const char *path, const char *infix) {
  uint32_t tag;
  if (getrandom(&tag, sizeof tag, 0) != sizeof tag) return -1;
  int n = snprintf(buf, size, "%s.%s%08x", path, infix, tag);
  return n >= 0 && size_t(n) < size ? 0 : -1;
}
}  // namespace

namespace {
sigset_t starting_mask;
bool pipe_held = false;

sigset_t broken_pipe() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGPIPE);
  return s;
}
}  // namespace

void hold_broken_pipe() {
  sigset_t s = broken_pipe();
  if (!pipe_held && sigprocmask(SIG_BLOCK, &s, &starting_mask) == 0) pipe_held = true;
}

void discard_broken_pipe() {
  sigset_t s = broken_pipe();
  timespec zero{};
  while (sigtimedwait(&s, nullptr, &zero) == SIGPIPE) {
  }
}

int run_command(const char *cmd) {
  if (command_record_path) return record_command(cmd);
  sigset_t mine;
  if (pipe_held) sigprocmask(SIG_SETMASK, &starting_mask, &mine);
  int status = system(cmd);
  if (pipe_held) sigprocmask(SIG_SETMASK, &mine, nullptr);
  return status;
}

// Made under a fresh name of its own and renamed over `path`: the rename
// replaces whatever file or link stands there (a link itself, never its
// target) in one step, so there is no moment at which another user could put
// a name there first, as there is between removing it and creating it anew.
// A directory cannot be renamed over; it is moved aside first.
int create_work_file(const char *path) {
  char fresh[PATH_MAX];
  for (int tries = 0; tries < 16; tries++) {
    if (fresh_name(fresh, sizeof fresh, path, "") != 0) return -1;
    int fd = open(fresh, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return -1;
    int r = rename(fresh, path);
    if (r != 0 && (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) &&
        move_aside(path) == 0)
      r = rename(fresh, path);
    if (r == 0) return fd;
    unlink(fresh);
    close(fd);
    return -1;
  }
  return -1;
}

int check_root_only(const char *path) { return check_tree(AT_FDCWD, path, path, 0); }

int check_shared_dir(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return untrusted(path, "is no directory");
  if (st.st_uid != 0) return untrusted(path, "is not root's");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
    return untrusted(path, "lets others rename what root keeps there (no sticky bit)");
  return 0;
}

int move_aside(const char *path) {
  char aside[PATH_MAX];
  for (int tries = 0; tries < 16; tries++) {
    if (fresh_name(aside, sizeof aside, path, "untrusted.") != 0) return -1;
    if (renameat2(AT_FDCWD, path, AT_FDCWD, aside, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EEXIST) return -1;
  }
  return -1;
}

int make_private_dir(const char *path) {
  struct stat st;
  if (lstat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode) && root_only(st)) return 0;
    if (move_aside(path) != 0) return -1;
  } else if (errno != ENOENT) {
    return -1;
  }
  return mkdir(path, 0755) == 0 ? 0 : -1;
}

int clear_name(const char *path) {
  if (unlink(path) == 0 || errno == ENOENT) return 0;
  return errno == EISDIR || errno == EPERM ? move_aside(path) : -1;
}

void fix_environment() {
  static const char *const kNames[] = {"IFS",        "ENV",      "BASH_ENV", "CDPATH",
                                       "SHELLOPTS",  "BASHOPTS", "PS4",      "GLOBIGNORE",
                                       "GCONV_PATH", "LOCPATH",  "NLSPATH",  "GLIBC_TUNABLES"};
  static const char *const kPrefixes[] = {"LD_", "BASH_FUNC_", "MALLOC_"};
  // Collected first: unsetenv reorders the array being walked.
  std::vector<std::string> drop;
  for (char **e = environ; *e; e++) {
    std::string name(*e, strcspn(*e, "="));
    bool bad = false;
    for (const char *n : kNames) bad |= name == n;
    for (const char *p : kPrefixes) bad |= name.rfind(p, 0) == 0;
    if (bad) drop.push_back(name);
  }
  for (const std::string &name : drop) unsetenv(name.c_str());
  setenv("PATH", kCommandPath, 1);
}

int read_trusted_file(const char *path, size_t max, char **data, size_t *length) {
  *data = nullptr;
  *length = 0;
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  char *buf = nullptr;
  ssize_t got = -1;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && root_only(st) && st.st_nlink == 1 &&
            (buf = static_cast<char *>(malloc(max + 1))) != nullptr &&
            (got = read_at(fd, buf, max + 1, 0)) >= 0 && size_t(got) <= max;
  close(fd);
  if (!ok) {
    free(buf);
    return -1;
  }
  buf[got] = '\0';
  *data = buf;
  *length = size_t(got);
  return 0;
}

ssize_t read_at(int fd, void *buf, size_t n, off_t at) {
  auto *p = static_cast<uint8_t *>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, p + got, n - got, at + off_t(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += size_t(r);
  }
  return ssize_t(got);
}

int draw_key(mac_key *key) {
  auto *bytes = reinterpret_cast<uint8_t *>(key);
  size_t got = 0;
  while (got < sizeof *key) {
    ssize_t n = getrandom(bytes + got, sizeof *key - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    got += size_t(n);
  }
  return 0;
}
