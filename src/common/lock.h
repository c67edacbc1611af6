// One burn at a time. A watchdog that restarts the caller may start a second
// burner while the first still runs; both would share every work file in /tmp
// and every partition, so the second must stop before it touches anything.
#pragma once

// The file whose lock stands for the whole device: its first partition. Only
// root can open it, and /dev is not world-writable, so no other user can hold
// the lock or move it elsewhere with a planted link.
constexpr const char *kBurnLockPath = "/dev/mtd0";

// Opens `path` for locking without following a final link; fd or -1.
int open_lock_file(const char *path);

// An advisory flock, not an fcntl lock: fcntl locks vanish as soon as the
// process closes any descriptor of the file, which the writer does with every
// partition it opens. 0, or -1 when another open of the file holds it.
int try_lock_file(int fd);

// Takes the lock on `path` for the rest of the process; the kernel drops it
// when the process ends, however it ends, so a killed burn never blocks the
// next. On failure one line on stderr says why; 0 or -1.
int take_burn_lock_at(const char *path);
int take_burn_lock();
