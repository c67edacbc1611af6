/* SPDX-License-Identifier: Apache-2.0 */
/* The burner as an update agent runs it, for bench-chip.sh --progress: a
 * child reads a pipe and throws it away, and this process becomes the
 * imgwrite-burner beside it. Named imgwrite-baseline, it passes the pipe as
 * the burner's progress channel; named anything else, it leaves the pipe
 * open and unused, so that the two differ by the option alone. Without an
 * image it starts the burner without one, so that what this costs on top
 * of the burner's own start-up can be timed apart. */
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
  char self[PATH_MAX], fd[16];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 32);
  int p[2];
  if (argc > 2 || n <= 0 || pipe(p) != 0) return 2;
  self[n] = '\0';
  char *name = strrchr(self, '/') + 1;
  int progress = strcmp(name, "imgwrite-baseline") == 0;
  strcpy(name, "imgwrite-burner");
  if (fork() == 0) {
    char b[4096];
    close(p[1]);
    while (read(p[0], b, sizeof b) > 0) {
    }
    _exit(0);
  }
  close(p[0]);
  snprintf(fd, sizeof fd, "%d", p[1]);
  if (argc == 1)
    execl(self, self, (char *)0);
  else if (progress)
    execl(self, self, "--progress", fd, "--", argv[1], (char *)0);
  else
    execl(self, self, argv[1], (char *)0);
  return 127;
}
