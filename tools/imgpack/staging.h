// SPDX-License-Identifier: Apache-2.0
// Where imgpack makes what it writes, and how that reaches OUT.
//
// Root may run imgpack with OUT in a directory another user can write. A
// temporary name there is that user's to swap, between any two steps, for a
// directory or a link of their own: whatever root then writes, hands to
// swugenerator or renames by that name is theirs, and a link in it leads
// root's writes into root's own files. So nothing is made beside OUT. It is
// made in a fresh directory of this user's alone, in a place where nobody
// else can rename or replace that directory ($TMPDIR or /tmp, which must
// pass the trust rule), every file created O_EXCL|O_NOFOLLOW through the
// directory's descriptor, and moved onto OUT in one rename between directory
// descriptors. OUT's own directory is held as a descriptor resolved by the
// trust rule, so a link another user owns on the way to it is never followed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/trust.h"
#include "image/pack.h"

// The modes imgpack's outputs have always had: what a new file or directory
// gets under the process's umask.
mode_t new_file_mode();
mode_t new_dir_mode();

// A fresh directory "imgpack.XXXXXXXX", mode 0700 and this user's, in $TMPDIR
// when that is an absolute path, else in /tmp. Removed, with all that is in
// it, through its descriptor when the object goes.
class staging_dir {
 public:
  staging_dir() = default;
  staging_dir(const staging_dir &) = delete;
  staging_dir &operator=(const staging_dir &) = delete;
  ~staging_dir();

  // 0, or -1 with `err` saying why (a base another user could change is
  // refused, not used).
  int make(std::string *err);
  // Open O_RDONLY|O_DIRECTORY: a directory descriptor for the *at calls.
  int fd() const { return fd_; }
  // Its path, for programs that take names (swugenerator). The name leads to
  // this directory for as long as it exists: every directory and link on the
  // way is root's or this user's, and in the sticky or private base nobody
  // else can rename it.
  const std::string &path() const { return path_; }

 private:
  int base_ = -1, fd_ = -1;
  std::string name_, path_;
};

// OUT, as the trust rule found it: its directory held, and its name there.
struct destination {
  std::string path;  // as given, for messages
  trusted_name at;
  destination() = default;
  destination(const destination &) = delete;
  destination &operator=(const destination &) = delete;
  ~destination();
};

// Resolves all of `path` but its last component, following a link on the way
// only when root or this user owns it (OUT's directory itself may be
// anyone's). 0, or -1 with `err` set.
int resolve_destination(const std::string &path, destination *d, std::string *err);

// 0 when nothing stands at `d`, or a regular file or a link (which a rename
// replaces, never its target); -1 with `err` set for anything else: a rename
// would replace a device node or a FIFO, even /dev/null.
int check_replaceable(const destination &d, std::string *err);
// 0 when nothing or an empty directory stands at `d` (never a link to one).
int check_empty_or_missing(const destination &d, std::string *err);

// Creates `name` in the directory `dir` (O_EXCL|O_NOFOLLOW, 0600), writes the
// `size` bytes at `data` into it and gives it `mode`; `shown` names it in
// messages. 0, or -1 with `err` set.
int write_file_at(int dir, const char *name, const uint8_t *data, size_t size, mode_t mode,
                  const std::string &shown, std::string *err);

// Moves the regular file `name` of the staging directory `stage` (which must
// be this user's, with one link) onto `d`, flushed and with new_file_mode():
// one renameat on the same file system; across file systems, a copy made
// through descriptors under a fresh name in OUT's directory, renamed onto OUT.
// `failure` leads the message when the last rename fails ("cannot rename the
// update onto"). 0, or -1 with `err` set and nothing left in OUT's directory.
int publish_file(int stage, const char *name, const destination &d, const std::string &failure,
                 std::string *err);

// The same for the directory `name` of `stage`, onto an absent or empty `d`:
// across file systems the copy is a fresh private directory in OUT's
// directory, each file and directory given the mode it had in `stage`.
int publish_tree(int stage, const char *name, const destination &d, const std::string &failure,
                 std::string *err);

// Writes `data` to OUT at `path` as create does: staged, flushed, then moved
// onto OUT as publish_file() says; refused as check_replaceable() says. A
// reader of OUT sees the old file or the whole new one, never a part. 0, or
// -1 with `err` set and nothing left behind.
int replace_file(const std::string &path, const bytes &data, std::string *err);

// Removes `name` in `dir` and, when it is a directory, all that is in it,
// through descriptors: a link is removed, never followed.
void remove_tree_at(int dir, const char *name);
