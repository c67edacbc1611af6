// SPDX-License-Identifier: Apache-2.0
#include "common/lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "temp_dir.h"

namespace {
struct burn_lock : testing::Test {
  temp_dir dir;
  lock_path path = {dir.path.c_str(), "imgwrite.lock"};
  std::string file = dir.file("imgwrite.lock");
};

int locked_fd(const lock_path &path) {
  int fd = open_lock_file(path);
  if (fd >= 0 && try_lock_file(fd) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What a second burner started now would get: 0 it may burn, 1 refused.
int second_process_refused(const lock_path &path) {
  pid_t pid = fork();
  if (pid == 0) _exit(take_burn_lock_at(path) == 0 ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

TEST_F(burn_lock, a_second_open_of_the_file_is_refused_while_the_first_holds_it) {
  int first = locked_fd(path);
  ASSERT_GE(first, 0);
  int second = open_lock_file(path);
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
    if (take_burn_lock_at(path) != 0) _exit(1);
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
  ASSERT_EQ(take_burn_lock_at(path), 0);
  // The shell that runs a command must not have the lock file among its
  // descriptors: 0 when none of them is it.
  std::string cmd = "for f in /proc/$$/fd/*; do [ \"$(readlink \"$f\")\" = '" + file +
                    "' ] && exit 1; done; exit 0";
  EXPECT_EQ(system(cmd.c_str()), 0);
  EXPECT_EQ(second_process_refused(path), 1);
}

// Made when missing, for its owner alone; anything another user could open,
// and so hold, is refused.
TEST_F(burn_lock, only_a_file_of_its_owners_alone_in_a_directory_of_theirs_is_taken) {
  ASSERT_EQ(second_process_refused(path), 0);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  EXPECT_LT(open_lock_file(path), 0) << "a lock others can open";
  ASSERT_EQ(unlink(file.c_str()), 0);

  ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), file.c_str()), 0);
  EXPECT_LT(open_lock_file(path), 0) << "a link";
  EXPECT_FALSE(file_exists(dir.file("elsewhere")));
  ASSERT_EQ(unlink(file.c_str()), 0);

  ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
  EXPECT_LT(open_lock_file(path), 0) << "a directory";
  ASSERT_EQ(rmdir(file.c_str()), 0);

  ASSERT_EQ(chmod(dir.path.c_str(), 0777 | S_ISVTX), 0);
  EXPECT_LT(open_lock_file(path), 0) << "a directory others may write";
  ASSERT_EQ(chmod(dir.path.c_str(), 0700), 0);

  std::string gone = dir.file("missing");
  lock_path missing = {gone.c_str(), "imgwrite.lock"};
  EXPECT_NE(take_burn_lock_at(missing), 0);
}
