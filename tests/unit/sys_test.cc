// SPDX-License-Identifier: Apache-2.0
#include "common/sys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "temp_dir.h"

namespace {
struct saved_environment {
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  ~saved_environment() { setenv("PATH", path.c_str(), 1); }
};
}  // namespace

// The shell the commands run through, and the loader of what it starts, see
// only what the burner chose: a fixed PATH, none of what changes how either
// behaves; everything else (the tools' own settings) passes on.
TEST(fix_environment_test, FixedPathNothingThatSteersTheShellOrTheLoader) {
  saved_environment saved;
  const char *dropped[] = {"IFS",        "ENV",
                           "BASH_ENV",   "CDPATH",
                           "LD_PRELOAD", "LD_LIBRARY_PATH",
                           "LD_AUDIT",   "BASH_FUNC_mkdir%%",
                           "GCONV_PATH", "GLIBC_TUNABLES",
                           "SHELLOPTS",  "PS4"};
  for (const char *name : dropped) setenv(name, "/tmp/attacker", 1);
  setenv("PATH", ".:/tmp/attacker:/usr/bin", 1);
  setenv("IMGWRITE_KEEP", "kept", 1);
  fix_environment();
  for (const char *name : dropped) EXPECT_EQ(getenv(name), nullptr) << name;
  ASSERT_NE(getenv("PATH"), nullptr);
  EXPECT_STREQ(getenv("PATH"), "/usr/sbin:/usr/bin:/sbin:/bin");
  EXPECT_STREQ(getenv("IMGWRITE_KEEP"), "kept");
  unsetenv("IMGWRITE_KEEP");
}

// Nothing that stood at the name survives as that name; a link's target and
// another name of a hard-linked file are never touched.
TEST(clear_name_test, LeavesNoNameAndTouchesNothingBeyondIt) {
  temp_dir dir;
  std::string at = dir.file("mtd"), target = dir.file("target"), keep = dir.file("keep");
  struct {
    const char *what;
    void (*plant)(const std::string &at, const std::string &target, const std::string &keep);
  } cases[] = {
      {"nothing", [](const std::string &, const std::string &, const std::string &) {}},
      {"file",
       [](const std::string &a, const std::string &, const std::string &) { write_text(a, "x"); }},
      {"link", [](const std::string &a, const std::string &t,
                  const std::string &) { ASSERT_EQ(symlink(t.c_str(), a.c_str()), 0); }},
      {"hard link",
       [](const std::string &a, const std::string &, const std::string &k) {
         write_text(a, "x");
         ASSERT_EQ(link(a.c_str(), k.c_str()), 0);
       }},
      {"directory",
       [](const std::string &a, const std::string &, const std::string &) {
         ASSERT_EQ(mkdir(a.c_str(), 0777), 0);
         write_text(a + "/inside", "x");
       }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    write_text(target, "target");
    unlink(keep.c_str());
    c.plant(at, target, keep);
    EXPECT_EQ(clear_name(at.c_str()), 0);
    struct stat st;
    EXPECT_NE(lstat(at.c_str(), &st), 0);
    EXPECT_EQ(read_text(target), "target");
    if (file_exists(keep)) {
      EXPECT_EQ(read_text(keep), "x");
    }
  }
}

// Only a file nobody but root could have written is taken as the partition
// list: root's, writable by neither group nor others. A second name another
// user gave it changes nothing it holds, and is no reason to refuse it (they
// could stop every burn so).
TEST(read_trusted_file_test, RefusesWhatAnotherUserCouldHaveWritten) {
  temp_dir dir;
  std::string at = dir.file("mtd"), other = dir.file("other");
  char *data = nullptr;
  size_t length = 0;
  write_text(at, "list\n");
  ASSERT_EQ(chmod(at.c_str(), 0644), 0);
  ASSERT_EQ(read_trusted_file(at.c_str(), 64, &data, &length), 0);
  EXPECT_EQ(std::string(data, length), "list\n");
  free(data);
  for (mode_t mode : {0664, 0646}) {
    ASSERT_EQ(chmod(at.c_str(), mode), 0);
    EXPECT_EQ(read_trusted_file(at.c_str(), 64, &data, &length), -1) << std::oct << mode;
  }
  ASSERT_EQ(chmod(at.c_str(), 0644), 0);
  ASSERT_EQ(link(at.c_str(), other.c_str()), 0);
  ASSERT_EQ(read_trusted_file(at.c_str(), 64, &data, &length), 0) << "two links";
  EXPECT_EQ(std::string(data, length), "list\n");
  free(data);
}

// The out-of-memory setting is read, replaced by -1000 for the burn, and the
// value read is what is put back; a setting that cannot be opened is no
// guard (and nothing to put back). A plain file stands in for the kernel's,
// which takes each write whole at its start.
TEST(oom_guard_test, HoldsAtMinusOneThousandAndPutsBackWhatWasThere) {
  temp_dir dir;
  std::string adj = dir.file("oom_score_adj");
  write_text(adj, "300\n");
  ASSERT_EQ(hold_off_oom_killer_at(adj.c_str()), 0);
  EXPECT_EQ(read_text(adj), "-1000");
  ASSERT_EQ(release_oom_guard_at(adj.c_str()), 0);
  EXPECT_EQ(read_text(adj).substr(0, 4), "300\n");
  write_text(adj, "7\n");
  EXPECT_EQ(release_oom_guard_at(adj.c_str()), 0) << "released twice";
  EXPECT_EQ(read_text(adj), "7\n");
  EXPECT_EQ(hold_off_oom_killer_at(dir.file("missing").c_str()), -1);
  EXPECT_EQ(release_oom_guard_at(adj.c_str()), 0);
  EXPECT_EQ(read_text(adj), "7\n");
}
