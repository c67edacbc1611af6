// SPDX-License-Identifier: Apache-2.0
#include "image/container.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/bytes.h"
#include "common/items.h"
#include "common/progress.h"
#include "common/status.h"
#include "common/sys.h"
#include "common/trust.h"
#include "image/format.h"

namespace {
bool write_all(int fd, const uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// The length rule needs only the file size and the first word, so a file of
// the wrong length is refused before anything else is read. The word is read
// here once and handed on; a file too short for it has payload length 0.
bool measure(int fd, uint64_t *size, uint32_t *payload_length) {
  struct stat st;
  uint8_t word[4];
  if (fstat(fd, &st) != 0) st.st_size = 0;
  *size = uint64_t(st.st_size);
  bool have_word = pread(fd, word, sizeof word, 0) == ssize_t(sizeof word);
  *payload_length = have_word ? get_le32(word) : 0;
  return have_word;
}

// A payload the flash cannot hold is refused before it is read: the header
// alone must not decide how long the burner reads with the lock held.
int check_length(bool have_word, const char *image_path, uint64_t flash_bytes, uint64_t size,
                 uint32_t payload_length) {
  if (have_word && image_length_ok(size, payload_length)) {
    if (payload_length <= flash_bytes) return 0;
    printf("image payload of 0x%x bytes is larger than the flash (0x%" PRIx64 " bytes)\n",
           payload_length, flash_bytes);
  }
  status_length_failure(image_path);
  return -1;
}

// Resolved by the rule (a link only of root's followed), looked at before it
// is opened, and opened only if it is a regular file on an ordinary file
// system (a device node's open may act, a FIFO's or /proc/kmsg's read block
// with the lock held), root's, and writable by nobody else: the caller cannot
// stage an image safely into another user's file, and the burner can tell.
// Its directories are judged too: in a directory another user may write,
// they choose which file the name leads to (an older image of root's renamed
// over the new one burns as the update asked for), and a hard link they keep
// to a staged image only matters where they can rename it into place. A
// relative name is judged from / through the working directory's path.
// The descriptor and its directory stay open for the rest of the run.
int open_image(const char *image_path) {
  trusted_name where;
  char absolute[PATH_MAX];
  if (absolute_name(image_path, absolute, sizeof absolute) != 0) {
    fprintf(stderr, "imgwrite: %s cannot be resolved from the working directory, refused\n",
            image_path);
    return -1;
  }
  int fd = open_trusted_read(absolute, TRUST_DIRS | TRUST_FILE, &where);
  if (fd < 0) {
    if (trust_refused() || errno != ENOENT)
      fprintf(stderr, "imgwrite: %s %s, refused\n", image_path, trust_failure());
    if (where.dir >= 0) close(where.dir);
    return -1;
  }
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    close(fd);
    close(where.dir);
    return -1;
  }
  static_assert(sizeof validated.image_name >= sizeof where.name);
  memcpy(validated.image_name, where.name, sizeof where.name);
  validated.image_dir_fd = where.dir;
  validated.image_fd = fd;
  return fd;
}

// The image as validated, when its name in its directory still is that file
// (not a link to it, nor another file moved there since).
bool image_still_named(struct stat *st) {
  struct stat at;
  return validated.image_fd >= 0 && fstat(validated.image_fd, st) == 0 &&
         fstatat(validated.image_dir_fd, validated.image_name, &at, AT_SYMLINK_NOFOLLOW) == 0 &&
         at.st_dev == st->st_dev && at.st_ino == st->st_ino;
}

void fill_slot(burn_item &slot, const image_section &s, run_macs *macs) {
  slot.offset = int32_t(s.offset);
  slot.length = s.length;
  if (!macs) return;
  free(slot.macs.values);
  slot.macs = *macs;
  *macs = run_macs{nullptr, 0};
}

void fill_slots(const image_info &info, intake_copies &c) {
  fill_slot(items.nvram, info.nvram, nullptr);
  fill_slot(items.kernel, info.kernel, &c.kernel);
  fill_slot(items.rootfs_r, info.rootfs_r, &c.rootfs_r);
  if (info.full) fill_slot(items.rescue, info.rescue, &c.rescue);
}

void release_copies(intake_copies &c) {
  free(c.bundle);
  free(c.kernel.values);
  free(c.rootfs_r.values);
  free(c.rescue.values);
  c = intake_copies{};
}

void print_sections(const image_info &info) {
  printf("uboot_size = %x\n", info.bundle_word);
  printf("nvram_size = %x\n", info.nvram.length);
  printf("kernel_size = %x\n", info.kernel.length);
  printf("rootfs_r_size = %x\n", info.rootfs_r.length);
  if (info.full) printf("rescue_size = %x\n", info.rescue.length);
}

// The checked copies become what the burn uses; the files are written from them.
int keep_copies(const image_info &info, intake_copies &c, const intake_paths &paths) {
  int failed = write_whole_file(c.layout, sizeof c.layout, paths.flash_layout);
  memcpy(validated.layout, c.layout, sizeof c.layout);
  validated.have_layout = true;
  if (info.full) {
    failed |= write_whole_file(c.bundle, info.bundle.length, paths.bundle);
    free(validated.bundle);
    validated.bundle = c.bundle;
    validated.bundle_length = info.bundle.length;
    c.bundle = nullptr;
  }
  // Without room for the run checksums a section could not be proven unchanged.
  if (c.out_of_memory) {
    printf("out of memory for the image checks\n");
    failed = -1;
  }
  return failed;
}

// Everything after the length rule: one pass over the image, verdicts, slots,
// saves and their lines.
int take_apart(const char *image_path, const image_source &src, uint32_t payload_length,
               const intake_paths &paths, intake_copies &c) {
  image_info info;
  char why[160];
  image_verdict v = walk_image(src, payload_length, &info, &c, why, sizeof why);
  if (v == IMAGE_BAD_LENGTH) {  // the file changed size since it was measured
    status_length_failure(image_path);
    return -1;
  }
  if (v == IMAGE_BAD_CRC) {
    status_crc_failure();
    return -1;
  }
  status_crc_success();
  full_image = info.full;
  status_image_name(info.name, full_image);
  if (v == IMAGE_BAD_CHAIN) {
    printf("%s", why);
    status_split_failure();
    return -1;
  }
  int failed = keep_copies(info, c, paths);
  fill_slots(info, c);
  print_sections(info);
  if (failed) {
    status_split_failure();
    return -1;
  }
  status_split_success();
  return 0;
}
}  // namespace

int write_whole_file(const void *data, size_t length, const char *path) {
  int fd = create_work_file(path);
  if (fd < 0) {
    fprintf(stderr, "%s:%d error:Can't create file %s \n", __FILE_NAME__, __LINE__, path);
    return -1;
  }
  bool ok = length > 0 && write_all(fd, static_cast<const uint8_t *>(data), length);
  if (close(fd) != 0) ok = false;
  // A half-saved file must not pass for a saved one.
  if (!ok) remove_work_file(path);
  return ok ? 0 : -1;
}

int parse_image(const char *image_path, uint64_t flash_bytes) {
  return parse_image_to(image_path, kIntakePaths, flash_bytes);
}

int parse_image_to(const char *image_path, const intake_paths &paths, uint64_t flash_bytes) {
  int fd = open_image(image_path);
  if (fd < 0) {
    status_open_failure(image_path);
    return -1;
  }
  uint64_t size;
  uint32_t payload_length;
  intake_copies c{};
  c.key = &validated.key;
  bool have_word = measure(fd, &size, &payload_length);
  // The channel's total is known once the length is, whatever the rule says.
  progress_begin(size + 2 * uint64_t(payload_length));
  progress_event("intake", nullptr);
  int result = check_length(have_word, image_path, flash_bytes, size, payload_length);
  if (result == 0 && draw_key(&validated.key) != 0) {
    printf("no random key for the image checks\n");
    status_split_failure();
    result = -1;
  }
  if (result == 0)
    result = take_apart(image_path, image_source{fd, nullptr, size}, payload_length, paths, c);
  release_copies(c);
  return result;
}

int remove_image() {
  struct stat st;
  if (image_still_named(&st)) return unlinkat(validated.image_dir_fd, validated.image_name, 0);
  fprintf(stderr, "imgwrite: the image's name no longer leads to the file burned; left in place\n");
  return -1;
}
