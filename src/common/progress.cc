// SPDX-License-Identifier: Apache-2.0
#include "common/progress.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "common/sys.h"

namespace {
struct channel {
  int fd = -1;
  uint64_t done = 0, total = 0;
  uint64_t shown = 0;     // hundredths of the total last shown
  uint64_t shown_at = 0;  // when, on the monotonic clock
  const char *event = nullptr;
  const char *detail = nullptr;
  const char *region = "";
};
channel out;

// A reader that went away must not end the burn: SIGPIPE is held blocked
// while the channel is open (see hold_broken_pipe()), and the one a write to
// a closed pipe raises is taken back at once; the reader gets no more lines.
// A full pipe drops the line: lines are shorter than PIPE_BUF, so a write is
// whole or nothing.
void emit(const char *line, size_t n) {
  ssize_t w;
  do w = write(out.fd, line, n);
  while (w < 0 && errno == EINTR);
  if (w >= 0 || errno != EPIPE) return;
  discard_broken_pipe();
  out.fd = -1;
}

// Lines between events only every so often: each one wakes the reader, and
// on a device that is time taken from the burn.
constexpr uint64_t kAdvanceGapNs = 100'000'000;

uint64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1'000'000'000u + uint64_t(t.tv_nsec);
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
  hold_broken_pipe();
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
  out.shown_at = now_ns();
  show();
}

void progress_advance(uint64_t bytes) {
  if (out.fd < 0) return;
  out.done = out.done + bytes < out.total ? out.done + bytes : out.total;
  if (hundredths() == out.shown) return;
  uint64_t t = now_ns();
  if (t - out.shown_at < kAdvanceGapNs) return;
  out.shown = hundredths();
  out.shown_at = t;
  show();
}

void progress_step(int number, const char *text) {
  static char detail[256];
  // The steps' names are the sequence table's own, all far under 256 bytes.
  // NOLINTNEXTLINE(cert-err33-c)
  snprintf(detail, sizeof detail, "%d %s", number, text);
  progress_event("step", detail);
}

void progress_region(const char *name) { out.region = name; }
const char *progress_current_region() { return out.region; }

void progress_end(bool success) {
  if (success) out.done = out.total;
  progress_event("end", success ? "success" : "failure");
}
