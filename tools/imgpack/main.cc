// SPDX-License-Identifier: Apache-2.0
// imgpack: builds firmware images for imgwrite and explains how imgwrite
// would treat one.
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "create.h"
#include "extract.h"
#include "imgwrite_version.h"
#include "report.h"
#include "swu.h"

// Picks a subcommand by the first word of the command line and returns its status as the exit
// status of the process. A subcommand receives only the arguments after its name, so its argv[0]
// is its first own argument and not a program name. A missing or unknown command ends in
// usage_error(), while the version and help requests print and succeed.
int main(int argc, char **argv) {
  if (argc < 2) return usage_error("", "no command given");
  const char *command = argv[1];
  if (strcmp(command, "create") == 0) return create_command(argc - 2, argv + 2);
  if (strcmp(command, "info") == 0) return info_command(argc - 2, argv + 2);
  if (strcmp(command, "extract") == 0) return extract_command(argc - 2, argv + 2);
  if (strcmp(command, "swu") == 0) return swu_command(argc - 2, argv + 2);
  if (strcmp(command, "--version") == 0) return puts("imgpack " IMGWRITE_VERSION), kExitOk;
  if (strcmp(command, "help") == 0 || strcmp(command, "--help") == 0 || strcmp(command, "-h") == 0)
    return print_main_help(), kExitOk;
  return usage_error("", std::string("unknown command ") + command);
}
