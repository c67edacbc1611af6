// SPDX-License-Identifier: Apache-2.0
#include "extract.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

#include "common/bytes.h"
#include "create.h"
#include "image_builder.h"
#include "temp_dir.h"

using namespace imgfmt;

namespace {
// Takes images apart with extract_command and puts them together again with create_command,
// expecting the same bytes back. The extraction fixture does both through run, which hands a
// command writable copies of the arguments and returns its stderr through err. extract writes the
// image and unpacks it into parts; rebuild then works from the manifest left there, so it needs a
// successful extract first. Between the two steps tests edit the parts or the manifest, to see
// what the rebuild takes over and what it refuses. Refused commands must leave no new files
// behind.
int run(int (*command)(int, char **), std::vector<std::string> args, std::string *err) {
  std::vector<char *> argv;
  for (std::string &s : args) argv.push_back(s.data());
  testing::internal::CaptureStderr();
  int rc = 0;
  capture_stdout([&] { rc = command(int(argv.size()), argv.data()); });
  *err = testing::internal::GetCapturedStderr();
  return rc;
}

// Gives names at any depth, without contents; enough to show that a refused command created or
// removed nothing.
std::set<std::string> listing(const std::string &dir) {
  std::set<std::string> names;
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
    names.insert(e.path().string());
  return names;
}

// The image must be at least kTrailerSize long, since the unsigned subtraction would wrap round
// for a shorter one.
size_t trailer_at(const bytes &image) { return image.size() - kTrailerSize; }

// The bytes the burner never reads, made non-zero: the trailer's 80 and 14,
// and (full images) the bundle header's 24, which lie under the CRC.
void fill_unread(bytes &image, bool full) {
  // The 80 bytes follow the name and the 14 follow the two-byte CRC. The values run from 0xA0 to
  // 0xEF and from 0x50 to 0x5D, so none is zero and a byte that is lost or moved shows.
  size_t t = trailer_at(image);
  for (size_t i = 0; i < 80; i++) image[t + kNameSize + i] = uint8_t(0xA0 + i);
  for (size_t i = 0; i < 14; i++) image[t + kCrcTrailerOffset + 2 + i] = uint8_t(0x50 + i);
  if (!full) return;
  for (size_t i = 0; i < kBundleDirectoryOffset; i++)
    image[kBundleLengthOffset + 4 + i] = uint8_t(0xC0 + i);
  // The bundle header lies under the CRC, so the stored value has to be made again. The trailer
  // bytes do not, which is why a regular image returns earlier without this.
  seal_image(image);
}

// A bundle whose directory the packer would never write: pieces out of
// order, two of them overlapping, one empty, bytes between them no piece
// covers.
bytes odd_bundle() {
  // Each pair is an offset and a length. The pieces cover 400 to 500, 72 to 222, 150 to 350,
  // nothing, 500 to 600 and 80 to 110, so bytes 350 to 400 belong to none. All stay within the 600
  // bytes and start behind the directory, which ends at 72, so the bundle is odd but still
  // readable.
  bytes b = pattern(600, 0x77);
  const uint32_t dir[6][2] = {{400, 100}, {72, 150}, {150, 200}, {72, 0}, {500, 100}, {80, 30}};
  for (size_t i = 0; i < 6; i++) {
    put_le32(&b[kBundleDirectoryOffset + 8 * i], dir[i][0]);
    put_le32(&b[kBundleDirectoryOffset + 8 * i + 4], dir[i][1]);
  }
  return b;
}

// A table the packer refuses but the burner reads: a name repeated.
bytes table_with_repeated_name() {
  bytes t = layout_of(standard_regions());
  const char name[] = "kernel";
  // Walks to the zero byte that ends the table. An entry is its name, a NUL and two 32-bit words,
  // so the step is the name's length plus 9: 15 for "kernel".
  size_t at = 0;
  while (t[at]) at += strlen(reinterpret_cast<const char *>(&t[at])) + 9;
  // sizeof counts the NUL too, so seven bytes go over the old end mark and the address follows
  // directly. The spare word and the new end are not written here; they are the bytes layout_of
  // left in place.
  memcpy(&t[at], name, sizeof name);
  put_le32(&t[at + sizeof name], 0x100000);
  return t;
}

// An image that must survive the round trip. edit_parts works before packing, edit_image on the
// packed bytes; a null function means no change. Whoever changes bytes under the CRC in edit_image
// has to seal the image again.
struct round_trip_case {
  const char *what;
  bool full;
  std::function<void(image_parts &)> edit_parts;
  std::function<void(bytes &)> edit_image;  // after packing; may be empty
  const char *expect_file;                  // a part this image must be kept in, or null
};

// dir has to be declared first, since the paths are built from it. parts is only a name at the
// start: creating the directory is left to the command under test.
struct extraction : testing::Test {
  temp_dir dir;
  std::string image_path = dir.file("image.bin"), parts = dir.file("parts");
  std::string rebuilt_path = dir.file("rebuilt.bin");
  std::string err;

  // Writes the image file anew on every call, then runs the command with the image, the target
  // directory and any extra options. It does not clear parts, so a test that extracts twice has to
  // do so itself.
  int extract(const bytes &image, std::vector<std::string> extra = {}) {
    write_file(image_path, image);
    std::vector<std::string> args = {image_path, parts};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(extract_command, args, &err);
  }

  // Gives only the manifest, so everything in the rebuilt image has to come from what the
  // extraction saved.
  int rebuild() { return run(create_command, {rebuilt_path, "--from", parts + "/manifest"}, &err); }
};

TEST_F(extraction, UnusualImagesComeBackByteForByte) {
  const round_trip_case cases[] = {
      {"regular", false, nullptr, nullptr, nullptr},
      {"full", true, nullptr, nullptr, "bundle-header.bin"},
      {"pieces out of order and overlapping", true, [](image_parts &p) { p.bundle = odd_bundle(); },
       nullptr, "bundle.bin"},
      {"16-byte name without NUL", false, [](image_parts &p) { p.name = "0123456789abcdef"; },
       nullptr, nullptr},
      {"bytes after the name's NUL", true,
       [](image_parts &p) { p.name = std::string("firmware_f\0\x01z", 13); }, nullptr, nullptr},
      {"non-zero unread bytes, regular", false, [](image_parts &p) { p.bundle_word = 0xDEADBEEF; },
       [](bytes &b) { fill_unread(b, false); }, nullptr},
      {"non-zero unread bytes, full", true, nullptr, [](bytes &b) { fill_unread(b, true); },
       "trailer-after-crc.bin"},
      {"spare words and a layout tail", true,
       [](image_parts &p) {
         // The spare words and the bytes behind the table's end mean nothing to a reader of the
         // regions, but they must come back. Index 1023 is the last byte of the table, so the tail
         // is tested up to its edge.
         std::vector<layout_region> r = standard_regions();
         r[1].spare = 0x12345678;
         r[4].spare = 0xFFFFFFFF;
         p.layout_table = layout_of(r);
         p.layout_table[900] = 0x5A;  // behind the terminating zero byte
         p.layout_table[1023] = 0x01;
       },
       nullptr, "layout-tail.bin"},
      {"payload tail", true, [](image_parts &p) { p.payload_tail = pattern(333, 0x99); }, nullptr,
       "payload-tail.bin"},
      {"empty nvram", false, [](image_parts &p) { p.nvram.clear(); }, nullptr, nullptr},
      {"region names that would be paths", false,
       [](image_parts &p) {
         // Used as file names, the last two would lead out of the directory or into a
         // subdirectory. They have to stay plain text in layout.txt.
         p.layout_table = layout_of({{"kernel", 0x80000, 0},
                                     {"rootfs-r", 0x480000, 0},
                                     {"x/../../../escape", 0, 0},
                                     {"etc/passwd", 0, 0}});
       },
       nullptr, "layout.txt"},
      {"a repeated region name", false,
       [](image_parts &p) { p.layout_table = table_with_repeated_name(); }, nullptr, "layout.bin"},
      {"a name with a '#'", false,
       [](image_parts &p) {
         // In layout text a '#' starts a comment, so this name would be cut to "kernel" when read
         // back. The table is therefore expected in binary form.
         p.layout_table = layout_of({{"kernel#1", 0x80000, 0}});
       },
       nullptr, "layout.bin"},
  };
  for (const round_trip_case &c : cases) {
    SCOPED_TRACE(c.what);
    image_parts p = c.full ? full_parts() : regular_parts();
    if (c.edit_parts) c.edit_parts(p);
    bytes image = pack_image(p);
    if (c.edit_image) c.edit_image(image);
    // The command accepts only a missing or an empty directory, so the parts of the case before
    // have to go.
    std::filesystem::remove_all(parts);
    ASSERT_EQ(extract(image), 0) << err;
    // Nothing beside the directory, whatever the table's names hold.
    EXPECT_EQ(listing(dir.path).count(dir.file("escape")), 0u);
    // Everything found has to be the image, the rebuilt file of an earlier case, or something at
    // or below parts.
    for (const std::string &f : listing(dir.path))
      EXPECT_TRUE(f == image_path || f == rebuilt_path || f == parts || f.starts_with(parts + "/"))
          << f;
    if (c.expect_file) {
      EXPECT_TRUE(file_exists(parts + "/" + c.expect_file));
    }
    ASSERT_EQ(rebuild(), 0) << err;
    EXPECT_EQ(read_file(rebuilt_path), image);
  }
}

// One part replaced, everything else as it was, the CRC made new.
TEST_F(extraction, ReplacedRootfsChangesOnlyRootfsAndTheCrc) {
  image_parts p = full_parts();
  p.payload_tail = pattern(40, 0x11);
  bytes image = pack_image(p);
  fill_unread(image, true);
  ASSERT_EQ(extract(image), 0) << err;
  // The new rootfs goes into p as well as into the file, so that packing p again gives the image
  // the rebuild should produce.
  p.rootfs_r = pattern(7777, 0x61);
  write_file(parts + "/rootfs.bin", p.rootfs_r);
  ASSERT_EQ(rebuild(), 0) << err;
  bytes want = pack_image(p);
  // pack_image starts afresh, so the unread bytes have to be filled in again; this also seals the
  // wanted image.
  fill_unread(want, true);
  EXPECT_EQ(read_file(rebuilt_path), want);
  size_t crc = trailer_at(want) + kCrcTrailerOffset;
  // Each CRC is located from the end of its own image, as the lengths may differ. That the two
  // values differ shows that the rebuild did not just carry over the old one.
  EXPECT_NE(get_le16(&want[crc]), get_le16(&image[trailer_at(image) + kCrcTrailerOffset]));
}

// A bundle kept whole is rebuilt from that file; an edited piece beside it
// would be lost, so the rebuild refuses it.
TEST_F(extraction, EditedPieceOfABundleKeptWholeIsRefused) {
  image_parts p = full_parts();
  p.bundle = odd_bundle();
  ASSERT_EQ(extract(pack_image(p)), 0) << err;
  EXPECT_NE(err.find("note: the bundle is kept whole in bundle.bin"), std::string::npos) << err;
  // The u_boot entry of odd_bundle is 200 bytes long, so the replacement has the right size and
  // only its content can give it away.
  write_file(parts + "/bundle/u_boot.bin", pattern(200, 1));
  EXPECT_EQ(rebuild(), 1);
  EXPECT_NE(err.find("u_boot.bin differs from its place in"), std::string::npos) << err;
  EXPECT_FALSE(file_exists(rebuilt_path));
}

// damage changes a packed image in place. Where it touches bytes under the CRC it seals the image
// again, unless the CRC is what is being tested; otherwise the CRC error could hide the one
// wanted.
struct refusal_case {
  const char *what;
  bool full;
  std::function<void(bytes &)> damage;
  const char *message;  // as imgpack info says it
};

TEST_F(extraction, WhatCannotBeTakenApartWholeIsRefusedAndNothingWritten) {
  const refusal_case cases[] = {
      {"one byte short", false, [](bytes &b) { b.pop_back(); }, "not payload length"},
      {"bad CRC", false, [](bytes &b) { b[2000] ^= 1; }, "stored CRC"},
      {"broken chain", false,
       [](bytes &b) {
         set_le32(b, kBundleLengthOffset + 4, 0x7FFFFFF0);  // the nvram length
         seal_image(b);
       },
       "image section chain broken: nvram"},
      {"piece outside the bundle", true,
       [](bytes &b) {
         // Skips the bundle's length word, its header and two 8-byte directory entries, and so
         // lands on the offset of the third piece. Its length stays 0x1388, and both numbers
         // appear in the message.
         set_le32(b, kBundleLengthOffset + 4 + kBundleDirectoryOffset + 8 * 2, 0x10000);
         seal_image(b);
       },
       "bundle piece u_boot (0x1388 bytes at 0x10000) reaches past the bundle's"},
      {"bundle shorter than its directory", true,
       [](bytes &b) {
         // Packs a new image instead of patching the old one. Forty bytes hold the 24-byte header
         // and just two of the six directory entries.
         image_parts p = full_parts();
         p.bundle.resize(40);
         b = pack_image(p);
       },
       "shorter than its 72-byte header and directory"},
  };
  for (const refusal_case &c : cases) {
    SCOPED_TRACE(c.what);
    bytes image = pack_image(c.full ? full_parts() : regular_parts());
    c.damage(image);
    // extract writes this file too, but it has to exist before the listing is taken, or it would
    // show up as a difference.
    write_file(image_path, image);
    std::set<std::string> before = listing(dir.path);
    EXPECT_EQ(extract(image), 1);
    EXPECT_NE(err.find("imgpack: " + image_path + ": "), std::string::npos) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_NE(err.find("nothing written"), std::string::npos) << err;
    EXPECT_EQ(listing(dir.path), before);
  }
}

// Past a bad CRC on request: the parts come out, and the rebuilt image has
// the right CRC and otherwise the same bytes.
TEST_F(extraction, IgnoreCrcGoesOnAndTheRebuildSealsTheImage) {
  bytes image = pack_image(full_parts());
  bytes damaged = image;
  // Flipping all bits of one stored byte makes the CRC wrong for certain and leaves the data it
  // covers alone, so the sealed rebuild must equal the undamaged image.
  damaged[trailer_at(damaged) + kCrcTrailerOffset] ^= 0xFF;
  ASSERT_EQ(extract(damaged, {"--ignore-crc"}), 0) << err;
  ASSERT_EQ(rebuild(), 0) << err;
  EXPECT_EQ(read_file(rebuilt_path), image);
}

TEST_F(extraction, ExistingDirectoryIsUsedOnlyWhenEmpty) {
  bytes image = pack_image(regular_parts());
  write_file(image_path, image);
  std::filesystem::create_directory(parts);
  write_text(parts + "/keep", "mine");
  std::set<std::string> before = listing(dir.path);
  EXPECT_EQ(extract(image), 1);
  EXPECT_NE(err.find("exists and is not an empty directory"), std::string::npos) << err;
  EXPECT_EQ(listing(dir.path), before);
  // With its one file gone the same directory is accepted: it is the content that was refused, not
  // the directory's existence.
  std::filesystem::remove(parts + "/keep");
  EXPECT_EQ(extract(image), 0) << err;
  EXPECT_TRUE(file_exists(parts + "/manifest"));
}

// edit receives the parts directory of a freshly extracted full image and may change the manifest
// or the files it refers to.
struct manifest_case {
  const char *what;
  std::function<void(const std::string &parts)> edit;
  const char *message;
};

// Puts line in place of every line that starts with key and a space; the space keeps a longer key
// with the same beginning from matching. Without a match the lines stay as they were. Text after
// the last newline is dropped, so the manifest has to end with one.
void replace_line(const std::string &manifest, const std::string &key, const std::string &line) {
  std::string text = read_text(manifest), out;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string l = text.substr(at, end - at);
    out += (l.starts_with(key + " ") ? line : l) + "\n";
  }
  write_text(manifest, out);
}

TEST_F(extraction, RebuildRefusesABadManifestAndWritesNothing) {
  const manifest_case cases[] = {
      {"unknown key",
       [](const std::string &d) { replace_line(d + "/manifest", "kernel", "kernal k"); },
       "manifest:10: unknown key \"kernal\""},
      {"kind and name disagree",
       [](const std::string &d) { replace_line(d + "/manifest", "name", "name \"firmware_r\""); },
       "a full image must be named firmware_f"},
      {"name over 16 bytes",
       [](const std::string &d) {
         // The manifest holds \x00 as an escape for one byte, so the name is 10 + 1 + 6 = 17
         // bytes, one too many.
         replace_line(d + "/manifest", "name", "name \"firmware_f\\x00234567\"");
       },
       "at most 16 bytes"},
      {"missing part", [](const std::string &d) { std::filesystem::remove(d + "/rescue.bin"); },
       "cannot open"},
      {"trailer bytes of the wrong size",
       [](const std::string &d) { write_text(d + "/trailer-after-crc.bin", "short"); },
       "holds 5 bytes, not the 14"},
      {"repeated key",
       [](const std::string &d) {
         write_text(d + "/manifest", read_text(d + "/manifest") + "kernel kernel.bin\n");
       },
       "\"kernel\" given twice"},
      {"regular key in a full image",
       [](const std::string &d) {
         write_text(d + "/manifest", read_text(d + "/manifest") + "bundle-word 0\n");
       },
       "a full image has no bundle-word"},
  };
  for (const manifest_case &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(parts);
    ASSERT_EQ(extract(pack_image(full_parts())), 0) << err;
    c.edit(parts);
    // Status 1 even for a wrong name, which gives 2 when it comes from the command line: here the
    // fault lies in a file.
    EXPECT_EQ(rebuild(), 1);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_FALSE(file_exists(rebuilt_path));
  }
}
}  // namespace
