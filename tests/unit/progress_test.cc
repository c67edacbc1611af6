// SPDX-License-Identifier: Apache-2.0
#include "common/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <string>

#include "common/sys.h"
#include "temp_dir.h"

namespace {
struct progress : testing::Test {
  temp_dir dir;
  int pipe_fds[2] = {-1, -1};
  void SetUp() override { ASSERT_EQ(pipe(pipe_fds), 0); }
  void TearDown() override {
    for (int fd : pipe_fds)
      if (fd >= 0) close(fd);
  }
  std::string drain() {
    std::string got;
    char b[4096];
    int flags = fcntl(pipe_fds[0], F_GETFL);
    fcntl(pipe_fds[0], F_SETFL, flags | O_NONBLOCK);
    for (ssize_t n; (n = read(pipe_fds[0], b, sizeof b)) > 0;) got.append(b, size_t(n));
    return got;
  }
};
}  // namespace

TEST_F(progress, OnlyADescriptorOpenForWritingBeyondTheStandardThree) {
  int read_only = open("/dev/null", O_RDONLY);
  for (int fd : {0, 1, 2, read_only, 999}) EXPECT_EQ(progress_open(fd), -1) << fd;
  close(read_only);
  ASSERT_EQ(progress_open(pipe_fds[1]), 0);
  EXPECT_TRUE(fcntl(pipe_fds[1], F_GETFD) & FD_CLOEXEC) << "passed on to the commands";
  EXPECT_TRUE(fcntl(pipe_fds[1], F_GETFL) & O_NONBLOCK);
}

// The format a reader parses: one line per event; while bytes advance, a
// line for another hundredth only once 100 ms have passed since the last
// line; the count capped at the total, and the total reached only by a
// success.
TEST_F(progress, EventsAndCounts) {
  ASSERT_EQ(progress_open(pipe_fds[1]), 0);
  progress_begin(4000);
  progress_event("intake", nullptr);
  progress_advance(39);  // under a hundredth: no line
  usleep(110000);
  progress_advance(961);
  progress_advance(80);  // two hundredths more, but too soon after the last
  progress_step(2, "upgrade kernel...");
  progress_region("kernel");
  progress_event("write", progress_current_region());
  progress_advance(5000);  // too soon again
  progress_end(false);
  EXPECT_EQ(drain(),
            "intake 0 4000\nintake 1000 4000\nstep 1080 4000 2 upgrade kernel...\n"
            "write 1080 4000 kernel\nend 4000 4000 failure\n");
  progress_begin(10);
  progress_event("check", nullptr);
  progress_end(true);
  EXPECT_EQ(drain(), "check 0 10\nend 10 10 success\n");
}

// A reader that stops reading loses lines, whole ones, and never holds the
// burn; one that goes away ends nothing (no SIGPIPE).
TEST_F(progress, AReaderThatStopsOrGoesNeverStallsOrEndsTheBurn) {
  ASSERT_EQ(progress_open(pipe_fds[1]), 0);
  progress_begin(1);
  alarm(10);  // a blocking write ends the test rather than hanging it
  for (int i = 0; i < 20000; i++) progress_event("write", "a-region-name");
  alarm(0);
  std::string got = drain();
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), 20000u * 24);
  EXPECT_EQ(got.back(), '\n');
  EXPECT_EQ(got.size() % 24, 0u) << "a line cut short";
  close(pipe_fds[0]);
  pipe_fds[0] = -1;
  progress_event("write", "a-region-name");
  progress_end(true);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "a SIGPIPE left to be delivered later";
}

// SIGPIPE is held in the burner alone: the commands it runs get the signal
// mask it started with.
TEST_F(progress, CommandsRunWithTheStartingSignalMask) {
  ASSERT_EQ(progress_open(pipe_fds[1]), 0);
  auto blocked = [](const std::string &status) {
    std::string line = status.substr(status.find("SigBlk:") + 7);
    return (std::stoull(line, nullptr, 16) >> (SIGPIPE - 1)) & 1;
  };
  sigset_t now;
  ASSERT_EQ(sigprocmask(SIG_BLOCK, nullptr, &now), 0);
  ASSERT_TRUE(sigismember(&now, SIGPIPE));
  std::ifstream self("/proc/self/status");
  std::string mine((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  // Under a user-mode emulator the kernel's view is the emulator's own.
  if (blocked(mine) != 1u) GTEST_SKIP() << "the kernel does not show this process's signal mask";
  std::string file = dir.file("status");
  std::string cmd = "cat /proc/self/status > '" + file + "'";
  run_command(cmd.c_str());
  std::ifstream child(file);
  std::string theirs((std::istreambuf_iterator<char>(child)), std::istreambuf_iterator<char>());
  ASSERT_NE(theirs.find("SigBlk:"), std::string::npos);
  EXPECT_EQ(blocked(theirs), 0u);
}
