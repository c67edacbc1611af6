// SPDX-License-Identifier: Apache-2.0
// The few system services every module shares: running an external command,
// the burner's private work files in a /tmp that every user can write, and the
// checks that keep other users' files out of what runs or is decided on.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

#include "common/mac.h"

// Runs `cmd` through the command interpreter and waits; the exit status is
// returned but the burner's callers ignore it.
int run_command(const char *cmd);

// When set (by tests only), commands are appended to this file, one per line,
// instead of being run; "-" records them on stdout, among the program's lines.
extern const char *command_record_path;

// Whatever stands at `path` is replaced by a new file, never written through a
// link and never an existing file: a file another user planted keeps its owner
// and mode through a plain create-or-truncate, and with them the means to
// rewrite it later. Open for reading and writing; fd or -1 (a directory at
// `path` is not replaced).
int create_work_file(const char *path);

// Removes the work file's name (never what a link there points to), in its
// directory as the rule resolves it; 0 or -1.
int remove_work_file(const char *path);

// 0 when `path`, every directory on its way and (for a directory) every
// entry below it pass the trust rule for what root runs (common/trust.h):
// root's, writable by neither group nor others, links only root's; otherwise
// -1 after a line on stderr. Commands that run as root from /tmp must not be
// anyone else's to change, nor anything they are reached through.
int check_root_only(const char *path);

// 0 when `path` is a root-owned directory in which nobody but root and each
// entry's owner may remove or rename an entry: not writable by others, or
// sticky. Every guarantee about the work files rests on it. Otherwise -1
// after a line on stderr.
int check_shared_dir(const char *path);

// Makes sure `path` is a directory of root's that nobody else may write: what
// stands there otherwise is renamed aside, never followed, and a new
// directory made. 0, or -1 when that cannot be done.
int make_private_dir(const char *path);

// Renames whatever stands at `path` (a file, a link, a directory with
// anything in it) to `path`.untrusted. and eight hexadecimal digits, never
// following or entering it; 0, or -1 when that cannot be done.
int move_aside(const char *path);

// Leaves no name at `path`: a file or link is removed (never what a link
// points to), a directory moved aside. 0, or -1.
int clear_name(const char *path);

// Holds SIGPIPE blocked from now on, in the burner only: every command runs
// with the signal mask the burner started with. discard_broken_pipe() takes
// back one that a write to a closed pipe raised, before it can be delivered.
void hold_broken_pipe();
void discard_broken_pipe();

// The commands run through the shell as root: PATH becomes a fixed list of
// system directories, and what would change how the shell or the dynamic
// loader behaves is dropped from the environment. Call before the first.
void fix_environment();

// Keeps the out-of-memory killer from choosing the burner (and the commands
// it starts, which inherit the setting) while it changes the flash: a burn
// killed half way leaves a device that does not boot. Says on stderr when it
// cannot; the burn goes on. release_oom_guard() puts back what was there.
void hold_off_oom_killer();
void release_oom_guard();
int hold_off_oom_killer_at(const char *path);
int release_oom_guard_at(const char *path);

// Reads a whole regular file that is root's and writable by
// neither group nor others, reached as the trust rule says (common/trust.h),
// into memory (malloc'd, NUL-ended; `*length` without the NUL). 0, or -1 when
// it is missing, anyone else's, larger than `max` or unreadable.
int read_trusted_file(const char *path, size_t max, char **data, size_t *length);

// Up to `n` bytes at `at`, fewer only where the file ends; -1 on an error.
// Interrupted or short transfers are retried.
ssize_t read_at(int fd, void *buf, size_t n, off_t at);

// A fresh secret key from the kernel's random source; 0 or -1.
int draw_key(mac_key *key);
