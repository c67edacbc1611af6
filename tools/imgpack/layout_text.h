// SPDX-License-Identifier: Apache-2.0
// The human-written layout file: one region per line, its name and its flash
// address in hexadecimal (with or without 0x), and optionally "spare=HEX", the
// entry's second word, which the burner does not use (0 when not given).
// Everything from a `#` to the end of its line is a comment; blank lines are
// allowed.
//
//   # boot area
//   hw-setting   0x0
//   kernel       80000   # start of mtd1
//   rescue       b80000  spare=0x1
#pragma once

#include <string>
#include <vector>

#include "image/pack.h"

// A 32-bit hexadecimal word as the layout file writes it, 0x optional.
bool parse_address(const std::string &word, uint32_t *address);

// The regions in file order, each line checked against the packer's table
// rules as the table grows; 0, or -1 with `err` as "FILE:LINE: reason".
int parse_layout_text(const std::string &text, const std::string &file_name,
                      std::vector<layout_region> *regions, std::string *err);

// Reads and parses the input `path` (files.h) and packs the 1024-byte table;
// 0, or -1 with `err`.
int load_layout_file(const std::string &path, std::vector<layout_region> *regions, bytes *table,
                     std::string *err);
