// SPDX-License-Identifier: Apache-2.0
#include "layout_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "flash/layout.h"
#include "image_builder.h"

namespace {
// Checks the text form of the layout: what parse_layout_text refuses and with which message, which
// spellings it accepts, and that pack_layout_table turns the regions into a table the burner's
// read_layout_entry can read. parse_error serves the refusals: it expects -1 and returns the
// message, which names the file and, for a bad line, its number. The other tests go from text to
// regions and, where the binary form matters, on to the 1024-byte table.
std::string parse_error(const std::string &text) {
  std::vector<layout_region> regions;
  std::string err;
  EXPECT_EQ(parse_layout_text(text, "map.txt", &regions, &err), -1) << text;
  return err;
}

// line counts within text alone; the test puts two lines in front and adds 2, so a fault in the
// second line is expected at map.txt:4.
struct bad_case {
  const char *text;  // after two lines of comment and blank
  int line;
  const char *reason;
};

// One character over the limit of 255.
const std::string kLong(256, 'a');
const std::string k250(250, 'b');

TEST(LayoutText, RefusesBadLinesWithFileAndLineNumber) {
  const std::string dup = "kernel 0\nrootfs-r 1\nkernel 2\n";
  // The explicit length of 10 keeps the NUL inside the string. The table of cases holds C strings,
  // which would end there, so this text is checked separately below.
  const std::string nul = std::string("ker\0nel 0\n", 10);
  const std::string too_long = "ok 0\n" + kLong + " 0\n";
  std::string full_table;  // each entry 259 bytes: the fourth passes 1024
  // A name of 251 characters, its NUL and two 32-bit words make 260 bytes: three entries take 780,
  // four would take 1040. The differing first letters keep the names from being refused as
  // duplicates.
  for (char c : std::string("wxyz")) full_table += c + k250 + " 0\n";
  // Numbers are read as hexadecimal, so 100000000 is 2^32, the first value too big for a 32-bit
  // word. Some entries point into the strings above, which have to outlive this array.
  const bad_case cases[] = {
      {"kernel\n", 1, "expected NAME ADDRESS"},
      {"kernel 0x80000 mtd1\n", 1, "unexpected \"mtd1\""},
      {"kernel 0x80000 spare=0x1 mtd1\n", 1, "unexpected \"mtd1\""},
      {"kernel 0x80000 spare=1g\n", 1, "bad spare word \"spare=1g\""},
      {"kernel 0x80000 spare=\n", 1, "bad spare word"},
      {"kernel 0x80000 spare=100000000\n", 1, "bad spare word"},
      {"kernel 0x8000g\n", 1, "bad address \"0x8000g\""},
      {"kernel 0x\n", 1, "bad address"},
      {"kernel -80000\n", 1, "bad address"},
      {"kernel 100000000\n", 1, "bad address"},
      {"a 0\n-kernel 0\n", 2, "must start with a letter or digit"},
      {"_boot 0\n", 1, "must start with a letter or digit"},
      {dup.c_str(), 3, "named twice: kernel"},
      {too_long.c_str(), 2, "over 255 characters"},
      {full_table.c_str(), 4, "more than 1024"},
  };
  for (const bad_case &c : cases) {
    std::string err = parse_error("# map\n\n" + std::string(c.text));
    std::string where = "map.txt:" + std::to_string(c.line + 2) + ": ";
    EXPECT_EQ(err.substr(0, where.size()), where) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
  }
  EXPECT_NE(parse_error("# map\n\n" + nul).find("map.txt:3: region name holds a NUL"),
            std::string::npos);
}

TEST(LayoutText, RefusesAFileWithoutRegions) {
  // Compared as a whole: no single line is at fault, so the message has no line number.
  EXPECT_EQ(parse_error(""), "map.txt: no regions");
  EXPECT_EQ(parse_error("# only a comment\n   \n\t# another\n"), "map.txt: no regions");
}

TEST(LayoutText, AcceptsCommentsBlanksTabsCrLfAndBothHexForms) {
  // A '#' ends the line's data even without a space before it, and FFFFFFFF is the largest address
  // that fits.
  std::string text =
      "# boot area\r\n"
      "\r\n"
      "hw-setting\t0x0\r\n"
      "  u-boot   20000   # no prefix\n"
      "kernel 0X00080000#upper-case prefix, leading zeros\n"
      "rootfs-r FFFFFFFF\n"
      "9th 0xabcdef";  // no final newline
  std::vector<layout_region> regions;
  std::string err;
  ASSERT_EQ(parse_layout_text(text, "map.txt", &regions, &err), 0) << err;
  std::vector<std::pair<std::string, uint32_t>> got, want = {{"hw-setting", 0},
                                                             {"u-boot", 0x20000},
                                                             {"kernel", 0x80000},
                                                             {"rootfs-r", 0xFFFFFFFF},
                                                             {"9th", 0xABCDEF}};
  for (const layout_region &r : regions) got.push_back({r.name, r.address});
  EXPECT_EQ(got, want);
}

// The entry's unused second word is given by "spare=", and 0 without it.
TEST(LayoutText, SpareWordGoesIntoTheEntry) {
  std::vector<layout_region> regions;
  std::string err;
  // The second line's spare= stands behind a '#', so it is comment and the word stays 0.
  ASSERT_EQ(parse_layout_text("kernel 80000 spare=0xdeadbeef\nrescue b80000 # spare=1\n"
                              "u-boot 20000\tspare=FFFFFFFF\n",
                              "m", &regions, &err),
            0)
      << err;
  ASSERT_EQ(regions.size(), 3u);
  EXPECT_EQ(regions[0].spare, 0xdeadbeefu);
  EXPECT_EQ(regions[1].spare, 0u);
  EXPECT_EQ(regions[2].spare, 0xffffffffu);
  bytes table;
  ASSERT_EQ(pack_layout_table(regions, &table, &err), 0) << err;
  // Offset 7 is the end of the name with its NUL, and 4 more skip the address.
  EXPECT_EQ(le32_at(table, 7 + 4), 0xdeadbeefu);  // "kernel\0", the address, the spare word
}

// The table the packer writes is read back by the burner's own reader, entry
// for entry, up to the zero padding.
TEST(LayoutText, TableReadsBackThroughTheBurnersReader) {
  std::vector<layout_region> regions;
  std::string err;
  ASSERT_EQ(parse_layout_text("u-boot 20000\nkernel 80000\nrescue b80000\n", "m", &regions, &err),
            0);
  bytes table;
  ASSERT_EQ(pack_layout_table(regions, &table, &err), 0) << err;
  ASSERT_EQ(table.size(), 1024u);
  // The stream reads from the vector's own memory, so table must not be changed or destroyed
  // before fclose.
  FILE *f = fmemopen(table.data(), table.size(), "r");
  ASSERT_NE(f, nullptr);
  layout_entry e;
  for (const layout_region &r : regions) {
    ASSERT_EQ(read_layout_entry(f, &e), 1);
    EXPECT_EQ(e.name, r.name);
    EXPECT_EQ(e.address, r.address);
  }
  // After the last region the reader meets a zero byte where a name would start and reports the
  // end with 0, not another entry.
  EXPECT_EQ(read_layout_entry(f, &e), 0);
  fclose(f);
}
}  // namespace
