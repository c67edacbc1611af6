#include "control/entry.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "common/items.h"
#include "common/lock.h"
#include "common/sys.h"
#include "control/burn.h"
#include "flash/census.h"
#include "image/container.h"

char image_path[kImagePathSize];

namespace {
constexpr const char *kSnapshotDir = "/tmp/proc";
constexpr const char *kSnapshot = "/tmp/proc/mtd";
constexpr const char *kMakeSnapshotDir = "mkdir /tmp/proc";
constexpr const char *kTakeSnapshot = "cp -f /proc/mtd /tmp/proc/";

// Refused before anything runs: a truncated path would name another file.
int check_arguments(int argc, char **argv) {
  if (argc < 2 || !argv[1]) {
    fprintf(stderr, "usage: imgwrite IMAGE\n");
    return -1;
  }
  if (strlen(argv[1]) >= kImagePathSize) {
    fprintf(stderr, "imgwrite: image path longer than %d characters, refused\n",
            kImagePathSize - 1);
    return -1;
  }
  return 0;
}

// The copy goes through `cp`, which would follow a link planted at the fixed
// names; such links are removed first so the copy lands in /tmp.
void snapshot_partitions() {
  drop_planted_link(kSnapshotDir);
  drop_planted_link(kSnapshot);
  run_command(kMakeSnapshotDir);
  run_command(kTakeSnapshot);
}

// The caller expects the image to be opened up to everyone. A link is left as
// it is: its target may be any file on the device.
void open_up_image() { fchmodat(AT_FDCWD, image_path, 0777, AT_SYMLINK_NOFOLLOW); }

void point_slots_at_image() {
  items.nvram.path = image_path;
  items.rescue.path = image_path;
  items.rootfs_r.path = image_path;
  items.kernel.path = image_path;
}
}  // namespace

int imgwrite_main(int argc, char **argv) {
  if (check_arguments(argc, argv) != 0) return -1;
  if (take_burn_lock() != 0) return -1;
  memset(image_path, 0, sizeof image_path);
  full_image = 0;
  printf("\nBurn firmware start...\n");
  scan_partitions();
  snapshot_partitions();
  strcpy(image_path, argv[1]);
  open_up_image();
  point_slots_at_image();
  if (parse_image(image_path) != 0) return -1;
  return run_burn_sequence();
}
