#include "common/lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "temp_dir.h"

namespace {
struct burn_lock : testing::Test {
  temp_dir dir;
  std::string path = dir.file("mtd0");
  void SetUp() override { write_text(path, "flash"); }
};

int locked_fd(const std::string &path) {
  int fd = open_lock_file(path.c_str());
  if (fd >= 0 && try_lock_file(fd) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What a second burner started now would get: 0 it may burn, 1 refused.
int second_process_refused(const std::string &path) {
  pid_t pid = fork();
  if (pid == 0) _exit(take_burn_lock_at(path.c_str()) == 0 ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

TEST_F(burn_lock, a_second_open_of_the_file_is_refused_while_the_first_holds_it) {
  int first = locked_fd(path);
  ASSERT_GE(first, 0);
  int second = open_lock_file(path.c_str());
  ASSERT_GE(second, 0);
  EXPECT_NE(try_lock_file(second), 0);
  close(second);
  close(first);
  EXPECT_GE(locked_fd(path), 0);
}

TEST_F(burn_lock, another_process_is_refused_until_the_holder_lets_go) {
  int first = locked_fd(path);
  ASSERT_GE(first, 0);
  EXPECT_EQ(second_process_refused(path), 1);
  close(first);
  EXPECT_EQ(second_process_refused(path), 0);
}

// The kernel drops the lock of a process that dies, killed or not.
TEST_F(burn_lock, a_killed_holder_leaves_the_lock_free) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    if (take_burn_lock_at(path.c_str()) != 0) _exit(1);
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(second_process_refused(path), 1);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(second_process_refused(path), 0);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(burn_lock, the_lock_is_not_passed_on_to_commands_the_burner_runs) {
  ASSERT_EQ(take_burn_lock_at(path.c_str()), 0);
  // The shell that runs a command must not have the lock file among its
  // descriptors: 0 when none of them is it.
  std::string cmd = "for f in /proc/$$/fd/*; do [ \"$(readlink \"$f\")\" = '" + path +
                    "' ] && exit 1; done; exit 0";
  EXPECT_EQ(system(cmd.c_str()), 0);
  EXPECT_EQ(second_process_refused(path), 1);
}

TEST_F(burn_lock, a_missing_file_or_a_link_is_refused) {
  EXPECT_NE(take_burn_lock_at(dir.file("missing").c_str()), 0);
  std::string link = dir.file("link");
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  EXPECT_LT(open_lock_file(link.c_str()), 0);
  EXPECT_NE(take_burn_lock_at(link.c_str()), 0);
}
