// SPDX-License-Identifier: Apache-2.0
// CRC-16/MODBUS throughput: the byte-at-a-time reference, the project's
// crc16_modbus and the other forms of crc16_variants.h, side by side in one
// run. Every repetition times every form once, in a rotated order, so that a
// busy spell of the machine lands on all of them alike; the medians count.
//
//   crc16_bench [--repetitions=N] [--min-seconds=S]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crc16_reference.h"
#include "crc16_variants.h"
#include "image/crc16.h"

namespace {
using crc_fn = uint16_t (*)(const uint8_t *, size_t);

// Plain functions behind one pointer type, so that every form is called the
// way the intake calls crc16_modbus: out of line, over one whole buffer.
uint16_t run_reference(const uint8_t *p, size_t n) { return crc16_reference(p, n); }
uint16_t run_project(const uint8_t *p, size_t n) { return crc16_modbus(p, n); }
uint16_t run_slice8(const uint8_t *p, size_t n) { return crc16_variants::slice8(p, n); }
uint16_t run_slice16_load32(const uint8_t *p, size_t n) {
  return crc16_variants::slice16_load32(p, n);
}
uint16_t run_slice32_load32(const uint8_t *p, size_t n) {
  return crc16_variants::slice32_load32(p, n);
}
uint16_t run_streams3(const uint8_t *p, size_t n) { return crc16_variants::streams3<256>(p, n); }

struct form {
  const char *name;
  crc_fn fn;
};
// The reference first and the project's second: the ratios are over them.
const form kForms[] = {
    {"reference", run_reference},           {"project", run_project},
    {"slice8", run_slice8},                 {"slice16_load32", run_slice16_load32},
    {"slice32_load32", run_slice32_load32}, {"streams3", run_streams3},
};
constexpr size_t kCount = sizeof kForms / sizeof kForms[0];

// 64 KiB is the run the intake checks at a time; 16 MiB an image in one call.
const size_t kSizes[] = {64, 4 << 10, 64 << 10, 16 << 20};
constexpr size_t kMaxSize = 16 << 20;

std::string size_label(size_t n) {
  if (n >= (1 << 20)) return std::to_string(n >> 20) + " MiB";
  if (n >= (1 << 10)) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " B";
}

// A wrong CRC that runs fast would make every figure meaningless.
bool all_agree(const uint8_t *b) {
  bool ok = true;
  for (size_t n : {size_t(0), size_t(1), size_t(15), size_t(31), size_t(33), size_t(4099),
                   size_t(1 << 20)})
    for (size_t offset = 0; offset < 4; offset++) {
      uint16_t want = crc16_reference(b + offset, n);
      for (const auto &f : kForms) {
        if (f.fn(b + offset, n) == want) continue;
        fprintf(stderr, "crc16_bench: %s disagrees with the reference at length %zu offset %zu\n",
                f.name, n, offset);
        ok = false;
      }
    }
  return ok;
}

volatile uint16_t g_sink;

double seconds_for(crc_fn fn, const uint8_t *p, size_t n, uint64_t iterations) {
  auto t0 = std::chrono::steady_clock::now();
  uint16_t acc = 0;
  for (uint64_t i = 0; i < iterations; i++) acc ^= fn(p, n);
  auto t1 = std::chrono::steady_clock::now();
  g_sink = acc;
  return std::chrono::duration<double>(t1 - t0).count();
}

uint64_t calibrate(crc_fn fn, const uint8_t *p, size_t n, double min_seconds) {
  uint64_t iterations = 1;
  for (;;) {
    double s = seconds_for(fn, p, n, iterations);
    if (s >= min_seconds || iterations >= (uint64_t(1) << 40)) return iterations;
    double grow = s > 0 ? 1.4 * min_seconds / s : 100.0;
    iterations = std::max(iterations + 1, uint64_t(double(iterations) * std::min(grow, 100.0)));
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}
}  // namespace

int main(int argc, char **argv) {
  int repetitions = 9;
  double min_seconds = 0.05;  // per sample
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--repetitions=", 14) == 0) {
      repetitions = std::max(1, atoi(argv[i] + 14));
    } else if (std::strncmp(argv[i], "--min-seconds=", 14) == 0) {
      min_seconds = atof(argv[i] + 14);
    } else {
      fprintf(stderr, "usage: crc16_bench [--repetitions=N] [--min-seconds=S]\n");
      return 2;
    }
  }
  std::vector<uint8_t> buffer(kMaxSize + 64);
  std::mt19937 rng(2024);
  for (auto &x : buffer) x = uint8_t(rng());
  const uint8_t *p = buffer.data();
  // Also translates every form under an emulator, outside the timings.
  if (!all_agree(p)) return 1;

  printf("median of %d rotated repetitions; speed-ups are medians of the per-repetition ratios\n",
         repetitions);
  printf("%-8s %-16s %10s %12s %12s\n", "size", "form", "MB/s", "x reference", "x project");
  for (size_t n : kSizes) {
    uint64_t iterations[kCount];
    for (size_t i = 0; i < kCount; i++) iterations[i] = calibrate(kForms[i].fn, p, n, min_seconds);
    std::vector<double> rate[kCount];
    for (int r = 0; r < repetitions; r++)
      for (size_t k = 0; k < kCount; k++) {
        size_t i = (k + size_t(r)) % kCount;
        rate[i].push_back(double(n) * double(iterations[i]) /
                          seconds_for(kForms[i].fn, p, n, iterations[i]));
      }
    for (size_t i = 0; i < kCount; i++) {
      std::vector<double> over_ref, over_project;
      for (int r = 0; r < repetitions; r++) {
        over_ref.push_back(rate[i][size_t(r)] / rate[0][size_t(r)]);
        over_project.push_back(rate[i][size_t(r)] / rate[1][size_t(r)]);
      }
      printf("%-8s %-16s %10.1f %11.2fx %11.2fx\n", size_label(n).c_str(), kForms[i].name,
             median(rate[i]) / 1e6, median(over_ref), median(over_project));
    }
    fflush(stdout);
  }
  return 0;
}
