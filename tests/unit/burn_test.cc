// SPDX-License-Identifier: Apache-2.0
#include "control/burn.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "common/bytes.h"
#include "common/items.h"
#include "common/sys.h"
#include "control/entry.h"
#include "control/sequence.h"
#include "image/container.h"
#include "image_builder.h"
#include "inputs.h"
#include "temp_dir.h"

namespace {
// Runs the whole burn sequence on ordinary files used as five small flash devices. SetUp resets
// the global state and fills the devices with 0xFF; intake() packs the parts, writes the image and
// parses it, which fills the items; a test may then tamper with the image, the items or the
// partition data; run() burns and returns the printed text. That order matters, because the
// tampering has to follow the checks made at intake. The tests compare the output, the device
// contents and which files are left.
const uint32_t kSizes[5] = {0x20000, 0x20000, 0x40000, 0x20000, 0x20000};
// The hex sizes must agree with kSizes. Addresses run on from one partition to the next, so the
// partitions start at 0, 0x20000, 0x40000, 0x80000 and 0xA0000, and 0xC0000 is the first address
// outside the map.
const char *kMap =
    "dev:    size   erasesize  name\n"
    "mtd0: 00020000 00020000 \"boot\"\n"
    "mtd1: 00020000 00020000 \"kernel\"\n"
    "mtd2: 00040000 00020000 \"rootfs\"\n"
    "mtd3: 00020000 00020000 \"rescue\"\n"
    "mtd4: 00020000 00020000 \"etc\"\n";

// The four boot pieces share mtd0 without touching: u-boot, 5000 bytes from 0x1000, ends at
// 0x2388, well before u-env at 0x4000. Kernel, rootfs-r and rescue start their own partitions.
std::vector<layout_region> small_regions() {
  return {{"hw-setting", 0x0, 0},      {"u-boot", 0x1000, 0},  {"u-env", 0x4000, 0},
          {"flash-layout", 0x6000, 0}, {"kernel", 0x20000, 0}, {"rootfs-r", 0x40000, 0},
          {"rescue", 0x80000, 0}};
}

std::string hex(uint64_t v) {
  char b[24];
  snprintf(b, sizeof b, "%llx", (unsigned long long)v);
  return b;
}

const char *kEraseTag = "/usr/bin/flash_erase /dev/mtd2 0x6F8000 1 > /dev/null 2>&1\n";
std::string erase_all(int n) {
  return "LD_LIBRARY_PATH=\"/tmp/lib\" /tmp/bin/busybox flash_eraseall /dev/mtd" +
         std::to_string(n) + " > /dev/null 2>&1\n";
}

// Member order matters: the directory comes first, then the path strings, then `paths`, which
// points into them.
struct burn : testing::Test {
  temp_dir dir;
  std::string layout = dir.file("flash_layout"), uboot = dir.file("UBOOT.bin");
  std::string snapshot = dir.file("proc_mtd"), prefix = dir.file("mtd");
  std::string mtd2 = prefix + "2", mtd4 = prefix + "4";
  std::string piece_names[6] = {dir.file("flash_info.bin"),   dir.file("hw_setting.bin"),
                                dir.file("u_boot.bin"),       dir.file("u_env.bin"),
                                dir.file("flash_layout.bin"), dir.file("u_logo.bin")};
  // Only pointers are kept here, so reassigning one of the strings above would leave the burner
  // with a stale path.
  burn_paths paths{{layout.c_str(), snapshot.c_str(), prefix.c_str(), {mtd2.c_str(), mtd4.c_str()}},
                   {uboot.c_str(),
                    {piece_names[0].c_str(), piece_names[1].c_str(), piece_names[2].c_str(),
                     piece_names[3].c_str(), piece_names[4].c_str(), piece_names[5].c_str()}}};
  std::string image = dir.file("fw.bin");
  // The image as packed, kept so that a test can write back an altered version.
  bytes image_bytes;
  int result = 0;

  // Tests that loop over cases call this again by hand, so it has to restore whatever a case may
  // change: the device files, the partition count, the tag offset, the census flag and the kept
  // partition list.
  void SetUp() override {
    reset_burn_state();
    PARTITION_NUM = 5;
    // 0x800 bytes before the end of the 0x40000-byte mtd2, so the tag page is its last 2048 bytes.
    RFTAGOFFS = 0x3F800;
    census_taken = true;
    write_text(snapshot, kMap);
    // The file and the kept copy start out the same; one case below drops just the copy.
    use_snapshot(kMap);
    for (int i = 0; i < 5; i++) write_file(dev(i), bytes(kSizes[i], 0xFF));
    command_record_path = "-";  // commands show in order among the lines
  }
  // The setting is global and would otherwise carry over into later tests.
  void TearDown() override { command_record_path = nullptr; }

  std::string dev(int i) const { return prefix + std::to_string(i); }

  void intake(image_parts p) {
    image_bytes = pack_image(p);
    write_file(image, image_bytes);
    strcpy(image_path, image.c_str());
    // These sections are read from the one image file, so their items share a path and differ in
    // offset and length.
    items.nvram.path = items.kernel.path = items.rootfs_r.path = items.rescue.path = image_path;
    intake_paths ip{layout.c_str(), uboot.c_str()};
    // An ASSERT inside the lambda leaves only the lambda: after a failed parse the test is marked
    // failed but still goes on.
    capture_stdout([&] { ASSERT_EQ(parse_image_to(image.c_str(), ip, UINT64_MAX), 0); });
  }

  std::string run() {
    return capture_stdout([&] { result = run_burn_sequence_with(paths); });
  }

  // The lines one successful region burn prints.
  std::string region(const std::string &name, uint32_t address, const burn_item &item) {
    std::string s = "offset = " + hex(address) + "\n";
    uint32_t start = 0;
    int i = 0;
    for (; i < 5; start += kSizes[i], i++) {
      s += "i=" + hex(i) + ",cnt=" + hex(start) + ",size=" + hex(kSizes[i]) + "\n";
      // Leaving by break skips the increment, so `i` and `start` still describe the matching
      // partition.
      if (address < start + kSizes[i]) break;
    }
    std::string d = dev(i);
    s += d + "=" + hex(address - start) + "\nname is  " + name + "\n";
    // Offsets are printed in hex, the length in decimal.
    s += "params " + std::string(item.path) + " " + d + " 0x" + hex(uint32_t(item.offset)) + " 0x" +
         hex(address - start) + " " + std::to_string(item.length) + " 1\n";
    // The devices are plain files, so this message is expected. It has no newline, and the next
    // text follows on the same line.
    s += d + " is not a MTD flash device";
    // Only a burn into mtd2 reports the size that goes into the tag.
    if (i == 2) s += "write roofs size =" + hex(item.length) + "\n";
    return s + "Maintenance_upgrade " + name + " Maintenance_success\n";
  }

  bytes flash(int i) { return read_file(dev(i)); }
  // Does no bounds check: `off + n` must not exceed the size of `b`.
  bytes at(const bytes &b, size_t off, size_t n) {
    return bytes(b.begin() + off, b.begin() + off + n);
  }
  bytes section(const burn_item &item) { return at(image_bytes, item.offset, item.length); }
};
}  // namespace

TEST_F(burn, RegularSequenceInOrder) {
  image_parts p = regular_parts();
  p.layout_table = layout_of(small_regions());
  intake(p);
  // Built after intake(), since region() reads the offsets and lengths that parsing puts in the
  // items.
  std::string expected = std::string("erase rootfs tags\n") + kEraseTag + "upgrade kernel...\n" +
                         erase_all(1) + region("kernel", 0x20000, items.kernel) +
                         "upgrade rootfs-r...\n" + erase_all(2) +
                         region("rootfs-r", 0x40000, items.rootfs_r) +
                         "Maintenance_upgrade_fw_end\nMaintenance_restart_info\n";
  EXPECT_EQ(run(), expected);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(at(flash(1), 0, p.kernel.size()), p.kernel);
  EXPECT_EQ(at(flash(2), 0, p.rootfs_r.size()), p.rootfs_r);
  // 0x3F800 + 2044 = 0x3FFFC, so the size is the last word of mtd2.
  EXPECT_EQ(le32_at(flash(2), 0x3F800 + 2044), p.rootfs_r.size());
  for (int i : {0, 3, 4}) EXPECT_EQ(flash(i), bytes(kSizes[i], 0xFF)) << i;
  // Success uses up the image and the layout file but leaves the partition list.
  EXPECT_FALSE(file_exists(image));
  EXPECT_FALSE(file_exists(layout));
  EXPECT_TRUE(file_exists(snapshot));
}

TEST_F(burn, FullSequenceInOrder) {
  image_parts p = full_parts();
  p.layout_table = layout_of(small_regions());
  intake(p);
  std::string out = run();
  // Each piece is burned from its own file, hence offset 0 and the length of the whole piece.
  auto piece = [&](int i) {  // slot paths are set by the split
    burn_item it{
        paths.bundle.pieces[i], 0, uint32_t(bundle_pieces()[i].size()), nullptr, {nullptr, 0}};
    return it;
  };
  // mtd0 is erased once, ahead of its four regions; another erase between them would wipe those
  // already written. flash-layout goes before u-env, unlike in the bundle directory, and the first
  // and last pieces, flash_info and u_logo, are not burned at all.
  std::string expected =
      std::string("erase rootfs tags\n") + kEraseTag + "upgrade rescue...\n" + erase_all(3) +
      region("rescue", 0x80000, items.rescue) + "upgrade kernel...\n" + erase_all(1) +
      region("kernel", 0x20000, items.kernel) + "upgrade rootfs-r...\n" + erase_all(2) +
      region("rootfs-r", 0x40000, items.rootfs_r) + "upgrade u-boot...\n" + erase_all(0) +
      region("hw-setting", 0x0, piece(1)) + region("u-boot", 0x1000, piece(2)) +
      region("flash-layout", 0x6000, piece(4)) + region("u-env", 0x4000, piece(3)) +
      "erase etc...\n" + erase_all(4) + "Maintenance_upgrade_fw_end\nMaintenance_restart_info\n";
  EXPECT_EQ(out, expected);
  EXPECT_EQ(result, 0);
  auto pieces = bundle_pieces();
  bytes boot = flash(0);
  EXPECT_EQ(at(boot, 0x0, pieces[1].size()), pieces[1]);
  EXPECT_EQ(at(boot, 0x1000, pieces[2].size()), pieces[2]);
  EXPECT_EQ(at(boot, 0x4000, pieces[3].size()), pieces[3]);
  EXPECT_EQ(at(boot, 0x6000, pieces[4].size()), pieces[4]);
  EXPECT_EQ(at(flash(3), 0, p.rescue.size()), p.rescue);
  for (auto &n : piece_names) EXPECT_FALSE(file_exists(n)) << n;
  EXPECT_FALSE(file_exists(uboot));
  EXPECT_FALSE(file_exists(layout));
  EXPECT_FALSE(file_exists(image));
}

// Every region counts: one failed burn fails the run, though every step still
// runs, and the image stays for another try.
TEST_F(burn, AnyFailedRegionFailsTheRun) {
  // `broken` points at a global item, which each pass of the loop fills again through intake().
  struct {
    bool full;
    burn_item *broken;
    const char *name;
  } cases[] = {
      {false, &items.kernel, "kernel"},
      {true, &items.rescue, "rescue"},
      {false, &items.rootfs_r, "rootfs-r"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    image_parts p = c.full ? full_parts() : regular_parts();
    p.layout_table = layout_of(small_regions());
    intake(p);
    // Has to follow intake(), which records the value. The image itself stays intact; only the
    // recorded value no longer matches it.
    c.broken->macs.values[0] ^= 1;  // as if its first run had changed since the intake
    std::string out = run();
    EXPECT_EQ(result, -1);
    EXPECT_NE(
        out.find(image + " no longer holds the bytes checked at intake\nMaintenance_upgrade " +
                 c.name + " Maintenance_failed\n"),
        std::string::npos)
        << out;
    // Leaves the outcome open, because rootfs-r is itself the broken region in one case. What
    // counts is that its step was reached.
    EXPECT_NE(out.find("Maintenance_upgrade rootfs-r Maintenance_"), std::string::npos);
    EXPECT_TRUE(out.ends_with("Maintenance_upgrade_fw Error...\n")) << out;
    EXPECT_EQ(out.find("Maintenance_upgrade_fw_end"), std::string::npos);
    EXPECT_TRUE(file_exists(image));
    // The layout file goes even when the run fails; only the image is needed for another try.
    EXPECT_FALSE(file_exists(layout));
  }
}

TEST_F(burn, CheckBeforeErasingRefusesAndTouchesNothing) {
  struct {
    const char *what;
    // The kernel has 5000 bytes and rootfs-r 9000. At 0x3F000 only 0x1000 bytes of mtd1 remain,
    // too few for the kernel. From 0x20000 it ends at 0x21388, past 0x21000; padded to 2048-byte
    // pages it ends at 0x21800, past 0x21400 too. rootfs-r at 0x7D800 is at 0x3D800 in mtd2 and
    // ends at 0x3FB28, beyond the tag page's start at 0x3F800. A kernel at 0x50000 shares mtd2
    // with rootfs-r, whose step erases that device after the kernel is written.
    std::vector<layout_region> regions;
    // Runs after the intake, so it changes only what the burner finds later; null means no change.
    std::function<void(burn &)> setup;
    // "@1" means the path of device 1, filled in by the loop below.
    std::string line;
  } cases[] = {
      {"name missing", {{"rootfs-r", 0x40000, 0}}, nullptr, "Can't find kernel \n"},
      {"address in no partition",
       {{"kernel", 0xC0000, 0}, {"rootfs-r", 0x40000, 0}},
       nullptr,
       "Maintenance_err_offset : kernel,c0000\nCan't find kernel \n"},
      {"does not fit from its offset",
       {{"kernel", 0x3F000, 0}, {"rootfs-r", 0x40000, 0}},
       nullptr,
       "5000  * 1 = 5000 bigger than " + std::string("@1") + " :0x20000\n"},
      {"overlaps another region",
       {{"kernel", 0x20000, 0}, {"rootfs-r", 0x21000, 0}},
       nullptr,
       "region rootfs-r overlaps region kernel in @1\n"},
      {"padding overlaps another region",
       {{"kernel", 0x20000, 0}, {"rootfs-r", 0x21400, 0}},
       nullptr,
       "region rootfs-r overlaps region kernel in @1\n"},
      {"overlaps the size tag",
       {{"kernel", 0x20000, 0}, {"rootfs-r", 0x7D800, 0}},
       nullptr,
       "region rootfs-r overlaps the size tag at 0x3f800 of @2\n"},
      {"size tag outside the device",
       {{"kernel", 0x20000, 0}, {"rootfs-r", 0x40000, 0}},
       [](burn &) { RFTAGOFFS = 0x40000; },
       "region rootfs-r: size tag at 0x40000 lies outside @2\n"},
      {"wiped by a later step",
       {{"kernel", 0x50000, 0}, {"rootfs-r", 0x40000, 0}},
       nullptr,
       "region kernel in @2 would be erased by a later step\n"},
      {"not erased where nothing erases it",
       {{"kernel", 0x80000, 0}, {"rootfs-r", 0x40000, 0}},
       [](burn &t) {
         // No step of a regular run erases mtd3, so its pages must be blank already. One zero byte
         // at 0x1000 falls inside the 5000 bytes the kernel would take.
         bytes d(0x20000, 0xFF);
         d[0x1000] = 0;
         write_file(t.dev(3), d);
       },
       "region kernel: the pages of @3 at 0x0 is not erased\n"},
      {"no census: the size tag's place is a guess",
       {{"kernel", 0x20000, 0}, {"rootfs-r", 0x40000, 0}},
       [](burn &) { census_taken = false; },
       "no partition census was taken: the size tag has no known place\n"},
      {"empty partition list",
       {{"kernel", 0x20000, 0}, {"rootfs-r", 0x40000, 0}},
       [](burn &) { PARTITION_NUM = 0; },
       "Maintenance_err_offset : kernel,20000\nCan't find kernel \n"
       "Maintenance_err_offset : rootfs-r,40000\nCan't find rootfs-r \n"},
      {"unreadable partition list",
       {{"kernel", 0x20000, 0}, {"rootfs-r", 0x40000, 0}},
       [](burn &) {
         // Only the kept copy goes; the file is still on disk. The errors expected below show that
         // the lookup does not fall back on it.
         free(validated.snapshot);
         validated.snapshot = nullptr;
       },
       "Maintenance_open /tmp/proc/mtd Maintenance_err\nMaintenance_err_offset : kernel,20000\n"
       "Can't find kernel \nMaintenance_open /tmp/proc/mtd Maintenance_err\n"
       "Maintenance_err_offset : rootfs-r,40000\nCan't find rootfs-r \n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    image_parts p = regular_parts();
    p.layout_table = layout_of(c.regions);
    intake(p);
    if (c.setup) c.setup(*this);
    // Taken after `setup`, which may itself have written to a device.
    std::vector<bytes> before;
    for (int i = 0; i < 5; i++) before.push_back(flash(i));
    std::string line = c.line;
    // Goes on until no '@' is left, so the temporary directory's own path must not contain one.
    for (size_t at; (at = line.find('@')) != std::string::npos;)
      line.replace(at, 2, dev(line[at + 1] - '0'));
    // The whole output is compared, so an erase command printed before the refusal would fail the
    // case.
    EXPECT_EQ(run(), line + "Maintenance_upgrade_fw Error...\n");
    EXPECT_EQ(result, -1);
    for (int i = 0; i < 5; i++) EXPECT_TRUE(flash(i) == before[i]) << "mtd" << i << " changed";
    EXPECT_TRUE(file_exists(image));
    EXPECT_FALSE(file_exists(layout));
  }
}

// A region where no step erases first may still go to pages already erased.
TEST_F(burn, RegionInAnErasedPartitionNoStepErases) {
  image_parts p = regular_parts();
  // 0x80000 is the start of mtd3, which a regular run does not erase. SetUp left it filled with
  // 0xFF, so the check lets the kernel through.
  p.layout_table = layout_of({{"kernel", 0x80000, 0}, {"rootfs-r", 0x40000, 0}});
  intake(p);
  std::string out = run();
  EXPECT_EQ(result, 0) << out;
  EXPECT_EQ(at(flash(3), 0, p.kernel.size()), p.kernel);
}

TEST_F(burn, BrokenBundleStopsBeforeAnyErase) {
  image_parts p = full_parts();
  p.layout_table = layout_of(small_regions());
  // Changed before packing, so the image's CRC covers the bad length and the intake accepts it;
  // the split is what refuses it.
  set_le32(p.bundle, 24 + 8 * 2 + 4, 0x100000);  // u_boot runs past the bundle
  intake(p);
  std::string out = run();
  EXPECT_TRUE(out.starts_with("bundle piece 3 ")) << out;
  EXPECT_TRUE(out.ends_with("Split UBOOT.in error")) << out;
  // Every whole-device erase command names busybox, so its absence shows that none was issued.
  EXPECT_EQ(out.find("/busybox"), std::string::npos);
  EXPECT_EQ(result, -1);
  // Unlike a refusal by the check before erasing, a failed split leaves the layout file in place.
  EXPECT_TRUE(file_exists(layout));
  EXPECT_TRUE(file_exists(image));
}

// The image is world-writable and read again by path: what is burned must be
// what was validated, or the region fails and the image stays for a retry.
TEST_F(burn, ImageRewrittenAfterIntakeFailsItsRegion) {
  image_parts p = regular_parts();
  p.layout_table = layout_of(small_regions());
  intake(p);
  bytes changed = image_bytes;
  changed[items.kernel.offset + 100] ^= 0xFF;  // same length, other bytes
  write_file(image, changed);
  std::string out = run();
  EXPECT_NE(out.find(image + " no longer holds the bytes checked at intake\n"
                             "Maintenance_upgrade kernel Maintenance_failed\n"),
            std::string::npos)
      << out;
  // One bad region does not stop the next from being burned.
  EXPECT_NE(out.find("Maintenance_upgrade rootfs-r Maintenance_success\n"), std::string::npos);
  EXPECT_TRUE(out.ends_with("Maintenance_upgrade_fw Error...\n"));
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(file_exists(image));
  EXPECT_EQ(flash(1), bytes(kSizes[1], 0xFF));  // the changed kernel never went out
  EXPECT_EQ(at(flash(2), 0, p.rootfs_r.size()), p.rootfs_r);
}

// Cut short after the intake, the image gives each region what it still
// holds: the runs it holds whole are written, the region fails at the first
// it does not, and the burner lives on to say so.
TEST_F(burn, ImageCutShortAfterIntakeFailsItsRegions) {
  image_parts p = regular_parts();
  p.layout_table = layout_of(small_regions());
  // Longer than one checked run, so that the cut can leave the first run whole and the second
  // incomplete.
  p.kernel = pattern(kCheckRun + 5000, 0x20);
  intake(p);
  // The cut falls inside the kernel; it removes rootfs-r completely only if that section comes
  // later.
  ASSERT_LT(items.kernel.offset, items.rootfs_r.offset);
  // Of the second run's 5000 bytes 1000 remain, so the kernel is 4000 (0xfa0) short, and rootfs-r
  // lacks all of its 9000 (0x2328).
  ASSERT_EQ(truncate(image.c_str(), off_t(items.kernel.offset) + kCheckRun + 1000), 0);
  std::string out = run();
  EXPECT_NE(out.find(image + " ended 0xfa0 bytes short of the region\n"
                             "Maintenance_upgrade kernel Maintenance_failed\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(image + " ended 0x2328 bytes short of the region\n"
                             "Maintenance_upgrade rootfs-r Maintenance_failed\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("Maintenance_upgrade_fw Error...\n"));
  EXPECT_EQ(result, -1);
  EXPECT_EQ(at(flash(1), 0, kCheckRun), bytes(p.kernel.begin(), p.kernel.begin() + kCheckRun));
  // The incomplete run is not written even in part.
  EXPECT_EQ(at(flash(1), kCheckRun, 5000), bytes(5000, 0xFF));
  // The whole device is compared, so this also shows that no size tag was written for the failed
  // rootfs-r.
  EXPECT_EQ(flash(2), bytes(kSizes[2], 0xFF));
}

// For an image it passes, the check before erasing prints nothing: a first
// kernel entry that resolves nowhere shows once, where the burn looks it up.
TEST_F(burn, CheckThatPassesPrintsNothing) {
  image_parts p = regular_parts();
  // The packer refuses a repeated name, so the second kernel entry is packed in a table of its own
  // and copied in by hand.
  bytes t = layout_of({{"kernel", 0x10000000, 0}, {"rootfs-r", 0x40000, 0}});
  bytes second = layout_of({{"kernel", 0x20000, 0}});
  // "kernel" and "rootfs-r" take 7 and 9 bytes with their NULs, plus 8 for the two words each, so
  // the zero padding starts at 32.
  size_t end = 7 + 8 + 9 + 8;  // behind the two entries
  std::copy(second.begin(), second.begin() + 7 + 8, t.begin() + end);
  p.layout_table = t;
  intake(p);
  std::string out = run();
  EXPECT_EQ(result, 0) << out;
  EXPECT_TRUE(out.starts_with("erase rootfs tags\n")) << out;
  size_t first = out.find("Maintenance_err_offset : kernel,10000000\n");
  EXPECT_NE(first, std::string::npos) << out;
  // Searching on from just past the first hit finds any repeat, such as one printed by the check
  // itself.
  EXPECT_EQ(out.find("Maintenance_err_offset", first + 1), std::string::npos) << out;
}
