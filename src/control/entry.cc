#include "control/entry.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "common/items.h"
#include "common/lock.h"
#include "common/sys.h"
#include "control/burn.h"
#include "flash/census.h"
#include "flash/layout.h"
#include "image/container.h"

char image_path[kImagePathSize];

namespace {
constexpr startup_paths kStartupPaths = {
    "/tmp/proc",
    "/tmp/proc/mtd",
    "mkdir /tmp/proc",
    "cp -f /proc/mtd /tmp/proc/",
    {"/tmp", "/tmp/bin", "/tmp/bin/busybox", "/tmp/lib"},
};

int refuse_path(const char *why) {
  fprintf(stderr, "imgwrite: image path %s, refused\n", why);
  return -1;
}

// The path is printed among the status lines: one that could end a line or
// spell a status token could forge what the caller reads, and a truncated
// one would name another file.
int check_arguments(int argc, char **argv) {
  if (argc < 2 || !argv[1]) {
    fprintf(stderr, "usage: imgwrite IMAGE\n");
    return -1;
  }
  const char *path = argv[1];
  if (strlen(path) >= kImagePathSize) return refuse_path("longer than 255 characters");
  for (const char *p = path; *p; p++)
    if ((unsigned char)*p < 0x20 || *p == 0x7F) return refuse_path("holds a control character");
  if (strstr(path, "Maintenance_")) return refuse_path("holds a status token");
  return 0;
}

void point_slots_at_image() {
  items.nvram.path = image_path;
  items.rescue.path = image_path;
  items.rootfs_r.path = image_path;
  items.kernel.path = image_path;
}
}  // namespace

int check_tools_at(const tool_paths &tools) {
  if (check_shared_dir(tools.shared_dir) != 0) return -1;
  for (const char *p : {tools.bin_dir, tools.busybox, tools.lib_dir})
    if (check_root_only(p) != 0) return -1;
  return 0;
}

// `cp` writes into whatever stands at the directory and follows a link at the
// file: the directory is made root's alone first, or the copy is not taken at
// all, and the copy is then read once, if it is root's own file.
void snapshot_partitions_at(const startup_paths &paths) {
  if (make_private_dir(paths.snapshot_dir) != 0) {
    fprintf(stderr, "imgwrite: cannot make %s root's alone; no partition list\n",
            paths.snapshot_dir);
    return;
  }
  // A name another user linked to the old copy would keep its inode, and
  // `cp -f` would write into it: the copy must be a new file.
  clear_name(paths.snapshot);
  run_command(paths.make_dir);
  run_command(paths.take_snapshot);
  load_snapshot(paths.snapshot);
}

int imgwrite_main(int argc, char **argv) {
  umask(022);
  if (check_arguments(argc, argv) != 0) return -1;
  fix_environment();
  if (take_burn_lock() != 0) return -1;
  if (check_tools_at(kStartupPaths.tools) != 0) return -1;
  memset(image_path, 0, sizeof image_path);
  full_image = 0;
  printf("\nBurn firmware start...\n");
  scan_partitions();
  snapshot_partitions_at(kStartupPaths);
  strcpy(image_path, argv[1]);
  point_slots_at_image();
  int taken = parse_image(image_path, snapshot_flash_size());
  protect_image();
  if (taken != 0) return -1;
  return run_burn_sequence();
}
