// SPDX-License-Identifier: Apache-2.0
#include "control/burn.h"

#include <cstdio>

#include "common/progress.h"
#include "common/status.h"
#include "common/sys.h"
#include "control/entry.h"
#include "control/sequence.h"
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

// Every step runs whatever the earlier ones returned; the burn counts only if
// every region of it was written and verified.
bool run_steps(const burn_sequence &seq, const burn_paths &paths) {
  bool all_ok = true;
  for (int s = 0; s < seq.step_count; s++) {
    const burn_step &step = seq.steps[s];
    printf("%s\n", step.progress);
    progress_step(s + 1, step.progress);
    run_command(step.command);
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
