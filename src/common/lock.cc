#include "common/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
// Kept open, never closed: closing it would release the lock. Not inherited
// by the erase commands, so a tool left running by a killed burner holds
// nothing.
int held_lock = -1;
}  // namespace

int open_lock_file(const char *path) { return open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }

int try_lock_file(int fd) {
  int r;
  do r = flock(fd, LOCK_EX | LOCK_NB);
  while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : -1;
}

int take_burn_lock_at(const char *path) {
  int fd = open_lock_file(path);
  if (fd < 0) {
    fprintf(stderr, "imgwrite: cannot open %s (%s), refused\n", path, strerror(errno));
    return -1;
  }
  if (try_lock_file(fd) != 0) {
    int e = errno;
    close(fd);
    if (e == EWOULDBLOCK)
      fprintf(stderr, "imgwrite: another burn is in progress, refused\n");
    else
      fprintf(stderr, "imgwrite: cannot lock %s (%s), refused\n", path, strerror(e));
    return -1;
  }
  held_lock = fd;
  return 0;
}

int take_burn_lock() { return take_burn_lock_at(kBurnLockPath); }
