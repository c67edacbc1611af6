// SPDX-License-Identifier: Apache-2.0
// The program's entry: start-up, image intake, then the burn stage.
#pragma once

// The image path as given on the command line; the image-backed item slots
// point here, and the burn stage removes the image by it after success.
constexpr int kImagePathSize = 256;
extern char image_path[kImagePathSize];

// The tools the external commands run from /tmp, as root.
struct tool_paths {
  const char *shared_dir;  // where they live: /tmp
  const char *bin_dir;
  const char *busybox;
  const char *lib_dir;
};

struct startup_paths {
  const char *snapshot_dir;
  const char *snapshot;
  const char *make_dir;  // the commands that take the snapshot
  const char *take_snapshot;
  tool_paths tools;
};

// 0 when every tool and library the commands run is root's alone, in a
// directory where nobody can move another user's files (root's, and sticky
// where anyone may write); otherwise -1 after a line on stderr, before
// anything has run.
int check_tools_at(const tool_paths &tools);

// Takes the partition list snapshot into a directory nobody else can write,
// and loads it for the lookups.
void snapshot_partitions_at(const startup_paths &paths);

// The whole program; returns the exit status (0, or -1 seen as 255).
int imgwrite_main(int argc, char **argv);
