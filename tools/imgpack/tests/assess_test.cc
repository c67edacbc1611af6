// SPDX-License-Identifier: Apache-2.0
#include "assess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>

#include "common/items.h"
#include "common/sys.h"
#include "control/sequence.h"
#include "flash/census.h"
#include "flash/layout.h"
#include "image/bundle.h"
#include "image/container.h"
#include "image_builder.h"
#include "report.h"
#include "temp_dir.h"

namespace {
// The closing NUL is left out, so a parser sees the text alone and an empty string gives no bytes.
bytes text_bytes(const char *s) { return bytes(s, s + strlen(s)); }

partition_map map_of(const char *text) {
  partition_map map;
  parse_partition_map(text_bytes(text), &map);
  return map;
}

// Starts from a fresh copy of the standard regions, so only `name` differs from them. A name that
// matches none leaves the table as it was, without a complaint.
std::vector<layout_region> moved(const char *name, uint32_t address) {
  std::vector<layout_region> regions = standard_regions();
  for (layout_region &r : regions)
    if (r.name == name) r.address = address;
  return regions;
}

std::vector<layout_region> without(const char *name) {
  std::vector<layout_region> regions = standard_regions();
  std::erase_if(regions, [&](const layout_region &r) { return r.name == name; });
  return regions;
}

// A set, so two problems of one kind count once: a case compares which kinds were found, not how
// many or in what order.
std::set<problem_kind> kinds(const assessment &a) {
  std::set<problem_kind> s;
  for (const problem &p : a.problems) s.insert(p.kind);
  return s;
}

std::string texts(const assessment &a) {
  std::string s;
  for (const problem &p : a.problems) s += p.text + "\n";
  return s;
}

// One image and the problem kinds it must give. `edit_parts` changes the parts before they are
// packed, so the CRC still fits the result. `edit_image` changes the packed bytes, so the CRC no
// longer fits unless the edit seals the image again.
struct verdict_case {
  const char *what;
  bool full;
  std::function<void(image_parts &)> edit_parts;
  std::function<void(bytes &)> edit_image;
  std::set<problem_kind> expected;
  const char *mtd = nullptr;  // null: the standard map
};

// `address` counts from the start of the whole flash, not of a partition. The table is rebuilt
// from the standard regions each time, so a second call on the same parts undoes the first; moving
// two regions needs a table made by hand.
void place(image_parts &p, const char *name, uint32_t address) {
  p.layout_table = layout_of(moved(name, address));
}

// Offsets of the regular image's chain: nvram's length word follows the word at 1028.
size_t kernel_word(const image_parts &p) { return 1032 + 4 + p.nvram.size(); }

// A partition list whose rootfs is mtd3, so its size tag lies past mtd2's end.
const char *const kRootfsElsewhere =
    "dev:    size   erasesize  name\n"
    "mtd0: 00080000 00020000 \"boot\"\n"
    "mtd1: 00400000 00020000 \"kernel\"\n"
    "mtd2: 00700000 00020000 \"data\"\n"
    "mtd3: 00800000 00020000 \"rootfs\"\n";

const auto keep_parts = [](image_parts &) {};
const auto keep_image = [](bytes &) {};

// With the standard map the partitions start at 0, 0x80000, 0x480000, 0xB80000 and 0xF80000, and
// the last ends at 0x1380000. So a kernel at 0x47F000 has 0x1000 bytes left in mtd1, too few for
// it. The rootfs tag page starts at 0x6FF800 in mtd2, so a rootfs-r at 0x6FD000 there has 0x2800
// bytes before it.
std::vector<verdict_case> verdict_cases() {
  return {
      {"good regular", false, keep_parts, keep_image, {}},
      {"good full", true, keep_parts, keep_image, {}},
      {"bad crc", false, keep_parts, [](bytes &b) { b[b.size() - 16] ^= 1; }, {PROBLEM_CRC}},
      {"payload byte flipped", true, keep_parts, [](bytes &b) { b[2000] ^= 0x80; }, {PROBLEM_CRC}},
      {"bad length", false, keep_parts, [](bytes &b) { b.push_back(0xFF); }, {PROBLEM_LENGTH}},
      {"chain past the payload",
       false,
       keep_parts,
       [](bytes &b) {
         // The edit sees only the packed bytes, so the sizes come from a fresh set of the same
         // parts. That holds only while this case leaves its parts unedited.
         image_parts p = regular_parts();
         // After the kernel's length word come the kernel, the 4 bytes of the next length word and
         // rootfs-r. A length of their sum and one more ends one byte past them.
         set_le32(b, kernel_word(p), uint32_t(p.kernel.size() + 4 + p.rootfs_r.size() + 1));
         // Without a new seal the case would show PROBLEM_CRC as well.
         seal_image(b);
       },
       {PROBLEM_CHAIN}},
      {"kernel outside every partition",
       false,
       [](image_parts &p) { place(p, "kernel", 0x2000000); },
       keep_image,
       {PROBLEM_NO_PARTITION}},
      {"kernel runs past mtd1",
       false,
       [](image_parts &p) { place(p, "kernel", 0x47F000); },
       keep_image,
       {PROBLEM_TOO_LARGE}},
      {"kernel misaligned",
       false,
       [](image_parts &p) { place(p, "kernel", 0x80100); },
       keep_image,
       {PROBLEM_MISALIGNED}},
      // u-boot's 5000 bytes end at 0x21388, its padded last page at 0x217ff.
      {"u-env on u-boot's last byte",
       true,
       [](image_parts &p) { place(p, "u-env", 0x21000); },
       keep_image,
       {PROBLEM_OVERLAP}},
      {"u-env on u-boot's padding",
       true,
       [](image_parts &p) { place(p, "u-env", 0x21400); },
       keep_image,
       {PROBLEM_OVERLAP, PROBLEM_MISALIGNED}},
      {"u-env just past u-boot's pages",
       true,
       [](image_parts &p) { place(p, "u-env", 0x21800); },
       keep_image,
       {}},
      {"rootfs-r over the rootfs tag page",
       false,
       [](image_parts &p) { place(p, "rootfs-r", 0x480000 + 0x6FD800); },
       keep_image,
       {PROBLEM_TAG_OVERLAP}},
      {"rootfs-r ending at the tag page",
       false,
       [](image_parts &p) { place(p, "rootfs-r", 0x480000 + 0x6FD000); },
       keep_image,
       {}},
      {"kernel over the etc tag page",
       false,
       [](image_parts &p) { place(p, "kernel", 0xF80000 + 0x3FE800); },
       keep_image,
       {PROBLEM_TAG_OVERLAP}},
      // The size tag page would be programmed twice with no erase between.
      {"hw-setting in mtd2 beside rootfs-r",
       true,
       [](image_parts &p) { place(p, "hw-setting", 0x680000); },
       keep_image,
       {PROBLEM_TAG_TWICE}},
      {"regular kernel and rootfs-r both in mtd4",
       false,
       [](image_parts &p) {
         // moved() shifts one region, so the loop below shifts the second in the same table. The
         // kernel goes to mtd4's first byte and rootfs-r 0x100000 bytes after it: apart from each
         // other, but sharing one partition and so one size tag.
         std::vector<layout_region> r = moved("kernel", 0xF80000);
         for (auto &e : r)
           if (e.name == "rootfs-r") e.address = 0x1080000;
         p.layout_table = layout_of(r);
       },
       keep_image,
       {PROBLEM_TAG_TWICE}},
      {"rescue in mtd1, erased after it",
       true,
       [](image_parts &p) { place(p, "rescue", 0x100000); },
       keep_image,
       {PROBLEM_ERASED_LATER}},
      {"u-env in mtd4, erased last",
       true,
       [](image_parts &p) { place(p, "u-env", 0xF80000); },
       keep_image,
       {PROBLEM_ERASED_LATER}},
      {"regular kernel in mtd2",
       false,
       [](image_parts &p) { place(p, "kernel", 0x600000); },
       keep_image,
       {PROBLEM_ERASED_LATER}},
      {"regular kernel in mtd3, never erased later",
       false,
       [](image_parts &p) { place(p, "kernel", 0xC00000); },
       keep_image,
       {}},
      {"no rootfs-r entry",
       false,
       [](image_parts &p) { p.layout_table = layout_of(without("rootfs-r")); },
       keep_image,
       {PROBLEM_NOT_IN_TABLE}},
      {"regular image needs no boot entries",
       false,
       [](image_parts &p) { p.layout_table = layout_of(without("u-boot")); },
       keep_image,
       {}},
      {"empty kernel",
       false,
       [](image_parts &p) { p.kernel.clear(); },
       keep_image,
       {PROBLEM_EMPTY}},
      {"bundle piece past the bundle",
       true,
       keep_parts,
       [](bytes &b) {
         // The sum is 1076: two 8-byte directory records are stepped over, and 4 more bytes lead
         // to the second word of the third.
         set_le32(b, 1032 + 24 + 8 * 2 + 4, 8000);  // u_boot's length, past the bundle
         seal_image(b);
       },
       {PROBLEM_PIECE_OUTSIDE}},
      {"bundle without a directory",
       true,
       [](image_parts &p) { p.bundle = pattern(10, 1); },
       keep_image,
       {PROBLEM_BUNDLE_HEADER, PROBLEM_EMPTY}},
      {"rootfs tag past mtd2",
       false,
       keep_parts,
       keep_image,
       {PROBLEM_TAG_OUTSIDE},
       kRootfsElsewhere},
  };
}

// The order matters: the parts are edited, then packed, then the bytes are edited. Everything is
// made anew at each call, so no case sees another's changes.
bytes build(const verdict_case &c) {
  image_parts p = c.full ? full_parts() : regular_parts();
  c.edit_parts(p);
  bytes image = pack_image(p);
  c.edit_image(image);
  return image;
}

// The sets must be equal, so a missed fault and a false alarm both fail. Cases expecting an empty
// set guard against refusing a good image.
TEST(Verdicts, EachFaultIsFoundAndNothingElse) {
  for (const verdict_case &c : verdict_cases()) {
    partition_map map = map_of(c.mtd ? c.mtd : kProcMtd);
    assessment a;
    assess_image(build(c), &map, &a);
    EXPECT_EQ(kinds(a), c.expected) << c.what << "\n" << texts(a);
  }
}
// Without a partition list only what the image alone decides is judged.
TEST(Verdicts, WithoutAMapOnlyTheImageIsJudged) {
  image_parts p = regular_parts();
  // With the standard map this address, past the end at 0x1380000, would give
  // PROBLEM_NO_PARTITION.
  place(p, "kernel", 0x2000000);
  assessment a;
  assess_image(pack_image(p), nullptr, &a);
  EXPECT_TRUE(a.problems.empty()) << texts(a);
  EXPECT_FALSE(a.placed);
  // A name missing from the image's own table needs no partition list to be found out.
  p.layout_table = layout_of(without("kernel"));
  assess_image(pack_image(p), nullptr, &a);
  EXPECT_EQ(kinds(a), std::set<problem_kind>{PROBLEM_NOT_IN_TABLE});
}

// Past a bad CRC the rest is still read, so a second fault shows as well.
TEST(Verdicts, FaultsBehindABadCrcStillShow) {
  image_parts p = regular_parts();
  place(p, "kernel", 0x80100);
  bytes image = pack_image(p);
  // One flipped bit leaves the length as it was, so PROBLEM_LENGTH must not appear beside the CRC.
  image[image.size() - 15] ^= 1;
  partition_map map = map_of(kProcMtd);
  assessment a;
  assess_image(image, &map, &a);
  EXPECT_EQ(kinds(a), (std::set<problem_kind>{PROBLEM_CRC, PROBLEM_MISALIGNED}));
  EXPECT_TRUE(a.read_past_crc);
  EXPECT_NE(a.info.stored_crc, a.info.computed_crc);
}

// Each entry is the name, a NUL, the address in little-endian order and four zero bytes: 0x480000
// is stored as 00 00 48 00, and a "kernel" entry takes 15 bytes.
bytes table_of(const std::vector<std::pair<std::string, uint32_t>> &entries) {
  bytes t;
  for (const auto &[name, address] : entries) {
    t.insert(t.end(), name.begin(), name.end());
    t.push_back(0);
    for (int i = 0; i < 4; i++) t.push_back(uint8_t(address >> (8 * i)));
    t.insert(t.end(), 4, 0);
  }
  // The zero fill also ends the table, as a zero byte is neither a letter nor a digit. Entries
  // past 1024 bytes would be cut off.
  t.resize(1024, 0);
  return t;
}

// Like the burner, the lookup goes on past an entry of the right name whose
// address lies in no partition, and stops the table at a name that does not
// start with a letter or digit.
TEST(Placement, ResolvesEntriesAsTheBurnerDoes) {
  image_parts p = regular_parts();
  // Entry 0 lies past the last partition and is passed over, so entry 1 places the kernel:
  // 0x100000 less mtd1's start, 0x80000, is offset 0x80000. Entry 2 places rootfs-r at mtd2's
  // start, and entry 3 is not needed. "_x" ends the table, so the last kernel entry is not read.
  p.layout_table = table_of({{"kernel", 0x9000000},
                             {"kernel", 0x100000},
                             {"rootfs-r", 0x480000},
                             {"rootfs-r", 0x500000},
                             {"_x", 0},
                             {"kernel", 0x80000}});
  partition_map map = map_of(kProcMtd);
  assessment a;
  assess_image(pack_image(p), &map, &a);
  EXPECT_TRUE(a.problems.empty()) << texts(a);
  // ASSERT, as the lines below index the plan and must not run on a shorter one.
  ASSERT_EQ(a.plan.size(), 2u);
  EXPECT_EQ(a.plan[0].entry, 1);
  EXPECT_EQ(a.plan[0].partition, 1);
  EXPECT_EQ(a.plan[0].offset, 0x80000u);
  EXPECT_EQ(a.plan[1].entry, 2);
  EXPECT_EQ(a.plan[1].partition, 2);
  EXPECT_EQ(a.plan[1].offset, 0u);
  // The entry that was passed over still counts; "_x" and what follows it do not.
  EXPECT_EQ(a.layout.entries.size(), 4u);
  EXPECT_EQ(a.layout.end_reason, "name starting with byte 0x5f");
}

// The plan is compared in order, so a piece in the wrong place in the sequence fails too. Offsets
// count from the partition's start, and lengths are the piece's own, without page padding: u-boot
// is 5000, not 6144.
TEST(Placement, FullImagePiecesLandInTheBootPartition) {
  partition_map map = map_of(kProcMtd);
  assessment a;
  assess_image(pack_image(full_parts()), &map, &a);
  std::vector<std::tuple<std::string, int, uint32_t, uint32_t>> got,
      want = {
          {"rescue", 3, 0, 4100},       {"kernel", 1, 0, 5000},
          {"rootfs-r", 2, 0, 9000},     {"hw-setting", 0, 0, 3000},
          {"u-boot", 0, 0x20000, 5000}, {"flash-layout", 0, 0x60000, 600},
          {"u-env", 0, 0x40000, 2048},
      };
  for (const region_plan &r : a.plan) got.push_back({r.region, r.partition, r.offset, r.length});
  EXPECT_EQ(got, want);
}

TEST(PartitionMap, ReadsSizesAndTheRootfsTagAsTheCensusDoes) {
  partition_map map = map_of(kProcMtd);
  EXPECT_EQ(map.sizes, (std::vector<uint32_t>{0x80000, 0x400000, 0x700000, 0x400000, 0x400000}));
  // The tag is in the last 0x800 bytes of the rootfs partition: 0x700000 - 0x800.
  EXPECT_EQ(map.rootfs_tag, 0x6FF800u);
  // "rootfs2" counts as a rootfs line too: the tag comes from its size, 0x200000 - 0x800, where
  // the first line would have given 0xFF800.
  map = map_of(
      "dev:    size   erasesize  name\n"
      "mtd0: 00100000 00020000 \"rootfs\"\n"
      "mtd1: 00200000 00020000 \"rootfs2\"\n"
      "mtd2: 00300000 00020000 \"etc\"");  // the last line may lack its newline
  EXPECT_EQ(map.sizes, (std::vector<uint32_t>{0x100000, 0x200000, 0x300000}));
  EXPECT_EQ(map.rootfs_tag, 0x1FF800u);  // the last rootfs line wins
  map = map_of("dev:    size   erasesize  name\nmtd0: 00100000 00020000 \"boot\"\n");
  // With no rootfs line in the list the default offset stands.
  EXPECT_EQ(map.rootfs_tag, uint32_t(kDefaultRfTagOffs));
  EXPECT_TRUE(map_of("").sizes.empty());
}

// The burner itself, up to the check it makes before erasing anything, on
// plain files standing in for the partitions. The stand-ins read as zeros, so
// the pages the burner must find erased on the device are found not erased,
// unless they are made to read erased.
struct burner_run {
  // Must stay the first member: members are initialised in the order they are declared, and the
  // paths below are made from it.
  temp_dir dir;
  std::string image = dir.file("fw.bin"), snapshot = dir.file("mtd"), log = dir.file("mtd.log");
  std::string layout = dir.file("flash_layout"), bundle = dir.file("UBOOT.bin");
  std::string prefix = dir.file("mtd"), rootfs_dev = prefix + "2", etc_dev = prefix + "4";
  // Members, so that the strings outlive the bare pointers to them that split() hands out.
  std::array<std::string, 6> pieces;

  bool erased = false;  // stand-ins read 0xFF, as freshly erased flash does

  // Run for each image, as `erased` may have changed since the last one.
  void make_devices(const partition_map &map) {
    for (size_t i = 0; i < map.sizes.size(); i++) {
      std::string path = prefix + std::to_string(i);
      if (erased)
        write_file(path, bytes(map.sizes[i], 0xFF));
      else
        write_file(path, {});
      // Growing the empty file leaves a hole that reads as zeros, with no need to write megabytes.
      // A file filled with 0xFF already has this size.
      ASSERT_EQ(truncate(path.c_str(), off_t(map.sizes[i])), 0);
    }
  }

  bool intake(const bytes &img, const char *mtd) {
    write_file(image, img);
    write_text(snapshot, mtd);
    keep_snapshot(mtd, strlen(mtd));
    // The command reads the snapshot, so the snapshot must be written first. The image is parsed
    // only when the scan has succeeded.
    std::string grep = "grep mtd " + snapshot + " > " + log;
    return scan_partitions_from({grep.c_str(), log.c_str()}) == 0 &&
           parse_image_to(image.c_str(), {layout.c_str(), bundle.c_str()}, UINT64_MAX) == 0;
  }

  // `full_image` is the burner's own state, not a member here, so this has a meaning only after
  // intake(). A regular image has no bundle to split and passes at once.
  bool split() {
    bundle_paths b{bundle.c_str(), {}};
    for (size_t i = 0; i < 6; i++) {
      pieces[i] = dir.file("piece" + std::to_string(i));
      b.pieces[i] = pieces[i].c_str();
    }
    return !full_image || split_bundle_from(b) == 0;
  }

  bool accepts(const bytes &img, const char *mtd, const partition_map &map) {
    // The burner keeps its state outside this object, so what an earlier image left there must go
    // before the next is judged.
    reset_burn_state();
    make_devices(map);
    bool ok = false;
    // The burner's output is captured and dropped. The early return leaves only the lambda, with
    // `ok` still false, so a failed intake or split counts as a refusal.
    capture_stdout([&] {
      if (!intake(img, mtd) || !split()) return;
      layout_paths flash{
          layout.c_str(), snapshot.c_str(), prefix.c_str(), {rootfs_dev.c_str(), etc_dev.c_str()}};
      ok = check_sequence(full_image ? kFullSequence : kRegularSequence, {flash, {}}) == 0;
    });
    return ok;
  }
};

// info accepts outright exactly the images the burner accepts on a device
// whose partitions hold data, and leaves to the device exactly the ones it
// then refuses. Stand-in files have no write size, so alignment is left out.
TEST(Verdicts, AgreeWithTheBurnersOwnCheckBeforeErasing) {
  for (const verdict_case &c : verdict_cases()) {
    if (c.expected.count(PROBLEM_MISALIGNED)) continue;
    const char *mtd = c.mtd ? c.mtd : kProcMtd;
    partition_map map = map_of(mtd);
    bytes image = build(c);
    assessment a;
    assess_image(image, &map, &a);
    burner_run burner;
    EXPECT_EQ(burner.accepts(image, mtd, map), a.problems.empty() && a.device_checks.empty())
        << c.what << "\n"
        << texts(a);
    if (!a.problems.empty() || a.device_checks.empty()) continue;
    burner.erased = true;
    EXPECT_TRUE(burner.accepts(image, mtd, map)) << c.what << " on erased flash";
  }
}

TEST(Report, SaysWhyTheBurnerWouldRefuse) {
  image_parts p = regular_parts();
  place(p, "kernel", 0x2000000);
  partition_map map = map_of(kProcMtd);
  assessment a;
  assess_image(pack_image(p), &map, &a);
  std::string text = capture_stdout([&] { print_assessment(stdout, "fw.bin", "mtd", a); });
  // One unbroken piece of text is looked for, so the verdict must follow straight after the single
  // problem. The end it names is the sum of the five sizes: 0x80000 + 0x400000 + 0x700000 +
  // 0x400000 + 0x400000 = 0x1380000.
  EXPECT_NE(text.find("problems that make imgwrite refuse this image:\n"
                      "  kernel: address 0x2000000 lies in no partition (the 5 partitions end "
                      "at 0x1380000)\n"
                      "verdict: imgwrite would refuse this image (1 problem)\n"),
            std::string::npos)
      << text;
}
}  // namespace
