// SPDX-License-Identifier: Apache-2.0
#include "control/entry.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "common/items.h"
#include "common/lock.h"
#include "common/progress.h"
#include "common/sys.h"
#include "control/burn.h"
#include "flash/census.h"
#include "flash/layout.h"
#include "image/container.h"
#include "imgwrite_version.h"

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

constexpr const char *kUsage = "usage: imgwrite [--progress FD] [--check] [--] IMAGE\n";

int usage() {
  fputs(kUsage, stderr);
  return -1;
}

constexpr const char *kHelp =
    "       imgwrite --help | --version\n"
    "\n"
    "Burns the firmware IMAGE, a file on this device, into its MTD flash\n"
    "partitions and reports on standard output in status lines; exit status 0\n"
    "when every region was written and verified, 255 otherwise.\n"
    "\n"
    "  --progress FD  write progress events to descriptor FD\n"
    "  --check        check the image and the flash, erase nothing\n"
    "  --             the next argument is the image, even if it begins with -\n"
    "  --help         print this and exit\n"
    "  --version      print the version and exit\n"
    "\n"
    "See imgwrite(8).\n";

// --help and --version answer before anything else is looked at, wherever
// they stand among the options: no lock, no channel, nothing read. 1 when
// one was answered.
int answer_info(int argc, char **argv) {
  for (int i = 1; i < argc && argv[i] && argv[i][0] == '-' && strcmp(argv[i], "--") != 0; i++) {
    if (strcmp(argv[i], "--help") == 0) {
      fputs(kUsage, stdout);
      fputs(kHelp, stdout);
      return 1;
    }
    if (strcmp(argv[i], "--version") == 0) {
      puts("imgwrite " IMGWRITE_VERSION);
      return 1;
    }
    // FD, not an option: --progress --help reads --help as a descriptor.
    if (strcmp(argv[i], "--progress") == 0) i++;
  }
  return 0;
}

// A descriptor number in decimal, nothing else; -1 otherwise.
int parse_descriptor(const char *text) {
  long fd = 0;
  for (const char *p = text; *p; p++) {
    if (*p < '0' || *p > '9' || fd > 99999) return -1;
    fd = fd * 10 + (*p - '0');
  }
  return *text ? int(fd) : -1;
}

bool check_only = false;

// --progress FD: the channel opens at once, so that even a refusal of what
// follows ends with its last line. A reader of the channel follows stdout
// live too: it is line-buffered then (the same bytes; a line without a
// newline still runs into the next).
int take_progress(const char *text) {
  int fd = text ? parse_descriptor(text) : -1;
  if (fd < 0) {
    fprintf(stderr, "imgwrite: --progress needs a descriptor number\n");
    return -1;
  }
  if (progress_open(fd) != 0) return -1;
  // Refused, the lines still come, only later.
  // NOLINTNEXTLINE(cert-err33-c)
  setvbuf(stdout, nullptr, _IOLBF, 0);
  return 0;
}

// [--progress FD] [--check] [--] IMAGE, the options in any order; anything
// after the image is not read. The image's index in argv, or -1 after a line
// on stderr.
int parse_options(int argc, char **argv) {
  int i = 1;
  for (; i < argc && argv[i] && argv[i][0] == '-'; i++) {
    if (strcmp(argv[i], "--") == 0) {
      i++;
      break;
    }
    if (strcmp(argv[i], "--check") == 0) {
      check_only = true;
    } else if (strcmp(argv[i], "--progress") == 0) {
      if (take_progress(i + 1 < argc ? argv[i + 1] : nullptr) != 0) return -1;
      i++;
    } else {
      fprintf(stderr,
              "imgwrite: unknown option %s (an image path that begins with - "
              "is given after --)\n",
              argv[i]);
      return -1;
    }
  }
  return i < argc && argv[i] ? i : usage();
}

// The path is printed among the status lines: one that could end a line or
// spell a status token could forge what the caller reads, and a truncated
// one would name another file.
int check_path(const char *path) {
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

// Start-up, intake and the burn stage, for an image path already checked.
int burn_image(const char *path) {
  fix_environment();
  if (take_burn_lock() != 0) return -1;
  if (check_tools_at(kStartupPaths.tools) != 0) return -1;
  memset(image_path, 0, sizeof image_path);
  full_image = 0;
  printf("\nBurn firmware start...\n");
  scan_partitions();
  snapshot_partitions_at(kStartupPaths);
  // Check_path() refused any path over 255 characters; image_path holds 256.
  // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.strcpy)
  strcpy(image_path, path);
  point_slots_at_image();
  if (parse_image(image_path, snapshot_flash_size()) != 0) return -1;
  return check_only ? run_check_only() : run_burn_sequence();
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

// The progress channel's last line ends every run that opened one, a run
// refused for its arguments too.
int imgwrite_main(int argc, char **argv) {
  if (answer_info(argc, argv)) return fflush(stdout) == 0 ? 0 : -1;
  umask(022);
  int image = parse_options(argc, argv);
  int result = image >= 0 && check_path(argv[image]) == 0 ? burn_image(argv[image]) : -1;
  progress_end(result == 0);
  return result;
}
