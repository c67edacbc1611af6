/* SPDX-License-Identifier: Apache-2.0 */
/* The burner as an update agent runs it, for bench-chip.sh --baseline: its
 * progress channel on a pipe that a child reads and throws away. Runs the
 * imgwrite beside this program with --progress and the given image. */
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
  char self[PATH_MAX], fd[16];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 16);
  int p[2];
  if (argc != 2 || n <= 0 || pipe(p) != 0) return 2;
  self[n] = '\0';
  strcpy(strrchr(self, '/') + 1, "imgwrite");
  pid_t reader = fork();
  if (reader == 0) {
    char b[4096];
    close(p[1]);
    while (read(p[0], b, sizeof b) > 0) {
    }
    _exit(0);
  }
  close(p[0]);
  pid_t burner = fork();
  if (burner == 0) {
    snprintf(fd, sizeof fd, "%d", p[1]);
    execl(self, self, "--progress", fd, "--", argv[1], (char *)0);
    _exit(127);
  }
  close(p[1]);
  int status = 0;
  waitpid(burner, &status, 0);
  waitpid(reader, NULL, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
