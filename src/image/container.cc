#include "image/container.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/bytes.h"
#include "common/items.h"
#include "common/status.h"
#include "common/sys.h"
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
// here once and handed on.
int check_length(int fd, const char *image_path, uint64_t *size, uint32_t *payload_length) {
  struct stat st;
  uint8_t word[4];
  if (fstat(fd, &st) != 0) st.st_size = 0;
  *size = uint64_t(st.st_size);
  bool have_word = pread(fd, word, sizeof word, 0) == ssize_t(sizeof word);
  *payload_length = have_word ? get_le32(word) : 0;
  if (have_word && image_length_ok(*size, *payload_length)) return 0;
  status_length_failure(image_path);
  return -1;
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
  printf("fw_name=%s [%x]\n", info.name, full_image);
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
  if (!ok) unlink(path);
  return ok ? 0 : -1;
}

int parse_image(const char *image_path) { return parse_image_to(image_path, kIntakePaths); }

int parse_image_to(const char *image_path, const intake_paths &paths) {
  int fd = open(image_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    status_open_failure(image_path);
    return -1;
  }
  uint64_t size;
  uint32_t payload_length;
  intake_copies c{};
  c.key = &validated.key;
  int result = check_length(fd, image_path, &size, &payload_length);
  if (result == 0 && draw_key(&validated.key) != 0) {
    printf("no random key for the image checks\n");
    status_split_failure();
    result = -1;
  }
  if (result == 0)
    result = take_apart(image_path, image_source{fd, nullptr, size}, payload_length, paths, c);
  release_copies(c);
  // The sections are burned from the file as it was opened here: a path
  // resolved again later might name another file.
  if (result == 0)
    validated.image_fd = fd;
  else
    close(fd);
  return result;
}
