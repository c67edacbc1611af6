// SPDX-License-Identifier: Apache-2.0
// The one rule for every name root acts on. Another user may write the image,
// its directory and anything in /tmp at any moment, and the kernel may not
// protect links: a name is therefore never handed to the kernel whole.
//
// - A name is resolved one component at a time from / (or the working
//   directory), each directory opened O_PATH|O_NOFOLLOW beneath the last.
// - A symbolic link is followed only when root, or the user running the
//   program, owns it: what the kernel's protected_symlinks does for root in a
//   sticky directory, here in every directory and whatever the sysctl says.
// - With TRUST_DIRS, every directory on the resolved path (those reached
//   through links too) must be root's or the user's and writable by neither
//   group nor others, unless it is sticky: in a sticky directory nobody else
//   can rename or remove what its owner keeps there. What root executes, locks
//   on or decides from must not be anyone else's to swap.
// - With TRUST_FILE, the object itself must be root's or the user's and
//   writable by neither group nor others.
// - The object is looked at before it is opened: held O_PATH, fstat'ed, and
//   reopened through that descriptor, so what was judged is what is opened. A
//   file to read must be a regular file on an ordinary file system; a device
//   node, FIFO or socket is never opened, nor anything of procfs, sysfs and
//   the like (whose reads may block or act).
#pragma once

#include <fcntl.h>
#include <linux/limits.h>
#include <sys/stat.h>

#include <cstddef>

enum : unsigned {
  TRUST_DIRS = 1u << 0,
  TRUST_FILE = 1u << 1,
  // A kernel attribute file under /sys is what the caller wants: allowed.
  TRUST_PSEUDO_FS = 1u << 2,
};

// Where a name was found: its directory, held O_PATH, and the name in it as
// given (a final link not followed). The directory stays the same directory
// whatever is renamed above it.
struct trusted_name {
  int dir = -1;
  char name[NAME_MAX + 1] = {};
};

// Why the last call below refused, as a phrase that follows the path in a
// message ("is reached through a link another user owns"), or the system's
// reason.
const char *trust_failure();
// True when the rule refused; false when a system call failed (errno says
// why: ENOENT for a name that is not there).
bool trust_refused();

// `path` when absolute, else the working directory's path and `path`, into
// `out`: what TRUST_DIRS needs to judge a relative name's directories above
// the working directory too. 0, or -1 when the working directory cannot be
// found or the result does not fit.
int absolute_name(const char *path, char *out, size_t size);

// Resolves all of `path` but its last component; `out->dir` is the directory
// (for TRUST_DIRS, one that passed the rule) and `out->name` the last
// component. 0, or -1 with trust_failure() set. Close out->dir when done.
int resolve_parent(const char *path, unsigned rules, trusted_name *out);

// The same from an open directory, `path` relative to it.
int resolve_parent_at(int start, const char *path, unsigned rules, trusted_name *out);

// Resolves all of `path`, a final link too when the rule allows, to an O_PATH
// descriptor of the object; `where` (may be null) gets the name as given.
// The object is checked by the rules; its type is the caller's to judge. The
// descriptor, or -1.
int resolve_object(const char *path, unsigned rules, trusted_name *where);
int resolve_object_at(int start, const char *path, unsigned rules, trusted_name *where);

// Opens `path` for reading: a regular file on an ordinary file system,
// opened O_RDONLY|O_NONBLOCK|O_NOCTTY|O_CLOEXEC from its O_PATH descriptor
// (non-blocking is left set). The descriptor, or -1.
int open_trusted_read(const char *path, unsigned rules, trusted_name *where);
// The same from an open directory, `path` relative to it (with TRUST_DIRS,
// that directory is the caller's to have judged).
int open_trusted_read_at(int start, const char *path, unsigned rules, trusted_name *where);

// For a program an ordinary user runs on that user's own names: `path`
// resolved by the kernel, as for any program (every link followed), to an
// O_PATH descriptor; `where` (may be null) gets the directory the name was
// found in and the name as given. Nothing is judged: the object's type is
// the caller's to judge. The descriptor, or -1 with trust_failure() set.
int resolve_plain_at(int start, const char *path, trusted_name *where);
// What open_trusted_read_at() opens, reached as resolve_plain_at() reaches
// it: still never a FIFO, socket or device node, nor a pseudo file system's.
int open_plain_read_at(int start, const char *path, trusted_name *where);

// Reopens an O_PATH descriptor with `flags` (no O_CREAT): the same object,
// whatever its name leads to now. The new descriptor, or -1.
int reopen_object(int object, int flags);

// Opens a flash partition for `flags`: a character device (or, where the
// partitions are stood in for, a regular file) of root's or the user's,
// reached through directories the rule trusts. Never a FIFO or socket.
int open_trusted_device(const char *path, int flags);

// Whether `st` has an owner the rule trusts and no write for group or others.
bool owned_and_private(const struct stat &st);

// Whether a directory passes TRUST_DIRS: an owner the rule trusts, and no
// write for group or others unless it is sticky.
bool trusted_directory(const struct stat &st);
