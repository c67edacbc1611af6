/* SPDX-License-Identifier: Apache-2.0 */
/* Times single flash operations on an MTD device: BLOCKS block erases, then a
 * 2048-byte program of every page of those blocks, then a read of every page,
 * each call on its own clock. Prints, per kind, "KIND COUNT MEDIAN_US
 * TOTAL_US". Built static for armhf by device/selftest.sh, which runs it on
 * the simulator with and without chip timing and compares the difference with
 * the figures the timing is meant to add.
 *
 * usage: opclock DEV BLOCKS */
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

enum { kPage = 2048, kMaxCalls = 1 << 14 };

static long long now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static int cmp_ll(const void *a, const void *b) {
  long long x = *(const long long *)a, y = *(const long long *)b;
  return (x > y) - (x < y);
}

static long long took[kMaxCalls];

static void report(const char *kind, int n) {
  long long total = 0;
  for (int i = 0; i < n; i++) total += took[i];
  qsort(took, (size_t)n, sizeof took[0], cmp_ll);
  printf("%s %d %lld %lld\n", kind, n, took[n / 2], total);
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: opclock DEV BLOCKS\n");
    return 2;
  }
  int fd = open(argv[1], O_RDWR | O_SYNC);
  struct mtd_info_user mi;
  if (fd < 0 || ioctl(fd, MEMGETINFO, &mi) != 0) {
    perror(argv[1]);
    return 1;
  }
  int blocks = atoi(argv[2]);
  int pages = blocks * (int)(mi.erasesize / kPage);
  if (mi.writesize != kPage || blocks < 1 || pages > kMaxCalls ||
      (unsigned long long)blocks * mi.erasesize > mi.size) {
    fprintf(stderr, "opclock: %d blocks do not fit %s\n", blocks, argv[1]);
    return 2;
  }
  static unsigned char page[kPage], back[kPage];
  /* Pages unlike erased flash, so every program changes bits. */
  for (int i = 0; i < kPage; i++) page[i] = (unsigned char)(i * 7 + 1);

  for (int b = 0; b < blocks; b++) {
    struct erase_info_user e = {(unsigned)b * mi.erasesize, mi.erasesize};
    long long t0 = now_us();
    if (ioctl(fd, MEMERASE, &e) != 0) return perror("erase"), 1;
    took[b] = now_us() - t0;
  }
  report("erase", blocks);
  for (int p = 0; p < pages; p++) {
    long long t0 = now_us();
    if (pwrite(fd, page, kPage, (off_t)p * kPage) != kPage) return perror("program"), 1;
    took[p] = now_us() - t0;
  }
  report("program", pages);
  for (int p = 0; p < pages; p++) {
    long long t0 = now_us();
    if (pread(fd, back, kPage, (off_t)p * kPage) != kPage) return perror("read"), 1;
    took[p] = now_us() - t0;
    if (memcmp(back, page, kPage) != 0) {
      fprintf(stderr, "opclock: page %d reads back wrong\n", p);
      return 1;
    }
  }
  report("read", pages);
  return 0;
}
