// SPDX-License-Identifier: Apache-2.0
#include "flash/layout.h"

#include <gtest/gtest.h>

#include "common/bytes.h"
#include "common/items.h"
#include "image_builder.h"
#include "inputs.h"
#include "temp_dir.h"

namespace {
// Five 64 KiB partitions keep the flash stand-ins small.
const char *kSmallMap =
    "dev:    size   erasesize  name\n"
    "mtd0: 00010000 00020000 \"boot\"\n"
    "mtd1: 00010000 00020000 \"kernel\"\n"
    "mtd2: 00010000 00020000 \"rootfs\"\n"
    "mtd3: 00010000 00020000 \"rescue\"\n"
    "mtd4: 00010000 00020000 \"etc\"\n";

// Lays out one table entry: the name, its NUL, the address as a little-endian word, then four zero
// bytes. "kernel" takes 7 + 8 = 15 bytes. Names of any length are accepted.
bytes raw_entry(const std::string &name, uint32_t address) {
  bytes b(name.begin(), name.end());
  b.push_back(0);
  uint8_t w[8] = {};
  put_le32(w, address);
  b.insert(b.end(), w, w + 8);
  return b;
}

// Gives each test its own directory, where five plain files, mtd0 to mtd4, stand for the flash
// devices the burn writes to.
struct lookup : testing::Test {
  temp_dir dir;
  std::string table = dir.file("flash_layout");
  std::string snapshot = dir.file("mtd");
  std::string prefix = dir.file("mtd");
  std::string mtd2 = prefix + "2", mtd4 = prefix + "4";
  // Holds pointers into the strings above, so they must be declared before it and not reassigned
  // while a test runs.
  layout_paths paths{table.c_str(), snapshot.c_str(), prefix.c_str(), {mtd2.c_str(), mtd4.c_str()}};
  std::string source = dir.file("src.bin");
  burn_item item{nullptr, 0, 3000, nullptr, {nullptr, 0}};
  int result = 0;

  void SetUp() override {
    // The reset comes first because it would drop the snapshot installed below, as MissingFiles
    // relies on.
    reset_burn_state();
    PARTITION_NUM = 5;
    RFTAGOFFS = 0xF800;
    use_snapshot(kSmallMap);
    write_file(source, pattern(4000, 1));
    item.path = source.c_str();
    for (int i = 0; i < 5; i++) write_file(prefix + std::to_string(i), bytes(0x10000, 0xFF));
  }

  std::string burn(const char *name) {
    return capture_stdout([&] { result = burn_layout_region_at(name, &item, paths); });
  }
  std::string dev(int i) { return prefix + std::to_string(i); }
  // The table the burner looks regions up in is the intake's 1024-byte copy.
  void set_table(const bytes &t) {
    write_file(table, t);
    use_layout(t);
  }
};

// A 1024-byte table whose last bytes are `tail`, behind entries of another name.
bytes ending_with(const bytes &tail) {
  bytes b;
  // A filler with a 255-letter name takes 264 bytes. For a 12-byte tail the gap goes 1012, 748,
  // 484, 220; the loop stops there because one last entry, here with a 211-letter name, can fill
  // the rest exactly.
  while (1024 - b.size() - tail.size() > 264) {
    bytes f = raw_entry(std::string(255, 'f'), 0);
    b.insert(b.end(), f.begin(), f.end());
  }
  bytes f = raw_entry(std::string(1024 - b.size() - tail.size() - 9, 'g'), 0);
  b.insert(b.end(), f.begin(), f.end());
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

}  // namespace

TEST_F(lookup, AddressAtAPartitionStartBurnsThere) {
  set_table(layout_of({{"u-boot", 0x0, 0}, {"kernel", 0x10000, 0}}));
  std::string out = burn("kernel");
  // mtd0 covers 0 to 0xFFFF, so 0x10000 is not in it; the walk adds its size to cnt and lands in
  // mtd1 at offset 0.
  EXPECT_EQ(out,
            "offset = 10000\n"
            "i=0,cnt=0,size=10000\n"
            "i=1,cnt=10000,size=10000\n" +
                dev(1) + "=0\n" + "name is  kernel\n" + "params " + source + " " + dev(1) +
                " 0x0 0x0 3000 1\n" + dev(1) +
                " is not a MTD flash device"
                "Maintenance_upgrade kernel Maintenance_success\n");
  EXPECT_EQ(result, 0);
  bytes flash = read_file(dev(1)), src = pattern(4000, 1);
  EXPECT_EQ(bytes(flash.begin(), flash.begin() + 3000), bytes(src.begin(), src.begin() + 3000));
}

TEST_F(lookup, RegionIntoTheRootfsDeviceIsTaggedBeforeItsOutcome) {
  // mtd0 and mtd1 take up 0x20000, which leaves 0x800 as the offset inside mtd2.
  set_table(layout_of({{"rootfs-r", 0x20800, 0}}));
  std::string out = burn("rootfs-r");
  EXPECT_TRUE(out.ends_with(dev(2) + "=800\nname is  rootfs-r\nparams " + source + " " + dev(2) +
                            " 0x0 0x800 3000 1\n" + dev(2) +
                            " is not a MTD flash devicewrite roofs size =bb8\n"
                            "Maintenance_upgrade rootfs-r Maintenance_success\n"))
      << out;
}

// Rows that expect an "offset =" line find the name but no partition for its address; the others
// get no usable entry. The first row's 0x50000 is 5 * 0x10000, one past the last byte.
TEST_F(lookup, FailuresOfTheLookup) {
  struct {
    const char *what;
    bytes table;
    uint32_t partitions;
    const char *name;
    std::string expected;  // the whole output
  } cases[] = {
      {"address at the end of the last partition", layout_of({{"kernel", 0x50000, 0}}), 5, "kernel",
       "offset = 50000\ni=0,cnt=0,size=10000\ni=1,cnt=10000,size=10000\n"
       "i=2,cnt=20000,size=10000\ni=3,cnt=30000,size=10000\ni=4,cnt=40000,size=10000\n"
       "Maintenance_err_offset : kernel,50000\nCan't find kernel \n"},
      {"name absent", layout_of({{"u-boot", 0, 0}}), 5, "kernel", "Can't find kernel \n"},
      {"first byte NUL", bytes(1024, 0), 5, "kernel", "Can't find kernel \n"},
      {"names are case-sensitive", layout_of({{"U-boot", 0, 0}}), 5, "u-boot",
       "Can't find u-boot \n"},
      {"no partitions", layout_of({{"kernel", 0x10000, 0}}), 0, "kernel",
       "offset = 10000\nMaintenance_err_offset : kernel,10000\nCan't find kernel \n"},
      {"entry cut off inside its words",
       [] {
         bytes b = raw_entry("kernel", 0x10000);
         // Cuts into the second word only: the address is still whole, yet the entry must not
         // count.
         b.resize(b.size() - 3);
         return ending_with(b);
       }(),
       5, "kernel", "Can't find kernel \n"},
      {"entry cut off inside its name", ending_with(bytes{'k', 'e', 'r'}), 5, "ker",
       "Can't find ker \n"},
      {"a name not starting with a letter or digit ends the run",
       [] {
         // The kernel entry behind this one is valid, so finding it would mean the search ran past
         // the bad name.
         bytes b = raw_entry("-x", 0);
         bytes k = raw_entry("kernel", 0x10000);
         b.insert(b.end(), k.begin(), k.end());
         return b;
       }(),
       5, "kernel", "Can't find kernel \n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    set_table(c.table);
    // SetUp runs once for all rows, so the count has to be set again after the row that uses 0.
    PARTITION_NUM = c.partitions;
    EXPECT_EQ(burn(c.name), c.expected);
    EXPECT_EQ(result, -1);
  }
}

// An over-long name is cut at 255 characters and the rest of it skipped, so
// the entries after it still line up.
TEST_F(lookup, OverlongNameDoesNotOverrunOrDesynchronise) {
  bytes b = raw_entry(std::string(300, 'a'), 0);
  bytes k = raw_entry("kernel", 0x10000);
  b.insert(b.end(), k.begin(), k.end());
  write_file(table, b);
  FILE *f = fopen(table.c_str(), "rb");
  layout_entry e;
  ASSERT_EQ(read_layout_entry(f, &e), 1);
  EXPECT_EQ(std::string(e.name), std::string(255, 'a'));
  ASSERT_EQ(read_layout_entry(f, &e), 1);
  EXPECT_STREQ(e.name, "kernel");
  EXPECT_EQ(e.address, 0x10000u);
  EXPECT_EQ(read_layout_entry(f, &e), 0);
  fclose(f);
}

TEST_F(lookup, UnresolvableEntryDoesNotEndTheSearch) {
  // 0x90000 lies beyond the five partitions, which end at 0x50000, so this first match fails and
  // the search must go on.
  set_table(layout_of({{"kernel", 0x90000, 0}, {"other", 0, 0}}));
  bytes t = read_file(table);
  bytes second = raw_entry("kernel", 0x10000);  // a repeated name, as a hand-made table may hold
  // Length of the two entries already there, each a name with its NUL and two words: 29 bytes. The
  // new entry overwrites what follows them instead of growing the table.
  size_t end = 7 + 8 + 6 + 8;
  std::copy(second.begin(), second.end(), t.begin() + end);
  set_table(t);
  std::string out = burn("kernel");
  EXPECT_NE(out.find("Maintenance_err_offset : kernel,90000\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("Maintenance_upgrade kernel Maintenance_success\n")) << out;
  EXPECT_EQ(result, 0);
}

TEST_F(lookup, MissingFiles) {
  set_table(layout_of({{"kernel", 0x10000, 0}}));
  // Drops the snapshot SetUp installed; the count and the layout are then put back so that the
  // snapshot alone is absent.
  reset_burn_state();
  PARTITION_NUM = 5;
  use_layout(layout_of({{"kernel", 0x10000, 0}}));
  EXPECT_EQ(burn("kernel"),
            "Maintenance_open /tmp/proc/mtd Maintenance_err\n"
            "Maintenance_err_offset : kernel,10000\nCan't find kernel \n");
  // The table file still exists on disk; clearing the flag is enough to make the lookup report it
  // as unopened.
  validated.have_layout = false;
  EXPECT_EQ(burn("kernel"), "Maintenance_open " + table + " Maintenance_err");
  EXPECT_EQ(result, -1);
}

TEST_F(lookup, EmptyItemFailsTheRegion) {
  set_table(layout_of({{"kernel", 0x10000, 0}}));
  // The address still resolves, so the failure comes from the burn and not from a name that can't
  // be found.
  item.length = 0;
  EXPECT_TRUE(burn("kernel").ends_with("Maintenance_upgrade kernel Maintenance_failed\n"));
  EXPECT_EQ(result, -1);
}

// Sizes go by line position after the header: a line without a readable size gives 0 but keeps its
// slot, so the next line still fills the next index.
TEST(partition_sizes, SnapshotReading) {
  struct {
    const char *what;
    std::string text;
    std::vector<uint32_t> sizes;
  } cases[] = {
      {"standard", kSmallMap, {0x10000, 0x10000, 0x10000, 0x10000, 0x10000}},
      {"no hex digits count as 0",
       "dev\nmtd0: zz 1 \"a\"\nmtd1: 00020000 1 \"b\"\n",
       {0, 0x20000, 0, 0, 0}},
      {"ends early", "dev\nmtd0: 00001000 1 \"a\"\n", {0x1000, 0, 0, 0, 0}},
      {"header only, no newline", "dev", {0, 0, 0, 0, 0}},
      {"a line without a space", "dev\nmtd0:\nmtd1: 00000800 1\n", {0, 0x800, 0, 0, 0}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    FILE *f = fmemopen(c.text.data(), c.text.size(), "r");
    std::vector<uint32_t> sizes(5, 0);
    read_partition_sizes(f, sizes.data(), 5);
    fclose(f);
    EXPECT_EQ(sizes, c.sizes);
  }
}
