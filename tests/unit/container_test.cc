// SPDX-License-Identifier: Apache-2.0
#include "image/container.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "common/items.h"
#include "image/crc16.h"
#include "image/format.h"
#include "image_builder.h"
#include "temp_dir.h"

namespace {
struct intake : testing::Test {
  temp_dir dir;
  std::string image = dir.file("fw.bin");
  std::string layout = dir.file("flash_layout");
  std::string bundle = dir.file("UBOOT.bin");
  intake_paths paths{layout.c_str(), bundle.c_str()};
  int result = 0;

  void SetUp() override { reset_burn_state(); }

  std::string run(const bytes &img) {
    write_file(image, img);
    return capture_stdout([&] { result = parse_image_to(image.c_str(), paths, UINT64_MAX); });
  }
};

std::string hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "%x", v);
  return b;
}

// What a good intake prints for these parts.
std::string good_output(const image_parts &p) {
  std::string s = "Maintenance_crc_success\n";
  s += "fw_name=" + p.name + " [" + (p.full ? "1" : "0") + "]\n";
  s += "uboot_size = " + hex(p.full ? uint32_t(p.bundle.size()) : p.bundle_word) + "\n";
  s += "nvram_size = " + hex(uint32_t(p.nvram.size())) + "\n";
  s += "kernel_size = " + hex(uint32_t(p.kernel.size())) + "\n";
  s += "rootfs_r_size = " + hex(uint32_t(p.rootfs_r.size())) + "\n";
  if (p.full) s += "rescue_size = " + hex(uint32_t(p.rescue.size())) + "\n";
  return s + "Maintenance_split_success\n";
}

bytes slice(const bytes &b, int32_t offset, uint32_t length) {
  return bytes(b.begin() + offset, b.begin() + offset + length);
}
}  // namespace

TEST_F(intake, RegularImageFillsSlotsAndSavesOnlyTheLayout) {
  image_parts p = regular_parts();
  p.bundle_word = 0x1234;  // read and printed, though nothing sits behind it
  bytes img = pack_image(p);
  EXPECT_EQ(run(img), good_output(p));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(full_image, 0);
  // The nvram length sits right after the word at 1028.
  EXPECT_EQ(items.nvram.offset, 1036);
  EXPECT_EQ(slice(img, items.nvram.offset, items.nvram.length), p.nvram);
  EXPECT_EQ(slice(img, items.kernel.offset, items.kernel.length), p.kernel);
  EXPECT_EQ(slice(img, items.rootfs_r.offset, items.rootfs_r.length), p.rootfs_r);
  EXPECT_EQ(items.rescue.length, 0u);
  EXPECT_EQ(items.rescue.offset, 0);
  // Every run of a burned section carries its keyed checksum; nvram is never burned.
  for (const burn_item *it : {&items.kernel, &items.rootfs_r}) {
    ASSERT_EQ(it->macs.count, (it->length + kCheckRun - 1) / kCheckRun);
    for (uint32_t k = 0; k < it->macs.count; k++) {
      uint32_t n = std::min(kCheckRun, it->length - k * kCheckRun);
      EXPECT_EQ(it->macs.values[k], mac64(validated.key, &img[it->offset + k * kCheckRun], n));
    }
  }
  EXPECT_EQ(items.nvram.macs.values, nullptr);
  EXPECT_EQ(bytes(validated.layout, validated.layout + 1024), p.layout_table);
  EXPECT_EQ(read_file(layout), p.layout_table);
  EXPECT_FALSE(file_exists(bundle));
}

TEST_F(intake, FullImageFillsRescueAndSavesTheBundle) {
  image_parts p = full_parts();
  bytes img = pack_image(p);
  EXPECT_EQ(run(img), good_output(p));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(full_image, 1);
  EXPECT_EQ(items.nvram.offset, int32_t(1032 + p.bundle.size() + 4));
  EXPECT_EQ(slice(img, items.kernel.offset, items.kernel.length), p.kernel);
  EXPECT_EQ(slice(img, items.rootfs_r.offset, items.rootfs_r.length), p.rootfs_r);
  EXPECT_EQ(slice(img, items.rescue.offset, items.rescue.length), p.rescue);
  EXPECT_EQ(read_file(layout), p.layout_table);
  EXPECT_EQ(read_file(bundle), p.bundle);
}

TEST_F(intake, LengthRule) {
  bytes good = pack_image(regular_parts());
  struct {
    const char *what;
    bytes img;
  } cases[] = {
      {"one byte longer",
       [&] {
         bytes b = good;
         b.push_back(0);
         return b;
       }()},
      {"one byte shorter", bytes(good.begin(), good.end() - 1)},
      {"empty", {}},
      {"three bytes", {1, 2, 3}},
      {"115 bytes claiming L=0", bytes(115, 0)},
      {"115 bytes claiming L=2^32-1",
       [] {
         bytes b(115, 0);
         set_le32(b, 0, 0xFFFFFFFF);
         return b;
       }()},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run(c.img), image + " size Maintenance_err");
    EXPECT_EQ(result, -1);
    EXPECT_FALSE(file_exists(layout));
  }
}

TEST_F(intake, TinyValidContainerPassesLengthRuleThenFailsTheChain) {
  bytes img(116, 0);  // L = 0: the length rule holds, the chain cannot
  seal_image(img);
  std::string out = run(img);
  EXPECT_EQ(out.rfind("Maintenance_crc_success\nfw_name= [0]\n", 0), 0u) << out;
  EXPECT_TRUE(out.ends_with("Maintenance_split_err")) << out;
  EXPECT_EQ(result, -1);
}

TEST_F(intake, CrcStoredBigEndianIsRefused) {
  bytes img = pack_image(regular_parts());
  std::swap(img[img.size() - 16], img[img.size() - 15]);
  ASSERT_NE(img[img.size() - 16], img[img.size() - 15]);
  EXPECT_EQ(run(img), "Maintenance_crc_err");
  EXPECT_EQ(result, -1);
  EXPECT_FALSE(file_exists(layout));
}

TEST_F(intake, CrcCoversEveryPayloadByteButNotTheTrailer) {
  bytes img = pack_image(regular_parts());
  bytes flipped = img;
  flipped[4 + 2000] ^= 0x01;
  EXPECT_EQ(run(flipped), "Maintenance_crc_err");
  bytes trailer_changed = img;
  trailer_changed[img.size() - 50] ^= 0xFF;  // the unread 80 bytes
  EXPECT_EQ(run(trailer_changed), good_output(regular_parts()));
}

TEST_F(intake, NameDecidesTheKind) {
  struct {
    std::string name;
    bool full_layout;
    int expect_full;
    std::string printed;
  } cases[] = {
      {"firmware_f", true, 1, "firmware_f"},
      {"Firmware_f", false, 0, "Firmware_f"},
      {"FIRMWARE_F", false, 0, "FIRMWARE_F"},
      {"firmware_fx", false, 0, "firmware_fx"},
      {"firmware_", false, 0, "firmware_"},
      {"firmware_f123456", false, 0, "firmware_f123456"},  // all 16 bytes, no NUL
      // The name lies outside the CRC: whoever can write the image can put
      // a line end or a status token there, and neither may reach stdout.
      {"\nMaintenance_err", false, 0, "\\x0a\\x4daintenance_err"},
      {"a\\b\x7f\xff\tc", false, 0, "a\\x5cb\\x7f\\xff\\x09c"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    reset_burn_state();
    image_parts p = c.full_layout ? full_parts() : regular_parts();
    p.name = c.name;
    std::string out = run(pack_image(p));
    EXPECT_EQ(result, 0) << out;
    EXPECT_EQ(full_image, c.expect_full);
    EXPECT_NE(out.find("fw_name=" + c.printed + " [" + std::to_string(c.expect_full) + "]\n"),
              std::string::npos)
        << out;
  }
}

TEST_F(intake, FullImageWithEmptyBundleFailsTheSplit) {
  image_parts p = full_parts();
  p.bundle.clear();
  std::string out = run(pack_image(p));
  EXPECT_EQ(result, -1);
  std::string expected = good_output(p);
  expected.replace(expected.find("Maintenance_split_success\n"), std::string::npos,
                   "Maintenance_split_err");
  EXPECT_EQ(out, expected);
  EXPECT_FALSE(file_exists(bundle));
}

// Chains that leave the payload, each refused before anything is saved.
TEST_F(intake, ChainPastThePayloadIsRefusedBeforeAnySave) {
  bytes reg = pack_image(regular_parts());
  bytes full = pack_image(full_parts());
  image_parts rp = regular_parts();
  size_t kernel_len_at = 1032 + 4 + rp.nvram.size();
  size_t rootfs_len_at = kernel_len_at + 4 + rp.kernel.size();
  image_parts fp = full_parts();
  size_t rescue_len_at =
      1032 + fp.bundle.size() + 4 + fp.nvram.size() + 4 + fp.kernel.size() + 4 + fp.rootfs_r.size();
  auto with = [](bytes b, size_t at, uint32_t v) {
    set_le32(b, at, v);
    seal_image(b);
    return b;
  };
  auto short_payload = [](uint32_t length) {
    bytes b(length + 116, 0);
    set_le32(b, 0, length);
    seal_image(b);
    return b;
  };
  struct {
    const char *what;
    bytes img;
  } cases[] = {
      {"payload of 1000 bytes", short_payload(1000)},
      {"payload of 1027 bytes", short_payload(1027)},
      {"regular payload ending before nvram length", short_payload(1028)},
      {"nvram length wraps", with(reg, 1032, 0xFFFFFFFF)},
      {"kernel one byte too long",
       with(reg, kernel_len_at, uint32_t(rp.kernel.size() + 1 + 4 + rp.rootfs_r.size()))},
      {"rootfs-r one byte past", with(reg, rootfs_len_at, uint32_t(rp.rootfs_r.size() + 1))},
      {"bundle past the payload", with(full, 1028, 0x7FFFFFF0)},
      {"rescue one byte past", with(full, rescue_len_at, uint32_t(fp.rescue.size() + 1))},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = run(c.img);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(out.rfind("Maintenance_crc_success\n", 0), 0u) << out;
    EXPECT_NE(out.find("image section chain broken"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("\nMaintenance_split_err")) << out;
    EXPECT_FALSE(file_exists(layout));
    EXPECT_FALSE(file_exists(bundle));
  }
}

TEST_F(intake, SectionsEndingExactlyAtThePayloadEndAreAccepted) {
  image_parts p = regular_parts();
  p.payload_tail = {};
  EXPECT_EQ(run(pack_image(p)), good_output(p));
  p.payload_tail = pattern(10, 9);  // unread tail bytes are allowed
  EXPECT_EQ(run(pack_image(p)), good_output(p));
}

TEST_F(intake, MissingImageGivesTheOpenFailureLine) {
  std::string missing = dir.file("nope.bin");
  std::string out =
      capture_stdout([&] { result = parse_image_to(missing.c_str(), paths, UINT64_MAX); });
  EXPECT_EQ(out, "Maintenance_open " + missing + " Maintenance_err");
  EXPECT_EQ(result, -1);
}

// A FIFO would hold the burner in open() for as long as nobody writes to it;
// a directory or a device is no image either.
TEST_F(intake, OnlyARegularFileIsTakenIn) {
  ASSERT_EQ(mkfifo(image.c_str(), 0666), 0);
  std::string directory = dir.file("d");
  ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
  for (const std::string *at : {&image, &directory}) {
    SCOPED_TRACE(*at);
    alarm(10);  // a blocking open ends the test rather than hanging it
    std::string out =
        capture_stdout([&] { result = parse_image_to(at->c_str(), paths, UINT64_MAX); });
    alarm(0);
    EXPECT_EQ(out, "Maintenance_open " + *at + " Maintenance_err");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(validated.image_fd, -1);
  }
}

// The header's length word must not decide how long the intake reads: a
// payload the flash cannot hold is refused before any of it is read, here a
// sparse file of 4 GiB whose length word is right.
TEST_F(intake, PayloadLargerThanTheFlashIsRefusedUnread) {
  int fd = open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  uint8_t word[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(pwrite(fd, word, 4, 0), 4);
  ASSERT_EQ(ftruncate(fd, off_t(0xFFFFFFFFull + 116)), 0);
  close(fd);
  std::string out =
      capture_stdout([&] { result = parse_image_to(image.c_str(), paths, 0x10000000); });
  EXPECT_EQ(out, "image payload of 0xffffffff bytes is larger than the flash (0x10000000 bytes)\n" +
                     image + " size Maintenance_err");
  EXPECT_EQ(result, -1);

  bytes img = pack_image(regular_parts());
  uint32_t payload = uint32_t(img.size() - 116);
  write_file(image, img);
  for (uint64_t flash : {uint64_t(payload), uint64_t(payload) - 1}) {
    reset_burn_state();
    out = capture_stdout([&] { result = parse_image_to(image.c_str(), paths, flash); });
    EXPECT_EQ(result, flash == payload ? 0 : -1) << out;
  }
}

// The bundle is copied into memory whole: its length is bounded before it is
// allocated, and the CRC is still the first verdict.
TEST_F(intake, BundleOverTheBoundIsRefusedUncopied) {
  for (uint32_t size : {imgfmt::kMaxBundleSize, imgfmt::kMaxBundleSize + 1}) {
    SCOPED_TRACE(size);
    reset_burn_state();
    unlink(bundle.c_str());
    image_parts p = full_parts();
    p.bundle.resize(size, 0x5A);
    std::string out = run(pack_image(p));
    if (size == imgfmt::kMaxBundleSize) {
      EXPECT_EQ(result, 0) << out.substr(0, 200);
      continue;
    }
    EXPECT_EQ(out,
              "Maintenance_crc_success\nfw_name=firmware_f [1]\n"
              "image section chain broken: boot-loader bundle (0x1000001 bytes) is larger "
              "than 0x1000000 bytes\nMaintenance_split_err");
    EXPECT_EQ(result, -1);
    EXPECT_FALSE(file_exists(bundle));
  }
}

struct file_id {
  dev_t dev;
  ino_t ino;
  mode_t mode;
};

file_id id_of(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino, st.st_mode & 07777};
}

// The caller cannot stage an image safely into a file another user owns or
// may write (that user rewrites it once the copy is in), and the burner can
// tell: such an image, or one reached through another user's link, is refused
// before a byte of it is read. A FIFO is never opened.
TEST_F(intake, AnImageAnotherUserCouldChangeIsRefusedUnread) {
  bool root = geteuid() == 0;
  std::string target = dir.file("target");
  struct {
    const char *what;
    bool needs_root;
    std::function<void()> stage;  // after a good image was written at `image`
    bool accepted;
  } cases[] = {
      {"root's alone, 0644", false, [] {}, true},
      {"0600", false, [&] { ASSERT_EQ(chmod(image.c_str(), 0600), 0); }, true},
      {"writable by all", false, [&] { ASSERT_EQ(chmod(image.c_str(), 0666), 0); }, false},
      {"writable by the group", false, [&] { ASSERT_EQ(chmod(image.c_str(), 0664), 0); }, false},
      {"another user's", true, [&] { ASSERT_EQ(chown(image.c_str(), 65534, 65534), 0); }, false},
      {"through a link of root's", false,
       [&] {
         ASSERT_EQ(rename(image.c_str(), target.c_str()), 0);
         ASSERT_EQ(symlink(target.c_str(), image.c_str()), 0);
       },
       true},
      {"through another user's link", true,
       [&] {
         ASSERT_EQ(rename(image.c_str(), target.c_str()), 0);
         ASSERT_EQ(symlink(target.c_str(), image.c_str()), 0);
         ASSERT_EQ(lchown(image.c_str(), 65534, 65534), 0);
       },
       false},
      {"a FIFO", false,
       [&] {
         ASSERT_EQ(unlink(image.c_str()), 0);
         ASSERT_EQ(mkfifo(image.c_str(), 0600), 0);
       },
       false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !root) continue;
    reset_burn_state();
    unlink(image.c_str());
    unlink(target.c_str());
    unlink(layout.c_str());
    write_file(image, pack_image(regular_parts()));
    c.stage();
    alarm(10);  // a FIFO opened for reading would wait here for ever
    std::string out =
        capture_stdout([&] { result = parse_image_to(image.c_str(), paths, UINT64_MAX); });
    alarm(0);
    if (c.accepted) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(out, good_output(regular_parts()));
      continue;
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(out, "Maintenance_open " + image + " Maintenance_err");
    EXPECT_FALSE(file_exists(layout)) << "written from an image that was refused";
  }
}

// Whoever may rename entries in a directory on the image's path chooses the
// file its name leads to (an older image of root's renamed over the new one
// passes every test of the file alone): such an image is refused unread. A
// sticky directory shelters root's entries from everyone but its owner. A
// relative name is judged through the working directory's path.
TEST_F(intake, AnImageInADirectoryAnotherUserMayChangeIsRefusedUnread) {
  bool root = geteuid() == 0;
  std::string sub = dir.file("upload");
  struct {
    const char *what;
    mode_t mode;
    uid_t owner;  // of the directory; 0 for whoever runs the test
    bool relative;
    bool accepted;
  } cases[] = {
      {"root's, 0755", 0755, 0, false, true},
      {"root's, writable by all", 0777, 0, false, false},
      {"root's, writable by the group", 0775, 0, false, false},
      {"root's, sticky and writable by all", 01777, 0, false, true},
      {"another user's, 0755", 0755, 65534, false, false},
      {"another user's, sticky and writable by all", 01777, 65534, false, false},
      {"root's, 0755, by a relative name", 0755, 0, true, true},
      {"root's, writable by all, by a relative name", 0777, 0, true, false},
  };
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.owner != 0 && !root) continue;
    reset_burn_state();
    unlink(layout.c_str());
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    std::string in_sub = sub + "/fw.bin";
    write_file(in_sub, pack_image(regular_parts()));
    if (c.owner != 0) {
      ASSERT_EQ(chown(sub.c_str(), c.owner, c.owner), 0);
    }
    ASSERT_EQ(chmod(sub.c_str(), c.mode), 0);
    const char *name = in_sub.c_str();
    if (c.relative) {
      ASSERT_EQ(chdir(dir.path.c_str()), 0);
      name = "upload/fw.bin";
    }
    std::string out = capture_stdout([&] { result = parse_image_to(name, paths, UINT64_MAX); });
    ASSERT_EQ(chdir(cwd), 0);
    if (c.accepted) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(out, good_output(regular_parts()));
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(out, std::string("Maintenance_open ") + name + " Maintenance_err");
      EXPECT_FALSE(file_exists(layout)) << "written from an image that was refused";
    }
    ASSERT_EQ(unlink(in_sub.c_str()), 0);
    ASSERT_EQ(rmdir(sub.c_str()), 0);
  }
}

// The image's name is removed only while it leads to the file validated, and
// only in the directory it was found in, opened once: a directory above it
// swapped for a link to another one holding a file of that name loses
// nothing.
TEST_F(intake, RemoveTakesOnlyTheNameOfTheFileValidated) {
  std::string sub = dir.file("sub"), moved = dir.file("moved"), root_only = dir.file("root-only");
  std::string in_sub = sub + "/fw.bin";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(root_only.c_str(), 0700), 0);
  write_text(root_only + "/fw.bin", "root's");
  write_file(in_sub, pack_image(regular_parts()));
  capture_stdout([&] { result = parse_image_to(in_sub.c_str(), paths, UINT64_MAX); });
  ASSERT_EQ(result, 0);
  ASSERT_EQ(rename(sub.c_str(), moved.c_str()), 0);
  ASSERT_EQ(symlink(root_only.c_str(), sub.c_str()), 0);
  EXPECT_EQ(remove_image(), 0);
  EXPECT_EQ(read_text(root_only + "/fw.bin"), "root's");
  EXPECT_FALSE(file_exists(moved + "/fw.bin"));

  // Another file moved to the name since: it stays.
  reset_burn_state();
  write_file(image, pack_image(regular_parts()));
  capture_stdout([&] { result = parse_image_to(image.c_str(), paths, UINT64_MAX); });
  ASSERT_EQ(result, 0);
  std::string other = dir.file("other");
  write_text(other, "someone else's");
  ASSERT_EQ(rename(other.c_str(), image.c_str()), 0);
  EXPECT_EQ(remove_image(), -1);
  EXPECT_EQ(read_text(image), "someone else's");
}

// A link or another user's file at a work file's name is replaced, never
// written through and never kept with its owner and mode.
TEST_F(intake, WhatStoodAtTheSavedFilesIsReplaced) {
  std::string victim = dir.file("victim");
  image_parts p = full_parts();
  for (const std::string *at : {&layout, &bundle}) {
    SCOPED_TRACE(*at);
    reset_burn_state();
    write_text(victim, "keep me");
    unlink(layout.c_str());
    unlink(bundle.c_str());
    ASSERT_EQ(symlink(victim.c_str(), at->c_str()), 0);
    EXPECT_EQ(run(pack_image(p)), good_output(p));
    EXPECT_EQ(read_text(victim), "keep me");
    EXPECT_EQ(read_file(layout), p.layout_table);
    EXPECT_EQ(read_file(bundle), p.bundle);
  }
}

// An image cut short after its length was measured ends the intake with the
// length failure line: its bytes are read, never mapped, so there is no bus
// error to end the process without a word.
TEST_F(intake, ImageCutShortDuringTheIntake) {
  bytes img = pack_image(full_parts());
  write_file(image, img);
  int fd = open(image.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(truncate(image.c_str(), 2000), 0);
  image_info info;
  intake_copies c{};
  c.key = &validated.key;
  char why[160];
  EXPECT_EQ(walk_image(image_source{fd, nullptr, img.size()}, uint32_t(img.size() - 116), &info, &c,
                       why, sizeof why),
            IMAGE_BAD_LENGTH);
  close(fd);
  free(c.bundle);
  free(c.kernel.values);
  free(c.rootfs_r.values);
  free(c.rescue.values);
}

TEST(write_whole_file_test, ResultsAndRefusals) {
  temp_dir dir;
  const uint8_t data[] = {1, 2, 3};
  std::string ok = dir.file("ok");
  EXPECT_EQ(write_whole_file(data, 3, ok.c_str()), 0);
  EXPECT_EQ(read_file(ok), bytes({1, 2, 3}));
  EXPECT_EQ(write_whole_file(data, 0, dir.file("empty").c_str()), -1);

  std::string nowhere = dir.file("no/such/dir");
  testing::internal::CaptureStderr();
  EXPECT_EQ(write_whole_file(data, 3, nowhere.c_str()), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("container.cc:")) << err;
  EXPECT_TRUE(err.ends_with(" error:Can't create file " + nowhere + " \n")) << err;
}
