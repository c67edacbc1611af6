/* SPDX-License-Identifier: Apache-2.0 */
/* Runs each argument through system(), as the burner runs its external
 * commands, and prints one "STATUS COMMAND" line per command (STATUS is the
 * exit status, or "signal N") and exits with the last command's status.
 * Built static for armhf by device/selftest.sh. */
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

int main(int argc, char **argv) {
  int last = 0;
  for (int i = 1; i < argc; ++i) {
    int st = system(argv[i]);
    if (st == -1) {
      printf("error %s\n", argv[i]);
      last = 127;
    } else if (WIFEXITED(st)) {
      printf("%d %s\n", WEXITSTATUS(st), argv[i]);
      last = WEXITSTATUS(st);
    } else {
      printf("signal %d %s\n", WTERMSIG(st), argv[i]);
      last = 128 + WTERMSIG(st);
    }
    fflush(stdout);
  }
  return last;
}
