// SPDX-License-Identifier: Apache-2.0
#include "common/progress.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

namespace {
struct channel {
  int fd = -1;
  uint64_t done = 0, total = 0;
  uint64_t shown = 0;  // hundredths of the total last shown
  const char *event = nullptr;
  const char *detail = nullptr;
  const char *region = "";
};
channel out;

// A reader that went away must not end the burn with SIGPIPE; it stops
// getting lines. A full pipe drops the line: lines are shorter than PIPE_BUF,
// so a write is whole or nothing.
void emit(const char *line, size_t n) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  ssize_t w;
  do w = write(out.fd, line, n);
  while (w < 0 && errno == EINTR);
  int e = errno;
  sigaction(SIGPIPE, &old, nullptr);
  if (w < 0 && e == EPIPE) out.fd = -1;
}

void show() {
  if (out.fd < 0 || !out.event) return;
  char line[512];
  int n = snprintf(line, sizeof line, "%s %" PRIu64 " %" PRIu64 "%s%s\n", out.event, out.done,
                   out.total, out.detail ? " " : "", out.detail ? out.detail : "");
  // A detail too long for a line (a step text, a region name) is cut, and the
  // line still ends.
  if (n < 0) return;
  if (size_t(n) >= sizeof line) {
    n = sizeof line - 1;
    line[n - 1] = '\n';
  }
  emit(line, size_t(n));
}

// A line a percent: enough for any progress bar, and few enough that the
// reader's wake-ups cost the burn nothing measurable.
uint64_t hundredths() { return out.total ? out.done * 100 / out.total : 0; }
}  // namespace

int progress_open(int fd) {
  int flags = fd > 2 ? fcntl(fd, F_GETFL) : -1;
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
    fprintf(stderr, "imgwrite: --progress %d is not a descriptor open for writing, refused\n", fd);
    return -1;
  }
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    fprintf(stderr, "imgwrite: --progress %d cannot be made non-blocking, refused\n", fd);
    return -1;
  }
  out.fd = fd;
  return 0;
}

void progress_begin(uint64_t total) {
  out.total = total;
  out.done = 0;
  out.shown = 0;
}

void progress_event(const char *event, const char *detail) {
  out.event = event;
  out.detail = detail;
  out.shown = hundredths();
  show();
}

void progress_advance(uint64_t bytes) {
  if (out.fd < 0) return;
  out.done = out.done + bytes < out.total ? out.done + bytes : out.total;
  if (hundredths() == out.shown) return;
  out.shown = hundredths();
  show();
}

void progress_step(int number, const char *text) {
  static char detail[256];
  snprintf(detail, sizeof detail, "%d %s", number, text);
  progress_event("step", detail);
}

void progress_region(const char *name) { out.region = name; }
const char *progress_current_region() { return out.region; }

void progress_end(bool success) {
  if (success) out.done = out.total;
  progress_event("end", success ? "success" : "failure");
}
