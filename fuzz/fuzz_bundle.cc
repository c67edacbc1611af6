// SPDX-License-Identifier: Apache-2.0
// Boot-loader bundle split: whatever the directory says, every piece file
// holds only bytes copied from the bundle at that piece's offset.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/bytes.h"
#include "common/items.h"
#include "fuzz_support.h"
#include "image/bundle.h"
#include "image/format.h"

using namespace imgfmt;

namespace {
// Filled once by LLVMFuzzerInitialize, then reused for every input, so the piece files of one run
// are still on disk when the next begins.
bundle_paths paths;
// Index i ties together a slot here, a name in LLVMFuzzerInitialize and a directory entry, so the
// three orders must stay the same.
const burn_item *const kSlots[kBundlePieces] = {&items.flash_info,   &items.hw_setting,
                                                &items.u_boot,       &items.u_env,
                                                &items.flash_layout, &items.u_logo};

// The directory holds 32-bit words. Widening them keeps offset + length from wrapping: 0xffffffff
// + 2 stays 0x100000001 and fails the bounds test instead of becoming 1.
struct piece {
  uint64_t offset;
  uint64_t length;
};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  paths.bundle = fuzz_path("UBOOT.bin");
  const char *names[kBundlePieces] = {"flash_info.bin", "hw_setting.bin",   "u_boot.bin",
                                      "u_env.bin",      "flash_layout.bin", "u_logo.bin"};
  for (unsigned i = 0; i < kBundlePieces; i++) paths.pieces[i] = fuzz_path(names[i]);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Removes the previous input's pieces, so that a file found after the split was written by this
  // split.
  for (const char *p : paths.pieces) unlink(p);
  reset_burn_state();
  fuzz_write_file(paths.bundle, data, size);
  // The split cuts the intake's checked copy of the bundle.
  validated.bundle = static_cast<uint8_t *>(malloc(size + 1));
  if (size) memcpy(validated.bundle, data, size);
  validated.bundle_length = uint32_t(size);

  int result = split_bundle_from(paths);

  // Validity is worked out again from the raw input, independently of the split. A bundle shorter
  // than its header has no directory and counts as invalid.
  bool have_dir = size >= kBundleHeaderSize;
  bool dir_ok = have_dir;
  piece dir[kBundlePieces] = {};
  for (unsigned i = 0; have_dir && i < kBundlePieces; i++) {
    const uint8_t *entry = data + kBundleDirectoryOffset + 8 * i;
    dir[i] = {get_le32(entry), get_le32(entry + 4)};
    // One entry past the end spoils the whole directory; a piece ending exactly at size is still
    // inside.
    if (dir[i].offset + dir[i].length > size) dir_ok = false;
  }

  std::vector<uint8_t> got;
  for (unsigned i = 0; i < kBundlePieces; i++) {
    if (!fuzz_read_file(paths.pieces[i], &got)) {
      // A missing piece is acceptable when the split failed, and there is nothing more to compare
      // for it.
      FUZZ_CHECK(result != 0, "split succeeded without piece %u", i + 1);
      continue;
    }
    FUZZ_CHECK(have_dir, "piece %u cut from a bundle with no directory", i + 1);
    FUZZ_CHECK(dir_ok, "piece %u cut although the directory points outside the bundle", i + 1);
    // A failed split may leave a piece short, so this is an upper bound; equality is demanded
    // below on success. The bounds checks stand before the memcmp because it reads data at the
    // directory's offset.
    FUZZ_CHECK(got.size() <= dir[i].length, "piece %u holds 0x%zx bytes, its slot 0x%llx", i + 1,
               got.size(), (unsigned long long)dir[i].length);
    FUZZ_CHECK(got.empty() || memcmp(got.data(), data + dir[i].offset, got.size()) == 0,
               "piece %u differs from the bundle bytes at 0x%llx", i + 1,
               (unsigned long long)dir[i].offset);
    if (result == 0) {
      FUZZ_CHECK(got.size() == dir[i].length, "split succeeded with piece %u cut short", i + 1);
      FUZZ_CHECK(kSlots[i]->path == paths.pieces[i] && kSlots[i]->offset == 0 &&
                     kSlots[i]->length == dir[i].length,
                 "slot of piece %u does not describe its file", i + 1);
    }
  }
  // Holds in both directions: a valid directory must split, and an invalid or absent one must be
  // refused.
  FUZZ_CHECK((result == 0) == dir_ok, "split returned %d for a directory judged %s", result,
             dir_ok ? "valid" : "invalid");
  // A successful split consumes the bundle file, while a failed one must leave it in place.
  FUZZ_CHECK(fuzz_file_exists(paths.bundle) == (result != 0),
             "bundle file %s after split returned %d",
             fuzz_file_exists(paths.bundle) ? "kept" : "removed", result);
  return 0;
}
