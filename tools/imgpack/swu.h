// SPDX-License-Identifier: Apache-2.0
// imgpack swu: a signed SWUpdate update that burns an image with imgwrite.
#pragma once

#include <string>

struct swu_options {
  std::string image, out, key, cert, mtd;
  std::string board, revision;  // board "" when --hardware is not given
  std::string version;
};

// sw-description for the image, which the update carries as kImageName.
std::string sw_description(const swu_options &o);
// Splits BOARD:REV, requires a version SWUpdate compares as numbers and checks every value that
// goes into sw-description or onto swugenerator's command line; "" when all is well, else why not.
std::string check_swu_options(const std::string &hardware, swu_options *o);

// The subcommand: argv after "swu"; returns the exit status.
int swu_command(int argc, char **argv);
