// SPDX-License-Identifier: Apache-2.0
#include "image/bundle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "common/items.h"
#include "image_builder.h"
#include "temp_dir.h"

namespace {
// Checks how a bundle is cut into six piece files and how a stream region is copied to a file.
// split() plants the bytes as the intake's copy, runs the split, returns what it printed and
// leaves its status in `result`. The tests then compare the piece files, the item slots and
// whether the saved bundle file is still there.
struct bundle : testing::Test {
  temp_dir dir;
  std::string uboot = dir.file("UBOOT.bin");
  std::string names[6] = {dir.file("flash_info.bin"),   dir.file("hw_setting.bin"),
                          dir.file("u_boot.bin"),       dir.file("u_env.bin"),
                          dir.file("flash_layout.bin"), dir.file("u_logo.bin")};
  // Holds raw pointers into `uboot` and `names`, so those must be declared first and stay
  // unchanged.
  bundle_paths paths{uboot.c_str(),
                     {names[0].c_str(), names[1].c_str(), names[2].c_str(), names[3].c_str(),
                      names[4].c_str(), names[5].c_str()}};
  int result = 0;

  void SetUp() override { reset_burn_state(); }

  // The split cuts the intake's checked copy; the saved file only shows it.
  std::string split(const bytes &b) {
    write_file(uboot, b);
    // A test may split several times; each split starts from fresh state.
    reset_burn_state();
    // The extra byte avoids malloc(0), which may return null and make an empty bundle look like a
    // missing one.
    validated.bundle = static_cast<uint8_t *>(malloc(b.size() + 1));
    if (!b.empty()) memcpy(validated.bundle, b.data(), b.size());
    validated.bundle_length = uint32_t(b.size());
    return capture_stdout([&] { result = split_bundle_from(paths); });
  }
  // In directory order, so that index i means the same piece here, in `names` and in
  // `paths.pieces`.
  burn_item *slots[6] = {&items.flash_info, &items.hw_setting,   &items.u_boot,
                         &items.u_env,      &items.flash_layout, &items.u_logo};
};

std::string hex(uint32_t v) {
  char h[16];
  snprintf(h, sizeof h, "%x", v);
  return h;
}

// A bundle whose directory is written by hand: (offset, length) per piece.
bytes with_directory(bytes b, const std::vector<std::pair<uint32_t, uint32_t>> &dir) {
  // Entry i has its offset at 24 + 8 * i and its length 4 bytes later; the sixth ends at 72.
  // Entries not listed in `dir` keep what they held.
  if (b.size() < 72) b.resize(72, 0);
  for (size_t i = 0; i < dir.size(); i++) {
    set_le32(b, 24 + 8 * i, dir[i].first);
    set_le32(b, 28 + 8 * i, dir[i].second);
  }
  return b;
}
}  // namespace

TEST_F(bundle, SplitsEveryPieceAndRecordsItsLength) {
  auto pieces = bundle_pieces();
  EXPECT_EQ(split(pack_bundle(pieces)), "");
  EXPECT_EQ(result, 0);
  for (int i = 0; i < 6; i++) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(read_file(names[i]), pieces[i]);
    EXPECT_EQ(slots[i]->length, pieces[i].size());
    // Compares pointers, not text: the slot must hold the very path it was given.
    EXPECT_EQ(slots[i]->path, paths.pieces[i]);
    EXPECT_EQ(slots[i]->offset, 0);
  }
  EXPECT_FALSE(file_exists(uboot));
}

TEST_F(bundle, EmptyOverlappingAndOutOfOrderPieces) {
  bytes body = pattern(300, 9);
  bytes b(72 + body.size(), 0);
  std::copy(body.begin(), body.end(), b.begin() + 72);
  // The bundle is 72 + 300 = 372 bytes. Piece 4 spans the whole body, piece 3 (80 to 180) overlaps
  // piece 5 (150 to 180), and piece 6 is the very last byte, 371.
  b = with_directory(b, {{200, 50}, {72, 0}, {80, 100}, {72, 300}, {150, 30}, {371, 1}});
  EXPECT_EQ(split(b), "");
  EXPECT_EQ(result, 0);
  std::vector<std::pair<uint32_t, uint32_t>> dir = {{200, 50}, {72, 0},   {80, 100},
                                                    {72, 300}, {150, 30}, {371, 1}};
  for (int i = 0; i < 6; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read_file(names[i]),
              bytes(b.begin() + dir[i].first, b.begin() + dir[i].first + dir[i].second));
    EXPECT_EQ(slots[i]->length, dir[i].second);
  }
  EXPECT_TRUE(file_exists(names[1]));  // the empty piece still gets its file
}

// A bundle that cannot be cut whole stops the run before any erase: the line
// says why, and the bundle stays for a look.
TEST_F(bundle, RefusesWhatCannotBeCutWhole) {
  bytes good = pack_bundle(bundle_pieces());
  uint32_t size = uint32_t(good.size());
  // The bounds are tested from several sides. A piece of 11 bytes at size - 10 ends one past the
  // bundle; a zero-length piece at 0x80000000 is still refused, an offset that would be negative
  // as a signed 32-bit number; and 16 + 0xFFFFFFF8 wraps to 8 in 32 bits, which would seem to fit.
  struct {
    const char *what;
    bytes b;
    std::string line;
  } cases[] = {
      {"shorter than the directory", bytes(71, 0),
       "bundle of 0x47 bytes is shorter than its 72-byte header and directory\n"},
      {"empty", bytes(), "bundle of 0x0 bytes is shorter than its 72-byte header and directory\n"},
      {"a piece one byte past the end", with_directory(good, {{0, 0}, {0, 0}, {size - 10, 11}}),
       "bundle piece 3 (0xb bytes at 0x" + hex(size - 10) + ") lies outside the bundle of 0x" +
           hex(size) + " bytes\n"},
      {"an offset of 2 GiB", with_directory(good, {{0x80000000u, 0}}),
       "bundle piece 1 (0x0 bytes at 0x80000000) lies outside the bundle of 0x" + hex(size) +
           " bytes\n"},
      {"offset plus length wraps 32 bits", with_directory(good, {{0, 0}, {16, 0xFFFFFFF8u}}),
       "bundle piece 2 (0xfffffff8 bytes at 0x10) lies outside the bundle of 0x" + hex(size) +
           " bytes\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(split(c.b), c.line + "Split UBOOT.in error");
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(file_exists(uboot));
    // No piece file may remain, not even for entries ahead of the bad one.
    for (auto &n : names) EXPECT_FALSE(file_exists(n)) << n;
  }
}

TEST_F(bundle, PieceFileThatCannotBeCreatedFailsTheSplit) {
  // The parent directory does not exist, so creating the fourth piece fails after three pieces
  // that could be written. `bad` must outlive the split, as `paths` keeps only its pointer.
  std::string bad = dir.file("no/such/dir/u_env.bin");
  paths.pieces[3] = bad.c_str();
  std::string out = split(pack_bundle(bundle_pieces()));
  EXPECT_EQ(out, "Create " + bad + " err\nSplit UBOOT.in error");
  EXPECT_EQ(result, -1);
  EXPECT_EQ(items.u_env.length, bundle_pieces()[3].size());  // the directory's length stands
  for (auto &n : names) EXPECT_FALSE(file_exists(n)) << n;   // no half set left behind
}

TEST_F(bundle, MissingBundle) {
  // Calls the splitter directly because split() would plant a bundle.
  std::string out = capture_stdout([&] { result = split_bundle_from(paths); });
  EXPECT_EQ(out, "open " + uboot + " err\nSplit UBOOT.in error");
  EXPECT_EQ(result, -1);
}

TEST(extract_region_test, CopiesOnlyWhatTheStreamHolds) {
  temp_dir dir;
  bytes src = pattern(3000, 5);
  // The stream reads straight from `src`, which has to outlive it.
  FILE *in = fmemopen(src.data(), src.size(), "r");
  std::string out = dir.file("piece");
  EXPECT_EQ(extract_region(in, 1000, 1500, out.c_str()), 1500);  // more than one 1024-byte chunk
  EXPECT_EQ(read_file(out), bytes(src.begin() + 1000, src.begin() + 2500));
  // Only 3000 - 2900 = 100 bytes are left. The same output file held 1500 bytes before, so the
  // next check also shows that it is cut down to the new length.
  EXPECT_EQ(extract_region(in, 2900, 500, out.c_str()), 100);  // runs past the end
  EXPECT_EQ(read_file(out), bytes(src.begin() + 2900, src.end()));
  fclose(in);
}
