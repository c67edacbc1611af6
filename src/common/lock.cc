// SPDX-License-Identifier: Apache-2.0
#include "common/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/trust.h"

namespace {
// Kept open, never closed: closing it would release the lock. Not inherited
// by the erase commands, so a tool left running by a killed burner holds
// nothing.
int held_lock = -1;

int refuse(const lock_path &path, const char *why) {
  fprintf(stderr, "imgwrite: lock %s/%s %s, refused\n", path.dir, path.name, why);
  return -1;
}

int refuse_errno(const lock_path &path) {
  char why[128];
  // A strerror() text is far shorter than the 128 bytes.
  // NOLINTNEXTLINE(cert-err33-c)
  snprintf(why, sizeof why, "cannot be opened (%s)", strerror(errno));
  return refuse(path, why);
}

bool owned_alone(const struct stat &st, mode_t others) {
  return st.st_uid == geteuid() && (st.st_mode & others) == 0;
}
}  // namespace

int open_lock_file(const lock_path &path) {
  // The directory by the rule: nothing on its way another user's to swap.
  int dir = resolve_object(path.dir, TRUST_DIRS, nullptr);
  if (dir < 0) return refuse(path, trust_failure());
  struct stat st;
  if (fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || !owned_alone(st, S_IWGRP | S_IWOTH)) {
    close(dir);
    return refuse(path, "is in a directory others may write");
  }
  int fd = openat(dir, path.name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  int e = errno;
  close(dir);
  errno = e;
  if (fd < 0) return refuse_errno(path);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !owned_alone(st, 077)) {
    close(fd);
    return refuse(path, "is not a file only its owner may open");
  }
  return fd;
}

int try_lock_file(int fd) {
  int r;
  do r = flock(fd, LOCK_EX | LOCK_NB);
  while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : -1;
}

int take_burn_lock_at(const lock_path &path) {
  int fd = open_lock_file(path);
  if (fd < 0) return -1;
  if (try_lock_file(fd) != 0) {
    int e = errno;
    close(fd);
    if (e == EWOULDBLOCK)
      fprintf(stderr, "imgwrite: another burn is in progress, refused\n");
    else
      fprintf(stderr, "imgwrite: cannot lock %s/%s (%s), refused\n", path.dir, path.name,
              strerror(e));
    return -1;
  }
  held_lock = fd;
  return 0;
}

int take_burn_lock() { return take_burn_lock_at(kBurnLock); }
