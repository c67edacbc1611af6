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

#include "common/trust.h"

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

int untrusted(const char *path, const char *why) {
  fprintf(stderr, "imgwrite: %s %s, refused\n", path, why);
  return -1;
}

// Deep enough for any library directory the loader searches; a deeper tree
// is refused rather than half checked.
constexpr int kMaxDepth = 8;

// What the commands run as root: the object and every directory on its way
// pass the rule; a directory's entries too, each resolved from within it (a
// link among them by the same rule, wherever it leads).
constexpr unsigned kRunRule = TRUST_DIRS | TRUST_FILE;

int check_tree(int dirfd, const char *name, const char *shown, int depth);

int check_entries(int object, const char *shown, int depth) {
  int fd = reopen_object(object, O_RDONLY | O_DIRECTORY);
  DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!d) {
    if (fd >= 0) close(fd);
    return untrusted(shown, "cannot be listed");
  }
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

int check_tree(int dirfd, const char *name, const char *shown, int depth) {
  int object = resolve_object_at(dirfd, name, kRunRule, nullptr);
  if (object < 0) return untrusted(shown, trust_failure());
  struct stat st;
  int result = 0;
  if (fstat(object, &st) != 0)
    result = untrusted(shown, "cannot be examined");
  else if (S_ISDIR(st.st_mode) && depth >= kMaxDepth)
    result = untrusted(shown, "is nested too deep to check");
  else if (S_ISDIR(st.st_mode))
    result = check_entries(object, shown, depth);
  close(object);
  return result;
}

// A name beside `name`: it, a dot, `infix` and eight random hexadecimal
// digits, which nobody can guess ahead. 0, or -1 when it does not fit or
// there is no randomness.
int fresh_name(char *buf, size_t size, const char *name, const char *infix) {
  uint32_t tag;
  if (getrandom(&tag, sizeof tag, 0) != sizeof tag) return -1;
  int n = snprintf(buf, size, "%s.%s%08x", name, infix, tag);
  return n >= 0 && size_t(n) < size ? 0 : -1;
}

int move_aside_at(const trusted_name &at) {
  char aside[NAME_MAX + 1];
  for (int tries = 0; tries < 16; tries++) {
    if (fresh_name(aside, sizeof aside, at.name, "untrusted.") != 0) return -1;
    if (renameat2(at.dir, at.name, at.dir, aside, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// The directory a work file lives in, by the rule: /tmp is root's and
// sticky, and nothing above it anyone else's.
struct work_name : trusted_name {
  explicit work_name(const char *path) { ok = resolve_parent(path, TRUST_DIRS, this) == 0; }
  ~work_name() {
    if (dir >= 0) close(dir);
  }
  work_name(const work_name &) = delete;
  work_name &operator=(const work_name &) = delete;
  bool ok;
};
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
  // The burner's commands are the shell's by design: fixed strings, a fixed PATH and environment,
  // tools root's alone (fix_environment(), check_tools_at()).
  // NOLINTNEXTLINE(cert-env33-c)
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
  work_name at(path);
  if (!at.ok) return -1;
  char fresh[NAME_MAX + 1];
  for (int tries = 0; tries < 16; tries++) {
    if (fresh_name(fresh, sizeof fresh, at.name, "") != 0) return -1;
    int fd = openat(at.dir, fresh, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return -1;
    int r = renameat(at.dir, fresh, at.dir, at.name);
    if (r != 0 && (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) &&
        move_aside_at(at) == 0)
      r = renameat(at.dir, fresh, at.dir, at.name);
    if (r == 0) return fd;
    unlinkat(at.dir, fresh, 0);
    close(fd);
    return -1;
  }
  return -1;
}

int remove_work_file(const char *path) {
  work_name at(path);
  return at.ok ? unlinkat(at.dir, at.name, 0) : -1;
}

int check_root_only(const char *path) { return check_tree(AT_FDCWD, path, path, 0); }

int check_shared_dir(const char *path) {
  int object = resolve_object(path, TRUST_DIRS, nullptr);
  if (object < 0) return untrusted(path, trust_failure());
  struct stat st;
  int ok = fstat(object, &st);
  close(object);
  if (ok != 0 || !S_ISDIR(st.st_mode)) return untrusted(path, "is no directory");
  if (st.st_uid != 0) return untrusted(path, "is not root's");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
    return untrusted(path, "lets others rename what root keeps there (no sticky bit)");
  return 0;
}

int move_aside(const char *path) {
  work_name at(path);
  return at.ok ? move_aside_at(at) : -1;
}

int make_private_dir(const char *path) {
  work_name at(path);
  if (!at.ok) return -1;
  struct stat st;
  if (fstatat(at.dir, at.name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode) && owned_and_private(st)) return 0;
    if (move_aside_at(at) != 0) return -1;
  } else if (errno != ENOENT) {
    return -1;
  }
  return mkdirat(at.dir, at.name, 0755) == 0 ? 0 : -1;
}

int clear_name(const char *path) {
  work_name at(path);
  if (!at.ok) return -1;
  if (unlinkat(at.dir, at.name, 0) == 0 || errno == ENOENT) return 0;
  return errno == EISDIR || errno == EPERM ? move_aside_at(at) : -1;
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
  int fd = open_trusted_read(path, TRUST_DIRS | TRUST_FILE, nullptr);
  if (fd < 0) return -1;
  struct stat st;
  char *buf = nullptr;
  ssize_t got = -1;
  // A second link another user made to the file changes nothing it holds
  // (it is root's, and nobody else may write it): refusing it would let
  // them stop every burn.
  bool ok = fstat(fd, &st) == 0 &&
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

namespace {
constexpr const char *kOomScoreAdj = "/proc/self/oom_score_adj";
// What the kernel's own setting read before it was changed; written back.
char saved_oom_score[16];
bool oom_held = false;

int open_oom_file(const char *path, int flags) {
  int object = resolve_object(path, TRUST_DIRS | TRUST_FILE, nullptr);
  if (object < 0) return -1;
  int fd = reopen_object(object, flags);
  close(object);
  return fd;
}

int write_oom_score(const char *path, const char *value) {
  int fd = open_oom_file(path, O_WRONLY);
  if (fd < 0) return -1;
  size_t n = strlen(value);
  bool ok = write(fd, value, n) == ssize_t(n);
  return close(fd) == 0 && ok ? 0 : -1;
}
}  // namespace

// One open for both: the setting is read, then written, through the same
// descriptor.
int hold_off_oom_killer_at(const char *path) {
  int fd = open_oom_file(path, O_RDWR);
  if (fd < 0) return -1;
  ssize_t n = read_at(fd, saved_oom_score, sizeof saved_oom_score - 1, 0);
  bool ok = n > 0;
  if (ok) saved_oom_score[n] = '\0';
  ok = ok && write(fd, "-1000", 5) == 5;
  int e = errno;
  close(fd);
  errno = e;
  if (!ok) return -1;
  oom_held = true;
  return 0;
}

int release_oom_guard_at(const char *path) {
  if (!oom_held) return 0;
  oom_held = false;
  return write_oom_score(path, saved_oom_score);
}

void hold_off_oom_killer() {
  if (hold_off_oom_killer_at(kOomScoreAdj) != 0)
    fprintf(stderr, "imgwrite: cannot keep the out-of-memory killer from the burn (%s): going on\n",
            strerror(errno));
}

void release_oom_guard() { release_oom_guard_at(kOomScoreAdj); }
