// SPDX-License-Identifier: Apache-2.0
// imgpack extract: an image taken apart into a directory of part files and a
// manifest from which `imgpack create OUT --from DIR/manifest` rebuilds it.
#pragma once

#include <string>
#include <vector>

#include "assess.h"
#include "image/pack.h"

// One file of the extracted directory: bytes of the image, or text made here.
struct part_out {
  std::string name;  // relative to the directory; fixed, never from the image
  const uint8_t *data;
  size_t size;
  std::string text;  // used when data is null
};

// What extract would write for an image that the assessment found whole:
// the part files and the manifest naming them. `notes` says, one per line,
// where a part is kept in a form less easy to edit, and why.
void plan_parts(const uint8_t *image, const assessment &a, std::vector<part_out> *files,
                std::string *notes);

// The subcommand: argv after "extract"; returns the exit status.
int extract_command(int argc, char **argv);
