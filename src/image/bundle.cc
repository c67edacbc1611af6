// SPDX-License-Identifier: Apache-2.0
#include "image/bundle.h"

#include <unistd.h>

#include <cinttypes>
#include <climits>

#include "common/bytes.h"
#include "common/items.h"
#include "common/sys.h"

using namespace imgfmt;

namespace {
burn_item *const kSlots[kBundlePieces] = {&items.flash_info, &items.hw_setting,   &items.u_boot,
                                          &items.u_env,      &items.flash_layout, &items.u_logo};

struct piece {
  uint32_t offset;
  uint32_t length;
};

int split_failed() {
  printf("Split UBOOT.in error");
  return -1;
}

// The whole directory is checked before any piece is cut, so a bad bundle
// leaves no half set of pieces behind to be burned.
int read_directory(FILE *f, uint64_t size, piece dir[kBundlePieces]) {
  uint8_t raw[kBundleHeaderSize];
  if (size < kBundleHeaderSize || fread(raw, 1, sizeof raw, f) != sizeof raw) {
    printf("bundle of 0x%" PRIx64 " bytes is shorter than its %u-byte header and directory\n", size,
           kBundleHeaderSize);
    return -1;
  }
  for (unsigned i = 0; i < kBundlePieces; i++) {
    dir[i] = {get_le32(raw + kBundleDirectoryOffset + size_t{8} * i),
              get_le32(raw + kBundleDirectoryOffset + size_t{8} * i + 4)};
    if (dir[i].offset > INT32_MAX || uint64_t(dir[i].offset) + dir[i].length > size) {
      printf("bundle piece %u (0x%x bytes at 0x%x) lies outside the bundle of 0x%" PRIx64
             " bytes\n",
             i + 1, dir[i].length, dir[i].offset, size);
      return -1;
    }
  }
  return 0;
}

// A half set of pieces would only fill a /tmp that may be full already, so
// after a failure the files this split created are removed again.
int cut_pieces(FILE *f, const piece dir[kBundlePieces], const bundle_paths &paths) {
  int result = 0;
  bool created[kBundlePieces] = {};
  for (unsigned i = 0; i < kBundlePieces; i++) {
    kSlots[i]->path = paths.pieces[i];
    kSlots[i]->offset = 0;
    kSlots[i]->length = dir[i].length;
    // Burned from the checked copy; the file is for whoever reads /tmp.
    kSlots[i]->data = validated.bundle + dir[i].offset;
    int n = extract_region(f, dir[i].offset, dir[i].length, paths.pieces[i]);
    created[i] = n >= 0;
    if (n != int(dir[i].length)) result = -1;
    if (n >= 0 && n != int(dir[i].length))
      printf("bundle piece %u could not be written whole to %s\n", i + 1, paths.pieces[i]);
  }
  for (unsigned i = 0; i < kBundlePieces && result != 0; i++)
    if (created[i]) remove_work_file(paths.pieces[i]);
  return result;
}
}  // namespace

int split_bundle() { return split_bundle_from(kBundlePaths); }

// The bundle is cut from the copy the intake checked, not from the file it
// saved: that file sits in /tmp between the two.
int split_bundle_from(const bundle_paths &paths) {
  // The copy holds at least one byte, so even an empty bundle opens and is
  // refused for its size.
  FILE *f = validated.bundle ? fmemopen(validated.bundle,
                                        validated.bundle_length ? validated.bundle_length : 1, "r")
                             : nullptr;
  if (!f) {
    printf("open %s err\n", paths.bundle);
    return split_failed();
  }
  uint64_t size = validated.bundle_length;
  piece dir[kBundlePieces];
  int result = read_directory(f, size, dir);
  if (result == 0) result = cut_pieces(f, dir, paths);
  fclose(f);  // NOLINT(cert-err33-c): a stream read from: its close loses nothing
  if (result != 0) return split_failed();
  remove_work_file(paths.bundle);
  return 0;
}

int extract_region(FILE *in, uint32_t offset, uint32_t length, const char *path) {
  int out = create_work_file(path);
  if (out < 0) {
    printf("Create %s err\n", path);
    return -1;
  }
  char buf[1024];
  uint32_t count = 0;
  if (fseeko(in, off_t(offset), SEEK_SET) == 0) {
    while (count < length) {
      size_t want = length - count < sizeof buf ? length - count : sizeof buf;
      size_t got = fread(buf, 1, want, in);
      if (got == 0) break;
      ssize_t put = write(out, buf, got);
      if (put > 0) count += uint32_t(put);
      if (put != ssize_t(got)) break;
    }
  }
  close(out);
  return int(count);
}
