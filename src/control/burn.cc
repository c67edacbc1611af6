// SPDX-License-Identifier: Apache-2.0
#include "control/burn.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>

#include "common/progress.h"
#include "common/status.h"
#include "common/sys.h"
#include "common/trust.h"
#include "control/entry.h"
#include "control/sequence.h"
#include "flash/device.h"
#include "image/container.h"

namespace {
#define ERASE_ALL(n) \
  "LD_LIBRARY_PATH=\"/tmp/lib\" /tmp/bin/busybox flash_eraseall /dev/mtd" #n " > /dev/null 2>&1"
constexpr const char *kEraseTag = "/usr/bin/flash_erase /dev/mtd2 0x6F8000 1 > /dev/null 2>&1";

const burn_step kFullSteps[] = {
    {"erase rootfs tags", kEraseTag, -1, {}, 0},
    {"upgrade rescue...", ERASE_ALL(3), 3, {{"rescue", &items.rescue}}, 1},
    {"upgrade kernel...", ERASE_ALL(1), 1, {{"kernel", &items.kernel}}, 1},
    {"upgrade rootfs-r...", ERASE_ALL(2), 2, {{"rootfs-r", &items.rootfs_r}}, 1},
    {"upgrade u-boot...",
     ERASE_ALL(0),
     0,
     {{"hw-setting", &items.hw_setting},
      {"u-boot", &items.u_boot},
      {"flash-layout", &items.flash_layout},
      {"u-env", &items.u_env}},
     4},
    {"erase etc...", ERASE_ALL(4), 4, {}, 0},
};

const burn_step kRegularSteps[] = {
    {"erase rootfs tags", kEraseTag, -1, {}, 0},
    {"upgrade kernel...", ERASE_ALL(1), 1, {{"kernel", &items.kernel}}, 1},
    {"upgrade rootfs-r...", ERASE_ALL(2), 2, {{"rootfs-r", &items.rootfs_r}}, 1},
};
#undef ERASE_ALL

constexpr burn_paths kBurnPaths = {kLayoutPaths, kBundlePaths};

// What a command's status says, for the line that reports it.
// Each line is at most 50 characters, and the caller gives 64 bytes.
// NOLINTBEGIN(cert-err33-c)
void describe_status(int status, char *out, size_t size) {
  if (status == -1)
    snprintf(out, size, "the erase command could not be run");
  else if (WIFEXITED(status))
    snprintf(out, size, "the erase command's exit status is %d", WEXITSTATUS(status));
  else
    snprintf(out, size, "the erase command was killed by signal %d", WTERMSIG(status));
}
// NOLINTEND(cert-err33-c)

// The partition the step's command erases: the tag erase names none to erase
// whole, and erases one block of the rootfs partition.
int erased_partition(const burn_step &step) {
  return step.erased_partition >= 0 ? step.erased_partition : kTagErasePartition;
}

// The device the step erases: the whole partition, or, for the tag erase,
// the one block at the tag's offset.
int open_erased_range(const burn_step &step, const layout_paths &paths, char *device, size_t size,
                      uint64_t *from, uint64_t *to, device_info *d) {
  int n = snprintf(device, size, "%s%d", paths.device_prefix, erased_partition(step));
  if (n < 0 || size_t(n) >= size) return -1;
  int fd = open_trusted_device(device, O_RDONLY);
  if (fd < 0) return -1;
  *d = query_device(fd);
  *from = 0;
  *to = d->size;
  if (step.erased_partition < 0) {
    uint64_t block = erase_block_size(*d);
    *from = kTagEraseOffset / block * block;
    *to = std::min(d->size, *from + block);
  }
  return fd;
}

// A step with regions has their writes to notice a failed erase (each page
// must read erased before it is programmed); an erase-only step has none, so
// what it promises to leave empty is read back. A command that says it failed
// fails the burn either way: what lies outside a region may not be erased.
int check_erase(const burn_step &step, int status, const layout_paths &paths) {
  char device[PATH_MAX], why[64];
  int problems = 0;
  if (status != 0) {
    describe_status(status, why, sizeof why);
    printf("%s: %s%d not erased whole: %s\n", step.progress, paths.device_prefix,
           erased_partition(step), why);
    problems++;
  }
  if (step.region_count > 0) return problems ? -1 : 0;
  uint64_t from, to, where = 0;
  device_info d;
  int fd = open_erased_range(step, paths, device, sizeof device, &from, &to, &d);
  int e = fd >= 0 ? erased_apart_from_bad_blocks(fd, d, from, to, &where) : -1;
  if (fd >= 0) close(fd);
  if (e == 0)
    printf("%s: %s not erased at 0x%llx\n", step.progress, device, (unsigned long long)where);
  else if (e < 0)
    printf("%s: %s not erased: it cannot be read back\n", step.progress,
           fd >= 0 ? device : "the partition");
  return problems || e != 1 ? -1 : 0;
}

// Every step runs whatever the earlier ones returned; the burn counts only if
// every erase did what it promises and every region was written and verified.
bool run_steps(const burn_sequence &seq, const burn_paths &paths) {
  bool all_ok = true;
  for (int s = 0; s < seq.step_count; s++) {
    const burn_step &step = seq.steps[s];
    printf("%s\n", step.progress);
    progress_step(s + 1, step.progress);
    all_ok &= check_erase(step, run_command(step.command), paths.flash) == 0;
    for (int r = 0; r < step.region_count; r++)
      all_ok &= burn_layout_region_at(step.regions[r].name, step.regions[r].item, paths.flash) == 0;
  }
  return all_ok;
}

// The piece files go in the order their slots are listed, then the table.
void remove_work_files(const burn_paths &paths) {
  if (full_image) {
    const int order[] = {1, 0, 5, 4, 3, 2};
    for (int i : order) remove_work_file(paths.bundle.pieces[i]);
  }
  remove_work_file(paths.flash.layout);
}

int refuse(const burn_paths &paths) {
  status_burn_failed();
  remove_work_files(paths);
  return -1;
}
}  // namespace

const burn_sequence kFullSequence = {kFullSteps, int(sizeof kFullSteps / sizeof kFullSteps[0])};
const burn_sequence kRegularSequence = {kRegularSteps,
                                        int(sizeof kRegularSteps / sizeof kRegularSteps[0])};

int run_burn_sequence() { return run_burn_sequence_with(kBurnPaths); }

namespace {
// Everything before the first erase: the census, the split and the check.
// The sequence to run, or nullptr when the run ends here (its lines printed).
const burn_sequence *prepare(const burn_paths &paths) {
  progress_event("check", nullptr);
  if (!census_taken) {
    printf("no partition census was taken: the size tag has no known place\n");
    refuse(paths);
    return nullptr;
  }
  if (full_image && split_bundle_from(paths.bundle) != 0) return nullptr;
  const burn_sequence &seq = full_image ? kFullSequence : kRegularSequence;
  if (check_sequence(seq, paths) != 0) {
    refuse(paths);
    return nullptr;
  }
  return &seq;
}
}  // namespace

int run_burn_sequence_with(const burn_paths &paths) {
  const burn_sequence *seq = prepare(paths);
  if (!seq) return -1;
  hold_off_oom_killer();
  bool ok = run_steps(*seq, paths);
  release_oom_guard();
  remove_work_files(paths);
  if (!ok) {
    status_burn_failed();
    return -1;
  }
  status_burn_finished();
  remove_image();
  return 0;
}

int run_check_only() { return run_check_only_with(kBurnPaths); }

int run_check_only_with(const burn_paths &paths) {
  if (!prepare(paths)) return -1;
  remove_work_files(paths);
  printf("imgwrite: check passed, nothing erased\n");
  return 0;
}
