// SPDX-License-Identifier: Apache-2.0
#include "common/trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "temp_dir.h"

namespace {
// Every case starts from a fresh tree: d/ (0755) holding f (0644).
struct trust : testing::Test {
  temp_dir tmp;
  std::string d = tmp.file("d");
  int base = -1;
  void SetUp() override {
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    write_text(d + "/f", "data");
    base = open(tmp.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(base, 0);
  }
  void TearDown() override { close(base); }
  // The walk from the test's own directory, so that whatever lies above the
  // build tree does not matter to TRUST_DIRS.
  int object(const char *path, unsigned rules) {
    int fd = resolve_object_at(base, path, rules, nullptr);
    if (fd >= 0) close(fd);
    return fd >= 0 ? 0 : -1;
  }
  bool root() const { return geteuid() == 0; }
};

void ok(int r) { ASSERT_EQ(r, 0) << strerror(errno); }
}  // namespace

// A link is followed only when its owner is root or the user running; what a
// link leads to passes the same rule as a name given directly, directories
// on its way included.
TEST_F(trust, LinksAndDirectoriesOnTheResolvedPath) {
  struct {
    const char *what;
    bool needs_root;
    std::function<void()> make;
    const char *path;
    unsigned rules;
    const char *refusal;  // nullptr: resolves
  } cases[] = {
      {"a plain name", false, [] {}, "d/f", TRUST_DIRS | TRUST_FILE, nullptr},
      {"an own link", false, [&] { ok(symlink("d/f", tmp.file("l").c_str())); }, "l",
       TRUST_DIRS | TRUST_FILE, nullptr},
      {"another user's link at the end", true,
       [&] {
         ok(symlink("d/f", tmp.file("l").c_str()));
         ok(lchown(tmp.file("l").c_str(), 65534, 65534));
       },
       "l", 0, "is reached through a link another user owns"},
      {"another user's link in the middle", true,
       [&] {
         ok(symlink("d", tmp.file("l").c_str()));
         ok(lchown(tmp.file("l").c_str(), 65534, 65534));
       },
       "l/f", 0, "is reached through a link another user owns"},
      {"a link loop", false,
       [&] {
         ok(symlink("b", tmp.file("a").c_str()));
         ok(symlink("a", tmp.file("b").c_str()));
       },
       "a", 0, "is reached through too many links"},
      {"a group-writable directory", false, [&] { ok(chmod(d.c_str(), 0775)); }, "d/f", TRUST_DIRS,
       "lies under a directory another user may change"},
      {"the same, not asked to trust directories", false, [&] { ok(chmod(d.c_str(), 0777)); },
       "d/f", 0, nullptr},
      {"a sticky directory anyone may write", false, [&] { ok(chmod(d.c_str(), 01777)); }, "d/f",
       TRUST_DIRS, nullptr},
      {"another user's directory", true, [&] { ok(chown(d.c_str(), 65534, 65534)); }, "d/f",
       TRUST_DIRS, "lies under a directory another user may change"},
      // An own link to an own file, in a directory others may write: the
      // target's directory is judged, not only the link and the file.
      {"a link into a directory others may write", false,
       [&] {
         ok(chmod(d.c_str(), 0777));
         ok(symlink("d/f", tmp.file("l").c_str()));
       },
       "l", TRUST_DIRS | TRUST_FILE, "lies under a directory another user may change"},
      {"a file others may write", false, [&] { ok(chmod((d + "/f").c_str(), 0646)); }, "d/f",
       TRUST_FILE, "is writable by group or others"},
      {"another user's file", true, [&] { ok(chown((d + "/f").c_str(), 65534, 65534)); }, "d/f",
       TRUST_FILE, "is another user's"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !root()) continue;
    TearDown();
    for (const char *n : {"l", "a", "b"}) unlink(tmp.file(n).c_str());
    chmod(d.c_str(), 0755);
    ok(chown(d.c_str(), geteuid(), getegid()));
    write_text(d + "/f", "data");
    chmod((d + "/f").c_str(), 0644);
    ok(chown((d + "/f").c_str(), geteuid(), getegid()));
    base = open(tmp.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    c.make();
    int r = object(c.path, c.rules);
    if (!c.refusal) {
      EXPECT_EQ(r, 0) << trust_failure();
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_STREQ(trust_failure(), c.refusal);
      EXPECT_TRUE(trust_refused());
    }
  }
}

// Only a regular file on an ordinary file system is opened for reading; what
// is looked at is what is opened. A FIFO would hold the caller in open() or
// read() for ever: refused without waiting.
TEST_F(trust, OpensForReadingOnlyAnOrdinaryRegularFile) {
  std::string fifo = tmp.file("fifo");
  ok(mkfifo(fifo.c_str(), 0600));
  struct {
    std::string path;
    unsigned rules;
    const char *refusal;
  } cases[] = {
      {d + "/f", TRUST_FILE, nullptr},
      {fifo, 0, "is not a regular file"},
      {"/dev/null", 0, "is not a regular file"},
      {"/proc/self/status", 0, "lies on a kernel pseudo file system"},
      {"/proc/self/status", TRUST_PSEUDO_FS, nullptr},
      {d, 0, "is not a regular file"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.path);
    alarm(10);
    int fd = open_trusted_read(c.path.c_str(), c.rules, nullptr);
    alarm(0);
    if (!c.refusal) {
      ASSERT_GE(fd, 0) << trust_failure();
      EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      close(fd);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_STREQ(trust_failure(), c.refusal);
    }
  }
}

// Between the look and the open another name may be put in place: the
// reopen goes through the descriptor, to the object judged.
TEST_F(trust, ReopensTheObjectJudgedWhateverItsNameLeadsToNow) {
  std::string f = d + "/f", other = d + "/other";
  trusted_name where;
  int object = resolve_object(f.c_str(), 0, &where);
  ASSERT_GE(object, 0) << trust_failure();
  EXPECT_STREQ(where.name, "f");
  write_text(other, "swapped in");
  ok(rename(other.c_str(), f.c_str()));
  int fd = reopen_object(object, O_RDONLY);
  ASSERT_GE(fd, 0) << trust_failure();
  char buf[16] = {};
  EXPECT_EQ(read(fd, buf, sizeof buf - 1), 4);
  EXPECT_STREQ(buf, "data");
  // The name's directory as found: the name in it now leads to the new file.
  struct stat st;
  ok(fstatat(where.dir, where.name, &st, AT_SYMLINK_NOFOLLOW));
  EXPECT_EQ(st.st_size, 10);
  close(fd);
  close(object);
  close(where.dir);
}

// A parent is resolved for a name that does not exist yet (a work file about
// to be made); a final link is left as the name, never followed.
TEST_F(trust, ParentOfANewNameAndOfALink) {
  trusted_name at;
  ASSERT_EQ(resolve_parent_at(base, "d/new", TRUST_DIRS, &at), 0) << trust_failure();
  EXPECT_STREQ(at.name, "new");
  ok(symlinkat("/nowhere", at.dir, "link"));
  trusted_name link;
  ASSERT_EQ(resolve_parent_at(base, "d/link", TRUST_DIRS, &link), 0) << trust_failure();
  EXPECT_STREQ(link.name, "link");
  struct stat st;
  ok(fstatat(link.dir, link.name, &st, AT_SYMLINK_NOFOLLOW));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(resolve_parent("relative/name", TRUST_DIRS, &at), -1)
      << "a relative name's directories above the working directory go unjudged";
  close(at.dir);
  close(link.dir);
}
