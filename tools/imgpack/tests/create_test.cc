// SPDX-License-Identifier: Apache-2.0
#include "create.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "assess.h"
#include "common/items.h"
#include "image/container.h"
#include "image_builder.h"
#include "report.h"
#include "temp_dir.h"

namespace {
// Packs images with create_command and checks the result from outside: parse_image_to has to find
// the given parts again, assess_image has to report them, and bad input has to be refused. The
// packer fixture writes a full set of input files, builds the argument lists for a regular and a
// full image, and runs the command while keeping its stderr for the checks. The intake leaves its
// findings in items and full_image, which live outside the fixture, so SetUp resets that state
// before anything else. Tests that try many inputs call SetUp again for each of them.
std::string layout_text(const std::vector<layout_region> &regions) {
  std::string text = "# regions\n";
  char line[300];
  for (const layout_region &r : regions) {
    snprintf(line, sizeof line, "%s 0x%x\n", r.name.c_str(), r.address);
    text += line;
  }
  return text;
}

// Collects the paths of everything below dir, at any depth. Comparing two listings shows files
// added or removed, but not a change of content, which needs a check of its own.
std::set<std::string> listing(const std::string &dir) {
  std::set<std::string> names;
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
    names.insert(e.path().string());
  return names;
}

// The members are initialised in the order written, so dir has to stay ahead of out, which is
// built from it. The parts have different lengths, so one part put in another's place cannot
// compare equal.
struct packer : testing::Test {
  temp_dir dir;
  std::string out = dir.file("out.bin");
  bytes kernel = pattern(5000, 0x20), rootfs = pattern(9000, 0x30), nvram = pattern(64, 0x10);
  bytes rescue = pattern(4100, 0x40);
  std::array<bytes, 6> pieces = bundle_pieces();
  std::vector<std::string> args;
  std::string err_text;

  // Also called by hand between the cases of one test, to put back inputs that the case before it
  // changed. create_directory accepts a directory that is already there, so the second call does
  // not throw. Files that a case added itself are not removed.
  void SetUp() override {
    reset_burn_state();
    write_text(dir.file("layout.txt"), layout_text(standard_regions()));
    write_file(dir.file("kernel.bin"), kernel);
    write_file(dir.file("rootfs.bin"), rootfs);
    write_file(dir.file("nvram.bin"), nvram);
    write_file(dir.file("rescue.bin"), rescue);
    std::filesystem::create_directory(dir.file("bundle"));
    for (size_t i = 0; i < 6; i++)
      write_file(dir.file("bundle/") + kBundlePieceFiles[i], pieces[i]);
  }

  // The output comes first and there is no program name in front of it. The rootfs is given as
  // --rootfs=PATH and the others as two arguments, so both ways of giving a value are exercised.
  std::vector<std::string> regular_args() {
    return {out,
            "--layout",
            dir.file("layout.txt"),
            "--kernel",
            dir.file("kernel.bin"),
            "--rootfs=" + dir.file("rootfs.bin"),
            "--nvram",
            dir.file("nvram.bin")};
  }

  // RefusalsWriteNothing edits this list by position: the output has to stay at index 0 and --full
  // fifth from the end, followed by two options with one value each.
  std::vector<std::string> full_args() {
    std::vector<std::string> a = regular_args();
    a.insert(a.end(),
             {"--full", "--rescue", dir.file("rescue.bin"), "--bundle-dir", dir.file("bundle")});
    return a;
  }

  // Takes the list by value because argv points into the strings themselves: they must be writable
  // and must stay where they are until the command returns. No null pointer ends argv, so only the
  // count bounds it. Each call replaces err_text.
  int create(std::vector<std::string> a) {
    std::vector<char *> argv;
    for (std::string &s : a) argv.push_back(s.data());
    testing::internal::CaptureStderr();
    int rc = 0;
    std::string printed =
        capture_stdout([&] { rc = create_command(int(argv.size()), argv.data()); });
    err_text = testing::internal::GetCapturedStderr();
    return rc;
  }
};

// Cuts out the bytes an intake item describes; offsets count from the start of the image, and the
// item must lie wholly inside b.
bytes slice(const bytes &b, const burn_item &item) {
  return bytes(b.begin() + item.offset, b.begin() + item.offset + item.length);
}

// The burner's own intake takes the image apart into exactly the parts given.
TEST_F(packer, RegularImageIsTakenApartByTheIntakeIntoItsParts) {
  ASSERT_EQ(create(regular_args()), 0) << err_text;
  EXPECT_EQ(err_text, "");
  std::string saved_layout = dir.file("saved_layout"), saved_bundle = dir.file("saved_bundle");
  intake_paths paths{saved_layout.c_str(), saved_bundle.c_str()};
  int rc = 0;
  capture_stdout([&] { rc = parse_image_to(out.c_str(), paths, UINT64_MAX); });
  ASSERT_EQ(rc, 0);
  bytes img = read_file(out);
  // The intake has now filled full_image and items, so the offsets used below are the ones it
  // found, not ones worked out by this test.
  EXPECT_EQ(full_image, 0);
  EXPECT_EQ(slice(img, items.kernel), kernel);
  EXPECT_EQ(slice(img, items.rootfs_r), rootfs);
  EXPECT_EQ(slice(img, items.nvram), nvram);
  // A regular image carries no rescue part and no bundle: the item stays empty, and further down
  // no bundle file may have been written.
  EXPECT_EQ(items.rescue.length, 0u);
  EXPECT_EQ(read_file(saved_layout), layout_of(standard_regions()));
  EXPECT_FALSE(file_exists(saved_bundle));
  // The trailer is the last 112 bytes: 16 of name, 80 unread, 2 of CRC and 14 unread. regular_args
  // gives no --name, so these ten characters are the packer's own default.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&img[img.size() - 112]), 10), "firmware_r");
}

// The same path as for a regular image, but here rescue has a length and the bundle is saved too.
// The saved bundle must equal pack_bundle of the six pieces, header and directory included.
TEST_F(packer, FullImageIsTakenApartByTheIntakeIntoItsParts) {
  ASSERT_EQ(create(full_args()), 0) << err_text;
  std::string saved_layout = dir.file("saved_layout"), saved_bundle = dir.file("saved_bundle");
  intake_paths paths{saved_layout.c_str(), saved_bundle.c_str()};
  int rc = 0;
  capture_stdout([&] { rc = parse_image_to(out.c_str(), paths, UINT64_MAX); });
  ASSERT_EQ(rc, 0);
  bytes img = read_file(out);
  EXPECT_EQ(full_image, 1);
  EXPECT_EQ(slice(img, items.kernel), kernel);
  EXPECT_EQ(slice(img, items.rootfs_r), rootfs);
  EXPECT_EQ(slice(img, items.nvram), nvram);
  EXPECT_EQ(slice(img, items.rescue), rescue);
  EXPECT_EQ(read_file(saved_layout), layout_of(standard_regions()));
  EXPECT_EQ(read_file(saved_bundle), pack_bundle(pieces));
}

// What info reports is what went in: sections where the intake found them,
// the table entries as written, the directory of the pieces given.
TEST_F(packer, InfoReportsWhatWasPutIn) {
  ASSERT_EQ(create(full_args()), 0) << err_text;
  std::string sl = dir.file("sl"), sb = dir.file("sb");
  // Run only to fill items, which gives the offsets that the printed table is compared with below.
  capture_stdout([&] { parse_image_to(out.c_str(), {sl.c_str(), sb.c_str()}, UINT64_MAX); });
  partition_map map;
  // The length comes from strlen, so the map text is passed on without its ending NUL.
  parse_partition_map(bytes(kProcMtd, kProcMtd + strlen(kProcMtd)), &map);
  assessment a;
  assess_image(read_file(out), &map, &a);
  // The streamed text is evaluated only when the check fails, and then problems holds at least one
  // entry, so index 0 exists.
  EXPECT_TRUE(a.problems.empty()) << a.problems[0].text;
  std::string text = capture_stdout([&] { print_assessment(stdout, out, "mtd", a); });
  char line[80];
  for (auto [name, item] : {std::pair{"kernel", items.kernel},
                            {"rootfs-r", items.rootfs_r},
                            {"nvram", items.nvram},
                            {"rescue", items.rescue}}) {
    // Builds the whole row, newline included, so a wrong digit or column width makes the search
    // fail. For the 5000-byte kernel the name is padded to ten characters and the last column
    // reads 0x00001388.
    snprintf(line, sizeof line, "  %-10s0x%08x  0x%08x\n", name, item.offset, item.length);
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  // An ASSERT, because the loop after it uses one index for both lists and would run past the
  // shorter one if the counts differed.
  ASSERT_EQ(a.layout.entries.size(), standard_regions().size());
  for (size_t i = 0; i < a.layout.entries.size(); i++) {
    EXPECT_EQ(a.layout.entries[i].name, standard_regions()[i].name);
    EXPECT_EQ(a.layout.entries[i].address, standard_regions()[i].address);
  }
  for (size_t i = 0; i < 6; i++) {
    EXPECT_EQ(a.pieces[i].length, pieces[i].size());
    EXPECT_TRUE(a.pieces[i].inside);
  }
  EXPECT_NE(text.find("verdict: imgwrite would accept this image\n"), std::string::npos);
}

// One way to spoil a good full-image call. edit runs after the inputs are written and may change
// the files, the arguments or both. status is 1 where something on disk is at fault and 2 where
// the command line is, and message need only occur somewhere in stderr.
struct refusal {
  const char *what;
  std::function<void(packer &, std::vector<std::string> &)> edit;
  int status;
  const char *message;
};

// Replaces the argument after each exact match of option. It works only for options given as two
// arguments, so --rootfs=PATH is not reached by it; an option that is absent, or last in the list,
// changes nothing.
void set_arg(std::vector<std::string> &a, const std::string &option, const std::string &value) {
  for (size_t i = 0; i + 1 < a.size(); i++)
    if (a[i] == option) a[i + 1] = value;
}

// Every refusal leaves the directory as it was: the old OUT untouched, no
// temporary file behind.
TEST_F(packer, RefusalsWriteNothing) {
  const refusal cases[] = {
      {"missing kernel", [](packer &p, auto &a) { set_arg(a, "--kernel", p.dir.file("none")); }, 1,
       "cannot open"},
      {"kernel is a directory",
       [](packer &p, auto &a) { set_arg(a, "--kernel", p.dir.file("bundle")); }, 1,
       "not a regular file"},
      // Opened, it would hold the packer until a writer came.
      {"kernel is a FIFO",
       [](packer &p, auto &a) {
         // The FIFO stays in the directory for the cases that follow. That does no harm, since
         // each case takes its listing after its edit and so has the FIFO on both sides.
         mkfifo(p.dir.file("fifo").c_str(), 0600);
         set_arg(a, "--kernel", p.dir.file("fifo"));
       },
       1, "fifo is not a regular file"},
      {"empty rescue", [](packer &p, auto &) { write_file(p.dir.file("rescue.bin"), {}); }, 1,
       "rescue.bin is empty"},
      {"missing piece",
       [](packer &p, auto &) { std::filesystem::remove(p.dir.file("bundle/u_logo.bin")); }, 1,
       "u_logo.bin"},
      {"empty piece", [](packer &p, auto &) { write_file(p.dir.file("bundle/u_env.bin"), {}); }, 1,
       "u_env.bin is empty"},
      {"bad layout line",
       [](packer &p, auto &) {
         write_text(p.dir.file("layout.txt"), "# x\nkernel 0x80000\nrootfs-r 48z\n");
       },
       1, "layout.txt:3: bad address"},
      {"name over 16 bytes", [](packer &, auto &a) { a.push_back("--name=firmware_f_0123456"); }, 2,
       "longer than 16 bytes"},
      {"full image misnamed", [](packer &, auto &a) { a.push_back("--name=firmware_x"); }, 2,
       "must be named firmware_f"},
      {"rescue without --full",
       [](packer &, auto &a) { a.erase(std::find(a.begin(), a.end(), "--full")); }, 2,
       "only for a full image"},
      {"--full without --rescue",
       [](packer &, auto &a) {
         // Removes the option together with its value; the path left alone would become a stray
         // argument and could bring a different refusal.
         auto at = std::find(a.begin(), a.end(), "--rescue");
         a.erase(at, at + 2);
       },
       2, "--full needs --bundle-dir and --rescue"},
      {"unknown option", [](packer &, auto &a) { a.push_back("--kernal=x"); }, 2,
       "unknown option --kernal"},
      {"repeated option", [](packer &, auto &a) { a.push_back("--full"); }, 2,
       "--full given twice"},
      {"option without its value", [](packer &, auto &a) { a.push_back("--name"); }, 2,
       "--name needs a value"},
      {"flag with a value", [](packer &, auto &a) { a[a.size() - 5] = "--full=yes"; }, 2,
       "--full takes no value"},
      {"no output", [](packer &, auto &a) { a.erase(a.begin()); }, 2, "no output file"},
      {"output is a directory", [](packer &p, auto &a) { a[0] = p.dir.file("bundle"); }, 1,
       "exists and is not a regular file"},
      {"output directory missing", [](packer &p, auto &a) { a[0] = p.dir.file("no/out.bin"); }, 1,
       "cannot be resolved"},
  };
  for (const refusal &c : cases) {
    // Restores emptied, removed or overwritten inputs, so that each case fails for its own reason
    // only.
    SetUp();
    write_text(out, "old image");
    std::vector<std::string> a = full_args();
    c.edit(*this, a);
    // Taken after the edit and after the old image is written, so only what the command itself
    // does can make a difference.
    std::set<std::string> before = listing(dir.path);
    EXPECT_EQ(create(a), c.status) << c.what;
    EXPECT_NE(err_text.find(c.message), std::string::npos) << c.what << ": " << err_text;
    EXPECT_EQ(listing(dir.path), before) << c.what;
    // The listing holds names only, so an output overwritten in place would pass it; the content
    // is therefore read back as well.
    EXPECT_EQ(read_text(out), "old image") << c.what;
  }
}

// Run as root, every input must be root's and writable by nobody else, in a
// directory nobody else may change: each one in turn made another user's or
// writable by its group, or its directory open to all, is refused by name.
TEST_F(packer, AsRootEveryInputAnotherUserCouldChangeIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: another user's files";
  const char *inputs[][2] = {
      {"layout.txt", "the layout"}, {"kernel.bin", "the kernel"},
      {"rootfs.bin", "the rootfs"}, {"nvram.bin", "the nvram"},
      {"rescue.bin", "the rescue"}, {"bundle/u_env.bin", "the bundle piece"},
  };
  for (const auto &input : inputs) {
    // Round 0 gives the file to another user, round 1 keeps the owner but sets mode 0664, which
    // adds write permission for the group.
    for (int change = 0; change < 2; change++) {
      SetUp();
      std::string path = dir.file(input[0]);
      std::string why = change ? "is writable by group or others" : "is another user's";
      ASSERT_EQ(change ? chmod(path.c_str(), 0664) : chown(path.c_str(), 65534, 65534), 0);
      std::set<std::string> before = listing(dir.path);
      EXPECT_EQ(create(full_args()), 1) << input[0];
      // The message must have the input's role, its full path and the reason in one piece, for
      // example "the nvram", the path, then "is another user's".
      EXPECT_NE(err_text.find(std::string(input[1]) + " " + path + " " + why), std::string::npos)
          << err_text;
      EXPECT_EQ(listing(dir.path), before) << input[0];
      EXPECT_FALSE(file_exists(out)) << input[0];
      // Empties the directory so that the next SetUp creates each file anew; the owner or mode
      // changed in this round would otherwise be able to spoil the next one.
      std::filesystem::remove_all(dir.path);
      std::filesystem::create_directory(dir.path);
    }
  }
  SetUp();
  chmod(dir.file("bundle").c_str(), 0777);
  EXPECT_EQ(create(full_args()), 1);
  EXPECT_NE(err_text.find("the bundle directory " + dir.file("bundle") +
                          " may be written by others and is not sticky"),
            std::string::npos)
      << err_text;
  EXPECT_FALSE(file_exists(out));
  // Closes the bundle directory again, so that the next refusal can come only from the open
  // directory above it.
  chmod(dir.file("bundle").c_str(), 0755);
  chmod(dir.path.c_str(), 0777);
  EXPECT_EQ(create(full_args()), 1);
  EXPECT_NE(err_text.find("the layout " + dir.file("layout.txt") +
                          " lies under a directory another user may change"),
            std::string::npos)
      << err_text;
  chmod(dir.path.c_str(), 0700);
  EXPECT_FALSE(file_exists(out));
}

TEST_F(packer, RegularImageNamedLikeAFullOneIsRefused) {
  std::vector<std::string> a = regular_args();
  a.push_back("--name");
  a.push_back("firmware_f");
  // Status 2, as for other command line errors: the name and the kind of image contradict each
  // other whatever the files hold.
  EXPECT_EQ(create(a), 2);
  EXPECT_NE(err_text.find("must not be named firmware_f"), std::string::npos) << err_text;
  EXPECT_FALSE(file_exists(out));
}

TEST_F(packer, NameOfSixteenBytesFillsTheField) {
  std::vector<std::string> a = regular_args();
  a.push_back("--name=0123456789abcdef");
  ASSERT_EQ(create(a), 0) << err_text;
  bytes img = read_file(out);
  image_info info;
  char why[160];
  ASSERT_EQ(inspect_image(img.data(), img.size(), &info, why, sizeof why), IMAGE_OK);
  // The sixteen characters leave no room for a NUL in the image's field, yet EXPECT_STREQ reads up
  // to one, so info.name has to be ended by inspect_image.
  EXPECT_STREQ(info.name, "0123456789abcdef");
  EXPECT_EQ(info.full, 0);
}

// A layout without a region the burner writes still packs, with a warning
// naming it: such images are wanted for testing the burner's refusals.
TEST_F(packer, MissingBurnedRegionIsWarnedAbout) {
  std::vector<layout_region> regions = standard_regions();
  regions.pop_back();  // rescue
  write_text(dir.file("layout.txt"), layout_text(regions));
  ASSERT_EQ(create(full_args()), 0) << err_text;
  EXPECT_NE(err_text.find("no region \"rescue\""), std::string::npos) << err_text;
  EXPECT_TRUE(file_exists(out));
  // The same shortened layout gives no warning here, because a regular image has no rescue part to
  // place. err_text was replaced by this call, so it being empty speaks for this run alone.
  EXPECT_EQ(create(regular_args()), 0);
  EXPECT_EQ(err_text, "");
}
}  // namespace
