// SPDX-License-Identifier: Apache-2.0
#include "flash/census.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "common/items.h"
#include "common/sys.h"
#include "image_builder.h"
#include "temp_dir.h"

namespace {
struct census : testing::Test {
  temp_dir dir;
  std::string log = dir.file("mtd.log");
  std::string record = dir.file("commands");
  // Stands in for the filter: the burner makes the log, the command fills it.
  std::string list = dir.file("list");
  std::string fill = "cat '" + list + "' > '" + log + "'";
  census_paths paths{fill.c_str(), log.c_str()};

  void SetUp() override { reset_burn_state(); }
  void TearDown() override { command_record_path = nullptr; }

  std::string scan(int *result) {
    return capture_stdout([&] { *result = scan_partitions_from(paths); });
  }
};

// The grep keeps only the partition lines; these are such filtered lists.
const std::string kFive =
    "mtd0: 00080000 00020000 \"boot\"\n"
    "mtd1: 00400000 00020000 \"kernel\"\n"
    "mtd2: 00700000 00020000 \"rootfs\"\n"
    "mtd3: 00400000 00020000 \"rescue\"\n"
    "mtd4: 00400000 00020000 \"etc\"\n";
}  // namespace

TEST_F(census, TableOfPartitionLists) {
  struct {
    const char *what;
    std::string list;
    uint32_t count;
    uint32_t tag;
  } cases[] = {
      {"five partitions, 7 MiB rootfs", kFive, 5, 0x6FF800},
      {"rootfs then rootfs-r: the last wins",
       "mtd0: 00100000 00020000 \"rootfs\"\nmtd1: 00300000 00020000 \"rootfs-r\"\n", 2, 0x2FF800},
      {"no rootfs line keeps the default",
       "mtd0: 00080000 00020000 \"boot\"\nmtd1: 00200000 00020000 \"kernel\"\n", 2, 0x6FF800},
      {"short lines are counted, not examined",
       "mtd0: 00100000\nmtd1:\n\nmtd2: 00200000 00020000\n", 4, 0x6FF800},
      {"several spaces between fields", "mtd0:   00300000    00020000   \"rootfs\"\n", 1, 0x2FF800},
      {"rootfs anywhere in the fourth field", "mtd3: 00400000 00020000 \"my_rootfs_b\"\n", 1,
       0x3FF800},
      {"rootfs in the fifth field only", "mtd3: 00400000 00020000 \"data\" \"rootfs\"\n", 1,
       0x6FF800},
      {"size without hex digits leaves the offset", "mtd2: zzzz 00020000 \"rootfs\"\n", 1,
       0x6FF800},
      {"more than 16 fields: the extra ones are dropped",
       "mtd2: 00500000 00020000 \"rootfs\" a b c d e f g h i j k l m n o p q r\n", 1, 0x4FF800},
      {"empty list", "", 0, 0x6FF800},
      {"last line without newline", "mtd2: 00200000 00020000 \"rootfs\"", 1, 0x1FF800},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    reset_burn_state();
    write_text(list, c.list);
    int result;
    std::string out = scan(&result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(PARTITION_NUM, c.count);
    EXPECT_EQ(RFTAGOFFS, c.tag);
    char line[80];
    snprintf(line, sizeof line, "PARTITION_NUM = %d , RFTAGOFFS = %x\n", c.count, c.tag);
    EXPECT_EQ(out, line);
  }
}

// 255 characters fit the line buffer; the rest of a longer line is a line of
// its own, and a piece may look like a rootfs line.
TEST_F(census, LongLinesAreReadInPiecesOf255) {
  std::string pad(255 - 6, 'x');
  std::string piece2 = "mtd9: 00100000 00020000 \"rootfs\"";
  write_text(list, "mtd0: " + pad + piece2 + "\n" + kFive);
  int result;
  scan(&result);
  EXPECT_EQ(PARTITION_NUM, 7u);     // two pieces plus five lines
  EXPECT_EQ(RFTAGOFFS, 0x6FF800u);  // the five-line list's rootfs comes last

  write_text(list, kFive + "mtd0: " + pad + piece2 + "\n");
  scan(&result);
  EXPECT_EQ(PARTITION_NUM, 7u);
  EXPECT_EQ(RFTAGOFFS, 0xFF800u);  // taken from the second piece
}

TEST_F(census, RunsTheFilterCommandFirst) {
  command_record_path = record.c_str();
  paths.command = kCensusPaths.command;
  int result;
  scan(&result);
  command_record_path = nullptr;
  EXPECT_EQ(
      read_text(record),
      "LD_LIBRARY_PATH=\"/tmp/lib\" /tmp/bin/busybox grep \"mtd\" /proc/mtd > /tmp/mtd.log\n");
}

TEST_F(census, LogThatCannotBeMadeKeepsTheDefaults) {
  PARTITION_NUM = 9;
  RFTAGOFFS = 0x1234;
  std::string in_dir = dir.file("no/such/mtd.log");
  paths.log = in_dir.c_str();
  int result;
  EXPECT_EQ(scan(&result), "Error opening file");
  EXPECT_EQ(result, -1);
  EXPECT_EQ(PARTITION_NUM, 9u);
  EXPECT_EQ(RFTAGOFFS, 0x1234u);
  EXPECT_FALSE(census_taken);
}

// Whatever stood at the log's name beforehand, a link or a file another user
// made and may rewrite, is replaced by a file of the burner's own, and only
// what the command wrote into that file is counted.
TEST_F(census, WhatStoodAtTheLogIsReplacedNotUsed) {
  std::string victim = dir.file("victim");
  write_text(list, kFive);
  struct {
    const char *what;
    std::function<void()> plant;
  } cases[] = {
      {"link", [&] { ASSERT_EQ(symlink(victim.c_str(), log.c_str()), 0); }},
      {"dangling link", [&] { ASSERT_EQ(symlink(dir.file("none").c_str(), log.c_str()), 0); }},
      {"open file",
       [&] {
         write_text(log, "mtd0: 00100000 00020000 \"rootfs\"\n");
         ASSERT_EQ(chmod(log.c_str(), 0666), 0);
       }},
      // A file cannot be renamed over a directory: it is moved aside whole.
      {"directory with a file in it",
       [&] {
         ASSERT_EQ(mkdir(log.c_str(), 0777), 0);
         write_text(log + "/x", "mtd0: 00100000 00020000 \"rootfs\"\n");
       }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    reset_burn_state();
    write_text(victim, "keep me");
    unlink(log.c_str());
    c.plant();
    int result;
    EXPECT_EQ(scan(&result), "PARTITION_NUM = 5 , RFTAGOFFS = 6ff800\n");
    EXPECT_TRUE(census_taken);
    struct stat st;
    ASSERT_EQ(lstat(log.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(read_text(victim), "keep me");
  }
}
