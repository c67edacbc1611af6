/* SPDX-License-Identifier: Apache-2.0 */
/* Clock and process accounting for the device benchmark (scripts/bench-chip.sh),
 * built static for armhf and run inside the guest, whose BusyBox has no
 * sub-second clock.
 *
 *   stamp run OUT LABEL PROG...  runs PROG with this process's stdio
 *   stamp trace OUT LABEL PROG...
 *                                as run, and splits PROG's time by what it
 *                                was doing (below)
 *   stamp sys OUT LABEL CMD...   runs each CMD through system(), one after
 *                                the other, as the burner runs its commands
 *   stamp passes OUT LABEL SRC SRC_OFFSET LENGTH DEV DEV_OFFSET
 *                                the burner's flash calls for one region,
 *                                and nothing else, in this process: a pass
 *                                writing each 2 KiB page ("LABEL write"),
 *                                then one reading each back ("LABEL verify")
 *
 * Every mode appends one line to OUT (passes: two):
 *   LABEL wall_us=N status=N utime_us=N stime_us=N cutime_us=N cstime_us=N
 *         oncpu_us=N syscr=N syscw=N rchar=N wchar=N
 * wall_us spans fork to reap (run, trace), the first system() to the return
 * of the last (sys), or the timed pass (passes), so neither this program's
 * own start-up nor the calling shell's is counted.
 * run: the rest is PROG's own accounting, read from /proc while PROG is a
 *   zombie: utime/stime are PROG's, cutime/cstime those of the children it
 *   waited for, oncpu the scheduler's precise run time of PROG's main thread
 *   (-1 without schedstats), and the I/O counters PROG's own plus its reaped
 *   children's, as the kernel folds them in.
 * sys: utime/stime are 0; cutime/cstime and the I/O counters cover the
 *   commands, their shells included.
 * passes: syscr and syscw count the calls it made; the other fields are 0
 *   or -1.
 * trace: while PROG runs, its /proc/PID/io and stat are sampled every 10 ms
 *   (one pread each on descriptors kept open; the report shows what that
 *   costs). Each interval between samples counts as write_us when PROG wrote
 *   in it, else verify_us when it read in calls of 16 KiB or less on average
 *   (the read-back of pages, or flashcp's 10 KiB), else wait_us when PROG was
 *   asleep at both ends (waiting for a command it started), else other_us
 *   (computing, reading its source in bigger calls, ioctls such as erases).
 *   The four add up to wall_us. hwm_kib is the largest VmHWM seen (sampled
 *   every 50 ms), maxrss_kib the kernel's maximum RSS at exit of PROG or of
 *   any command it waited for.
 * status is the exit status, 128+N for signal N, for sys the first non-zero
 * one, for passes 1 when a call failed. stamp itself exits with that status,
 * or 125 when it could not run or record. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

struct record {
  long long wall_us;
  int status;
  long long utime_us, stime_us, cutime_us, cstime_us, oncpu_us;
  long long syscr, syscw, rchar, wchar;
  char extra[160]; /* more key=value fields, for trace */
};

static long long now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

static int slurp(const char *path, char *buf, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read(fd, buf, size - 1);
  close(fd);
  if (n < 0) return -1;
  buf[n] = '\0';
  return 0;
}

static long long io_field(const char *io, const char *key) {
  const char *p = strstr(io, key);
  return p ? strtoll(p + strlen(key), NULL, 10) : -1;
}

static void read_io(const char *who, struct record *r) {
  char path[64], buf[512];
  snprintf(path, sizeof path, "/proc/%s/io", who);
  if (slurp(path, buf, sizeof buf) != 0) {
    r->syscr = r->syscw = r->rchar = r->wchar = -1;
    return;
  }
  r->rchar = io_field(buf, "rchar: ");
  r->wchar = io_field(buf, "wchar: ");
  r->syscr = io_field(buf, "syscr: ");
  r->syscw = io_field(buf, "syscw: ");
}

/* The command name in stat may hold spaces and parentheses; the fields after
 * it start past the last ')'. */
static void read_times(pid_t pid, struct record *r) {
  char path[64], buf[1024];
  long tick = sysconf(_SC_CLK_TCK);
  unsigned long long ut = 0, st = 0;
  long long cut = 0, cst = 0;
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  if (slurp(path, buf, sizeof buf) == 0 && strrchr(buf, ')')) {
    sscanf(strrchr(buf, ')') + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %lld %lld",
           &ut, &st, &cut, &cst);
  }
  r->utime_us = (long long)ut * 1000000 / tick;
  r->stime_us = (long long)st * 1000000 / tick;
  r->cutime_us = cut * 1000000 / tick;
  r->cstime_us = cst * 1000000 / tick;
  snprintf(path, sizeof path, "/proc/%d/schedstat", (int)pid);
  r->oncpu_us = slurp(path, buf, sizeof buf) == 0 ? strtoll(buf, NULL, 10) / 1000 : -1;
}

static int exit_code(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return 125;
}

static int run_prog(char **argv, struct record *r) {
  long long t0 = now_us();
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execvp(argv[0], argv);
    _exit(127);
  }
  /* Waiting without reaping keeps the zombie's accounting readable. */
  siginfo_t si;
  while (waitid(P_PID, (id_t)pid, &si, WEXITED | WNOWAIT) != 0)
    if (errno != EINTR) return -1;
  r->wall_us = now_us() - t0;
  char who[16];
  snprintf(who, sizeof who, "%d", (int)pid);
  read_times(pid, r);
  read_io(who, r);
  int st;
  while (waitpid(pid, &st, 0) < 0)
    if (errno != EINTR) return -1;
  r->status = exit_code(st);
  return 0;
}

/* One look at a traced program: its I/O counters and whether it was asleep. */
struct sample {
  long long t, rchar, wchar, syscr;
  int asleep;
};

static int look(int iofd, int statfd, struct sample *s) {
  char buf[1024];
  ssize_t n = pread(iofd, buf, sizeof buf - 1, 0);
  if (n <= 0) return -1;
  buf[n] = '\0';
  s->t = now_us();
  s->rchar = io_field(buf, "rchar: ");
  s->wchar = io_field(buf, "wchar: ");
  s->syscr = io_field(buf, "syscr: ");
  n = pread(statfd, buf, sizeof buf - 1, 0);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char *p = strrchr(buf, ')');
  s->asleep = p && (p[2] == 'S' || p[2] == 'D');
  return 0;
}

static long long vm_hwm(int fd) {
  char buf[2048];
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char *p = strstr(buf, "VmHWM:");
  return p ? strtoll(p + 6, NULL, 10) : -1;
}

static int trace_prog(char **argv, struct record *r) {
  long long t0 = now_us();
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execvp(argv[0], argv);
    _exit(127);
  }
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/io", (int)pid);
  int iofd = open(path, O_RDONLY | O_CLOEXEC);
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  int statfd = open(path, O_RDONLY | O_CLOEXEC);
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  int statusfd = open(path, O_RDONLY | O_CLOEXEC);
  if (iofd < 0 || statfd < 0 || statusfd < 0) return -1;
  struct sample prev = {t0, 0, 0, 0, 0}, cur;
  long long spent[4] = {0, 0, 0, 0}; /* write, verify, wait, other */
  long long hwm = -1;
  for (long long n = 0;; n++) {
    siginfo_t si;
    si.si_pid = 0;
    int done = waitid(P_PID, (id_t)pid, &si, WEXITED | WNOWAIT | WNOHANG) == 0 && si.si_pid == pid;
    if (look(iofd, statfd, &cur) != 0) cur = prev, cur.t = now_us();
    if (!done && n % 5 == 0) {
      long long h = vm_hwm(statusfd);
      if (h > hwm) hwm = h;
    }
    long long dr = cur.rchar - prev.rchar, dcalls = cur.syscr - prev.syscr;
    int kind = cur.wchar > prev.wchar               ? 0
               : dcalls > 0 && dr <= 16384 * dcalls ? 1
               : cur.asleep && prev.asleep          ? 2
                                                    : 3;
    spent[kind] += cur.t - prev.t;
    prev = cur;
    if (done) break;
    usleep(10000);
  }
  r->wall_us = now_us() - t0;
  char who[16];
  snprintf(who, sizeof who, "%d", (int)pid);
  read_times(pid, r);
  read_io(who, r);
  close(iofd);
  close(statfd);
  close(statusfd);
  int st;
  struct rusage ru;
  while (wait4(pid, &st, 0, &ru) < 0)
    if (errno != EINTR) return -1;
  r->status = exit_code(st);
  /* The last interval ends at the reap, not at the last look. */
  spent[3] += r->wall_us - (spent[0] + spent[1] + spent[2] + spent[3]);
  snprintf(r->extra, sizeof r->extra,
           "write_us=%lld verify_us=%lld wait_us=%lld other_us=%lld hwm_kib=%lld maxrss_kib=%ld",
           spent[0], spent[1], spent[2], spent[3], hwm, ru.ru_maxrss);
  return 0;
}

static long long tv_us(struct timeval tv) { return (long long)tv.tv_sec * 1000000 + tv.tv_usec; }

static int run_sys(int n, char **cmds, struct record *r) {
  struct rusage u0, u1;
  struct record io0, io1;
  getrusage(RUSAGE_CHILDREN, &u0);
  read_io("self", &io0);
  long long t0 = now_us();
  r->status = 0;
  for (int i = 0; i < n; i++) {
    int st = system(cmds[i]);
    int code = st == -1 ? 125 : exit_code(st);
    if (code && !r->status) r->status = code;
  }
  r->wall_us = now_us() - t0;
  getrusage(RUSAGE_CHILDREN, &u1);
  read_io("self", &io1);
  r->utime_us = r->stime_us = 0;
  r->cutime_us = tv_us(u1.ru_utime) - tv_us(u0.ru_utime);
  r->cstime_us = tv_us(u1.ru_stime) - tv_us(u0.ru_stime);
  r->oncpu_us = -1;
  r->syscr = io1.syscr - io0.syscr;
  r->syscw = io1.syscw - io0.syscw;
  r->rchar = io1.rchar - io0.rchar;
  r->wchar = io1.wchar - io0.wchar;
  return 0;
}

/* The burner writer's calls for a region, in its order and sizes: a pass
 * writing each 2 KiB page, then a pass reading each page back. The region is
 * read into memory before the clock starts, so that only flash calls are
 * timed; only the last, partial page is padded, so the flash ends up as the
 * burner leaves it, and nothing is checksummed or compared: that is the
 * burner's own work. */
static long long pass_us[2];

static int replay_pages(char **a, struct record *r) {
  enum { kPage = 2048 };
  static unsigned char back[kPage];
  long long src_off = strtoll(a[1], NULL, 0), length = strtoll(a[2], NULL, 0);
  long long dev_off = strtoll(a[4], NULL, 0), reads = 0, writes = 0;
  long long pages = (length + kPage - 1) / kPage;
  unsigned char *data = length > 0 ? malloc((size_t)(pages * kPage)) : NULL;
  int src = open(a[0], O_RDONLY | O_CLOEXEC);
  int dev = open(a[3], O_RDWR | O_SYNC | O_CLOEXEC);
  if (!data || src < 0 || dev < 0) return -1;
  memset(data, 0xFF, (size_t)(pages * kPage));
  if (pread(src, data, (size_t)length, (off_t)src_off) != (ssize_t)length) return -1;
  long long t0 = now_us();
  r->status = 0;
  for (int pass = 0; pass < 2 && !r->status; pass++) {
    pass_us[pass] = now_us();
    for (long long i = 0; i < pages && !r->status; i++) {
      off_t at = (off_t)(dev_off + i * kPage);
      if (pass == 0) {
        writes++;
        if (pwrite(dev, data + i * kPage, kPage, at) != kPage) r->status = 1;
      } else {
        reads++;
        if (pread(dev, back, kPage, at) != kPage) r->status = 1;
      }
    }
    pass_us[pass] = now_us() - pass_us[pass];
  }
  r->wall_us = now_us() - t0;
  close(dev);
  close(src);
  free(data);
  r->oncpu_us = r->rchar = r->wchar = -1;
  r->syscr = reads;
  r->syscw = writes;
  return 0;
}

static int append(const char *out, const char *label, const struct record *r) {
  FILE *f = fopen(out, "a");
  if (!f) return -1;
  fprintf(f,
          "%s wall_us=%lld status=%d utime_us=%lld stime_us=%lld cutime_us=%lld cstime_us=%lld "
          "oncpu_us=%lld syscr=%lld syscw=%lld rchar=%lld wchar=%lld%s%s\n",
          label, r->wall_us, r->status, r->utime_us, r->stime_us, r->cutime_us, r->cstime_us,
          r->oncpu_us, r->syscr, r->syscw, r->rchar, r->wchar, r->extra[0] ? " " : "", r->extra);
  return fclose(f) == 0 ? 0 : -1;
}

int main(int argc, char **argv) {
  const char *mode = argc > 1 ? argv[1] : "";
  int is_run = strcmp(mode, "run") == 0, is_trace = strcmp(mode, "trace") == 0,
      is_sys = strcmp(mode, "sys") == 0, is_passes = strcmp(mode, "passes") == 0;
  if ((!is_run && !is_trace && !is_sys && !is_passes) || argc < 5 || (is_passes && argc != 9)) {
    fprintf(stderr,
            "usage: stamp run|trace OUT LABEL PROG [ARG...] | stamp sys OUT LABEL CMD...\n"
            "       | stamp passes OUT LABEL SRC SRC_OFFSET LENGTH DEV DEV_OFFSET\n");
    return 125;
  }
  struct record r;
  memset(&r, 0, sizeof r);
  int rc = is_trace ? trace_prog(argv + 4, &r)
           : is_run ? run_prog(argv + 4, &r)
           : is_sys ? run_sys(argc - 4, argv + 4, &r)
                    : replay_pages(argv + 4, &r);
  if (rc == 0 && is_passes) {
    char label[256];
    struct record w = r, v = r;
    w.wall_us = pass_us[0];
    w.syscr = 0;
    v.wall_us = pass_us[1];
    v.syscw = 0;
    w.utime_us = w.stime_us = v.utime_us = v.stime_us = -1;
    snprintf(label, sizeof label, "%s write", argv[3]);
    rc = append(argv[2], label, &w);
    snprintf(label, sizeof label, "%s verify", argv[3]);
    if (rc == 0) rc = append(argv[2], label, &v);
  } else if (rc == 0) {
    rc = append(argv[2], argv[3], &r);
  }
  if (rc != 0) {
    fprintf(stderr, "stamp: %s: %s\n", argv[3], strerror(errno));
    return 125;
  }
  return r.status;
}
