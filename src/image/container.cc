#include "image/container.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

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
// the wrong length is refused before it is mapped.
int check_length(int fd, const char *image_path, uint64_t *size) {
  struct stat st;
  uint8_t word[4];
  if (fstat(fd, &st) != 0) st.st_size = 0;
  *size = uint64_t(st.st_size);
  bool have_word = pread(fd, word, sizeof word, 0) == ssize_t(sizeof word);
  if (have_word && image_length_ok(*size, get_le32(word))) return 0;
  status_length_failure(image_path);
  return -1;
}

void fill_slots(const image_info &info) {
  auto set = [](burn_item &slot, const image_section &s) {
    slot.offset = int32_t(s.offset);
    slot.length = s.length;
    slot.check = {true, s.crc_before, s.crc_after};
  };
  set(items.nvram, info.nvram);
  set(items.kernel, info.kernel);
  set(items.rootfs_r, info.rootfs_r);
  if (info.full) set(items.rescue, info.rescue);
}

void print_sections(const image_info &info) {
  printf("uboot_size = %x\n", info.bundle_word);
  printf("nvram_size = %x\n", info.nvram.length);
  printf("kernel_size = %x\n", info.kernel.length);
  printf("rootfs_r_size = %x\n", info.rootfs_r.length);
  if (info.full) printf("rescue_size = %x\n", info.rescue.length);
}

// Everything after the mapping: verdicts, slots, saves and their lines.
int take_apart(const char *image_path, const uint8_t *data, size_t size,
               const intake_paths &paths) {
  image_info info;
  char why[160];
  image_verdict v = inspect_image(data, size, &info, why, sizeof why);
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
  int failed = write_whole_file(data + info.layout.offset, info.layout.length, paths.flash_layout);
  if (info.full)
    failed |= write_whole_file(data + info.bundle.offset, info.bundle.length, paths.bundle);
  fill_slots(info);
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
  if (check_length(fd, image_path, &size) != 0) {
    close(fd);
    return -1;
  }
  // On a 32-bit device a file past 4 GiB cannot be mapped whole: a mapping
  // failure, which the intake reports by no line at all.
  void *map =
      size <= SIZE_MAX ? mmap(nullptr, size_t(size), PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
  close(fd);
  if (map == MAP_FAILED) return -1;
  int result = take_apart(image_path, static_cast<const uint8_t *>(map), size_t(size), paths);
  munmap(map, size_t(size));
  return result;
}
