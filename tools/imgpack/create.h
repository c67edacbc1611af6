// SPDX-License-Identifier: Apache-2.0
// imgpack create: an image from its part files.
#pragma once

#include <string>

#include "image/pack.h"

struct create_options {
  std::string out;
  std::string layout;
  std::string kernel;
  std::string rootfs;
  std::string nvram;       // empty: no nvram
  std::string bundle_dir;  // full images only
  std::string rescue;      // full images only
  std::string name;        // empty: the default for the kind
  std::string from;        // a manifest: the image is rebuilt from it alone
  bool full = false;
};

// The bundle piece files, in directory order.
extern const char *const kBundlePieceFiles[imgfmt::kBundlePieces];

// What makes the options unusable before any file is read ("" when nothing):
// a missing required option, a kind without its parts, a bad name.
std::string check_create_options(const create_options &o);

// Checks the options, reads every part and packs the image; 0, or -1 with
// `err` set. Warnings (regions the burner needs but the layout lacks) go to
// `warnings`, one per line.
int build_image(const create_options &o, bytes *image, std::string *warnings, std::string *err);

// The subcommand: argv after "create"; returns the exit status.
int create_command(int argc, char **argv);
