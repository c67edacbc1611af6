// SPDX-License-Identifier: Apache-2.0
// Whole-file input and whole transfers.
//
// Every file imgpack reads is an input, and every input is opened here. Run
// as root, an input must pass the trust rule (src/common/trust.h) with
// TRUST_DIRS|TRUST_FILE: root's and writable by nobody else, every directory
// on its resolved path root's and writable by nobody else (or sticky), no
// link another user owns followed. Root may be handed a name in a directory
// another user can write, where that user swaps the file for an older one of
// root's, or for a link or a hard link to a root-only file (a signing key)
// that root would then pack into a file anyone may read. Run by anyone else,
// the name is resolved as for any program: that user reads what they may
// read anyway. Either way only a regular file on an ordinary file system is
// opened, non-blocking, through the descriptor that was looked at: a FIFO
// would hold imgpack in open() for ever, a device node may act when opened.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/trust.h"
#include "image/pack.h"

// -1 after setting `err` to "WHAT PATH: " and the system's reason (errno).
int fail(std::string *err, const std::string &what, const std::string &path);

// The whole of `n` bytes, retried over short transfers and interruptions;
// false on an error or an early end.
bool read_all(int fd, uint8_t *p, size_t n);
bool write_all(int fd, const uint8_t *p, size_t n);

// An input's name for messages: its part and the path as given ("the kernel
// parts/kernel.bin").
std::string input_label(const std::string &part, const std::string &path);

// Opens the input `path` (relative to the directory `start`, or AT_FDCWD)
// for reading, as the rule above says; `where` (may be null) gets the
// directory its name was found in, for names relative to it. The descriptor,
// or -1 with `err` naming the input by `label` and the reason.
int open_input_at(int start, const std::string &path, const std::string &label, trusted_name *where,
                  std::string *err);
// A directory of inputs, held O_PATH, for open_input_at(): as root, one that
// passes the directory test itself too. The descriptor, or -1 with `err` set.
int open_input_dir_at(int start, const std::string &path, const std::string &label,
                      std::string *err);
// Whether the last of the two calls above was refused by the rule (not a
// regular file, another user's, ...), not missing or unreadable.
bool input_refused();
// A refusal of an input that the caller judged: `err` set to `message`,
// input_refused() true, -1.
int refuse_input(const std::string &message, std::string *err);

// Reads all of the open file `fd`, refusing files over `max_size` bytes; 0,
// or -1 with `err` naming it by `label` and the reason.
int read_open_file(int fd, const std::string &label, uint64_t max_size, bytes *out,
                   std::string *err);
// open_input_at() and read_open_file() in one.
int read_input_at(int start, const std::string &path, const std::string &label, uint64_t max_size,
                  bytes *out, std::string *err);
int read_input(const std::string &path, const std::string &label, uint64_t max_size, bytes *out,
               std::string *err);
