// SPDX-License-Identifier: Apache-2.0
// One burn at a time. A watchdog that restarts the caller may start a second
// burner while the first still runs; both would share every work file in /tmp
// and every partition, so the second must stop before it touches anything.
#pragma once

// The lock stands for the whole device. It is a file only root can open, in
// a directory only root can write: a lock on anything another user can open
// (a partition node readable by all, say) is one that user can hold, and
// with it keep every burn from running.
struct lock_path {
  const char *dir;
  const char *name;
};
inline constexpr lock_path kBurnLock = {"/run", "imgwrite.lock"};

// Opens (creating it, mode 600) the lock file `name` in `dir`, never through
// a link; fd, or -1 after a line on stderr when the directory or the file is
// not the burner's own user's alone to write (the file: to open at all).
int open_lock_file(const lock_path &path);

// An advisory flock, not an fcntl lock: fcntl locks vanish as soon as the
// process closes any descriptor of the file, which the writer does with every
// partition it opens. 0, or -1 when another open of the file holds it.
int try_lock_file(int fd);

// Takes the lock for the rest of the process; the kernel drops it when the
// process ends, however it ends, so a killed burn never blocks the next. On
// failure one line on stderr says why; 0 or -1.
int take_burn_lock_at(const lock_path &path);
int take_burn_lock();
