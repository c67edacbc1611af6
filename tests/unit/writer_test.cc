// SPDX-License-Identifier: Apache-2.0
#include "flash/writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "common/bytes.h"
#include "common/items.h"
#include "flash/device.h"
#include "image_builder.h"
#include "temp_dir.h"

namespace {
struct writer : testing::Test {
  temp_dir dir;
  std::string source = dir.file("source.bin");
  std::string mtd1 = dir.file("mtd1");
  std::string mtd2 = dir.file("mtd2");
  std::string mtd4 = dir.file("mtd4");
  size_tag_devices tags{mtd2.c_str(), mtd4.c_str()};
  bytes data = pattern(20000, 3);
  int result = 0;

  void SetUp() override {
    reset_burn_state();
    write_file(source, data);
  }

  static void erased(const std::string &path, size_t size) { write_file(path, bytes(size, 0xFF)); }

  std::string write(const std::string &dev, int32_t src_off, uint32_t dev_off, uint32_t length) {
    return capture_stdout([&] {
      result =
          write_mtd_region_tagging(source.c_str(), dev.c_str(), src_off, dev_off, length, 1, tags);
    });
  }
};

bytes range(const bytes &b, size_t at, size_t n) {
  return bytes(b.begin() + at, b.begin() + at + n);
}

bytes tag_page(uint32_t length) {
  bytes t(2048, 0xFF);
  put_le32(&t[2044], length);
  return t;
}
}  // namespace

TEST_F(writer, ThreePagesWithThePaddedTail) {
  erased(mtd1, 0x10000);
  std::string out = write(mtd1, 100, 0x800, 5000);
  EXPECT_EQ(out, mtd1 + " is not a MTD flash device");
  EXPECT_EQ(result, 5000);
  bytes flash = read_file(mtd1);
  ASSERT_EQ(flash.size(), 0x10000u);
  EXPECT_EQ(range(flash, 0x800, 5000), range(data, 100, 5000));
  EXPECT_EQ(range(flash, 0x800 + 5000, 1144), bytes(1144, 0xFF));  // third page padding
  EXPECT_EQ(range(flash, 0, 0x800), bytes(0x800, 0xFF));
  EXPECT_EQ(range(flash, 0x800 + 6144, 0x10000 - 0x800 - 6144),
            bytes(0x10000 - 0x800 - 6144, 0xFF));
}

// A file size limit below the region makes every page write fail while the
// erased pages still read back: each page fails both passes, which shows the
// positions reported, page by page, from the device offset.
TEST_F(writer, WriteErrorsAndMismatchesAreReportedPerPageAndFailTheRegion) {
  erased(mtd1, 0x4000);
  struct rlimit old, low = {0x1000, 0x1000};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  low.rlim_max = old.rlim_max;
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
  std::string out = write(mtd1, 0, 0x1000, 5000);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(out, mtd1 + " is not a MTD flash device" + "write error at 0x1000 on " + mtd1 +
                     ", write returned -1" + "write error at 0x1800 on " + mtd1 +
                     ", write returned -1" + "write error at 0x2000 on " + mtd1 +
                     ", write returned -1" +
                     "verification mismatch at 0x1000"
                     "verification mismatch at 0x1800"
                     "verification mismatch at 0x2000");
  EXPECT_EQ(result, -1);
}

TEST_F(writer, SizeTagsGoOnlyToTheRootfsAndEtcDevices) {
  RFTAGOFFS = 0x1F800;
  struct {
    std::string dev;
    size_t size;
    uint32_t tag_at;  // 0: no tag
    std::string line;
  } cases[] = {
      {mtd2, 0x20000, 0x1F800, "write roofs size =1388\n"},
      {mtd4, 0x400000, 0x3FF800, ""},
      {dir.file("mtd3"), 0x20000, 0, ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.dev);
    erased(c.dev, c.size);
    std::string out = write(c.dev, 0, 0, 5000);
    EXPECT_EQ(out, c.dev + " is not a MTD flash device" + c.line);
    EXPECT_EQ(result, 5000);
    bytes flash = read_file(c.dev);
    EXPECT_EQ(range(flash, 0, 5000), range(data, 0, 5000));
    bytes expected(c.size, 0xFF);
    std::copy(data.begin(), data.begin() + 5000, expected.begin());
    if (c.tag_at) {
      bytes t = tag_page(5000);
      std::copy(t.begin(), t.end(), expected.begin() + c.tag_at);
    }
    EXPECT_TRUE(flash == expected);
  }
}

TEST_F(writer, EmptyRegionWritesNothingButStillTagsTheRootfs) {
  RFTAGOFFS = 0x800;
  erased(mtd2, 0x2000);
  std::string out = write(mtd2, 0, 0, 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out, mtd2 + " is not a MTD flash devicewrite roofs size =0\n");
  bytes flash = read_file(mtd2);
  EXPECT_EQ(range(flash, 0, 0x800), bytes(0x800, 0xFF));
  EXPECT_EQ(range(flash, 0x800, 2048), tag_page(0));
}

TEST_F(writer, TagPastTheDeviceIsNotWrittenAnywhere) {
  RFTAGOFFS = 0x1F800;
  erased(mtd2, 0x10000);
  std::string out = write(mtd2, 0, 0, 2048);
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(out.ends_with("write roofs size =800\nError write mtd2 rf size\n")) << out;
  EXPECT_EQ(read_file(mtd2).size(), 0x10000u);
}

TEST_F(writer, RegionThatDoesNotFitIsNotWritten) {
  erased(mtd1, 0x2000);
  std::string out = write(mtd1, 0, 0x800, 0x1801);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(out,
            mtd1 + " is not a MTD flash device6145  * 1 = 6145 bigger than " + mtd1 + " :0x2000");
  EXPECT_EQ(read_file(mtd1), bytes(0x2000, 0xFF));
  // Exactly up to the end fits.
  write(mtd1, 0, 0x800, 0x1800);
  EXPECT_EQ(result, 0x1800);
}

TEST_F(writer, SourceOrDeviceThatCannotBeOpened) {
  erased(mtd1, 0x2000);
  std::string missing = dir.file("missing.bin");
  std::string out = capture_stdout([&] {
    result = write_mtd_region_tagging(missing.c_str(), mtd1.c_str(), 0, 0, 100, 1, tags);
  });
  EXPECT_EQ(out, "Open " + missing + " err");
  EXPECT_EQ(result, -1);
  EXPECT_EQ(read_file(mtd1), bytes(0x2000, 0xFF));
  std::string nodev = dir.file("nodev");
  EXPECT_EQ(write(nodev, 0, 0, 100), "Open " + nodev + " err");
  EXPECT_EQ(result, -1);
  EXPECT_FALSE(file_exists(nodev));
}

// A source that ends early would leave the rest of the region unwritten.
TEST_F(writer, SourceShorterThanTheRegionFails) {
  erased(mtd1, 0x10000);
  std::string out = write(mtd1, 19000, 0, 2000);
  EXPECT_EQ(result, -1);
  EXPECT_NE(out.find(source + " ended 0x3e8 bytes short of the region\n"), std::string::npos)
      << out;
  // The run the source could not give whole is not written at all.
  EXPECT_EQ(read_file(mtd1), bytes(0x10000, 0xFF));
}

// Regions longer than one run of source reads: every page still lands at its
// own offset, the last one padded.
TEST_F(writer, LongRegionCrossesSourceReadRuns) {
  bytes big = pattern(150001, 7);
  write_file(source, big);
  erased(mtd1, 0x40000);
  write(mtd1, 0, 0x800, uint32_t(big.size()));
  EXPECT_EQ(result, int(big.size()));
  bytes flash = read_file(mtd1);
  EXPECT_TRUE(range(flash, 0x800, big.size()) == big);
  size_t tail = 2048 - big.size() % 2048;
  EXPECT_EQ(range(flash, 0x800 + big.size(), tail), bytes(tail, 0xFF));
}

// A size tag vouches for the region before it, so a region that failed gets
// none: the boot loader would trust a length of data that is not there.
TEST_F(writer, FailedRegionGetsNoSizeTag) {
  RFTAGOFFS = 0xF800;
  erased(mtd2, 0x10000);
  std::string out = write(mtd2, 19000, 0, 2000);  // the source ends 1000 bytes early
  EXPECT_EQ(result, -1);
  EXPECT_EQ(out.find("write roofs size"), std::string::npos) << out;
  EXPECT_EQ(range(read_file(mtd2), 0xF800, 2048), bytes(2048, 0xFF));
}

// A chip with pages larger than the writer's must take its 2048-byte writes
// as partial-page programs; the kernel shows the unit in sysfs.
TEST(page_writes, LargerPagesNeedSmallSubPages) {
  struct {
    uint32_t writesize, subpage;
    bool takes;
  } cases[] = {
      {0, 0, true},         // not a flash chip
      {2048, 512, true},    // the writer's own page size
      {2048, 2048, true},   // and without sub-pages
      {4096, 1024, true},   // 4 KiB pages, 1 KiB sub-pages
      {4096, 2048, true},   //   or 2 KiB ones
      {4096, 4096, false},  // no partial-page program
      {4096, 0, false},     // sub-page size unknown
      {8192, 4096, false},  // sub-pages larger than a write
      {4096, 1536, false},  // not a divisor of a write
  };
  for (auto &c : cases)
    EXPECT_EQ(takes_page_writes(c.writesize, c.subpage), c.takes)
        << c.writesize << "/" << c.subpage;
  temp_dir dir;
  ASSERT_EQ(mkdir(dir.file("mtd3").c_str(), 0755), 0);
  std::string prefix = dir.file("mtd");
  // What the attribute holds, and the size taken from it: only decimal digits
  // and a line end are a size (a 32-bit unsigned long wraps "-1" to 2^32-1).
  const struct {
    const char *text;
    uint32_t size;
  } attributes[] = {
      {"1024\n", 1024}, {"512", 512},        {"-1\n", 0}, {"+512\n", 0},
      {"12abc\n", 0},   {"4294967296\n", 0}, {"\n", 0},   {"", 0},
  };
  for (auto &a : attributes) {
    write_text(dir.file("mtd3/subpagesize"), a.text);
    EXPECT_EQ(subpage_size(prefix.c_str(), 3), a.size) << '"' << a.text << '"';
  }
  EXPECT_EQ(subpage_size(prefix.c_str(), 4), 0u);
}
