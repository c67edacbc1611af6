#include "common/sys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

const char *command_record_path = nullptr;

namespace {
int record_command(const char *cmd) {
  if (strcmp(command_record_path, "-") == 0) return printf("%s\n", cmd) < 0 ? -1 : 0;
  FILE *f = fopen(command_record_path, "a");
  if (!f) return -1;
  fprintf(f, "%s\n", cmd);
  return fclose(f) == 0 ? 0 : -1;
}
}  // namespace

int run_command(const char *cmd) {
  if (command_record_path) return record_command(cmd);
  return system(cmd);
}

int create_work_file(const char *path) {
  return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
}

FILE *open_work_file_read(const char *path) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  FILE *f = fdopen(fd, "r");
  if (!f) close(fd);
  return f;
}

void drop_planted_link(const char *path) {
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) unlink(path);
}
