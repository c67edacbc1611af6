// SPDX-License-Identifier: Apache-2.0
// What a keyed MAC of every 64 KiB run adds to the intake's CRC-16: one pass
// over a 16 MiB buffer, run by run, computing crc16_modbus alone, or the CRC
// and then a MAC of the same run while it is in cache, as the intake would.
// Plain timing only (any target); every repetition times every form once, in
// a rotated order, and the medians are reported with the median of the
// per-repetition ratios to CRC alone.
//
//   mac_bench [--repetitions=N]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "common/mac.h"
#include "image/crc16.h"
#include "mac_variants.h"

namespace {
constexpr size_t kBuffer = 16 << 20;
constexpr size_t kRun = 64 << 10;
constexpr size_t kRuns = kBuffer / kRun;

mac_key g_key;
uint64_t g_tags[kRuns];

using pass_fn = uint16_t (*)(const uint8_t *);

// Each pass function starts on a 512-byte boundary, so that its loop (under 512
// bytes) never straddles a 4 KiB page: qemu-user does not chain translated
// blocks across a guest page, and such a loop ran 3x slower under it
// (crc16+halfsiphash24_64 at 5.9x CRC alone instead of 2.1x), a figure of
// where the linker put the code, not of the code.
#define PASS [[gnu::aligned(512)]]

PASS uint16_t crc_only(const uint8_t *p) {
  uint16_t crc = kCrc16Init;
  for (size_t r = 0; r < kRuns; r++) crc = crc16_modbus(p + r * kRun, kRun, crc);
  return crc;
}

PASS uint16_t crc_and_mac(const uint8_t *p) {
  uint16_t crc = kCrc16Init;
  for (size_t r = 0; r < kRuns; r++) {
    crc = crc16_modbus(p + r * kRun, kRun, crc);
    g_tags[r] = mac64(g_key, p + r * kRun, kRun);
  }
  return crc;
}

PASS uint16_t crc_and_siphash(const uint8_t *p) {
  uint16_t crc = kCrc16Init;
  for (size_t r = 0; r < kRuns; r++) {
    crc = crc16_modbus(p + r * kRun, kRun, crc);
    g_tags[r] = siphash24(g_key.prf, p + r * kRun, kRun);
  }
  return crc;
}

PASS uint16_t crc_and_halfsiphash(const uint8_t *p) {
  uint16_t crc = kCrc16Init;
  for (size_t r = 0; r < kRuns; r++) {
    crc = crc16_modbus(p + r * kRun, kRun, crc);
    g_tags[r] = mac_variants::halfsiphash24_64(g_key.prf.bytes, p + r * kRun, kRun);
  }
  return crc;
}

struct form {
  const char *name;
  pass_fn fn;
};

const form kForms[] = {
    {"crc16", crc_only},
    {"crc16+mac64", crc_and_mac},
    {"crc16+siphash24", crc_and_siphash},
    {"crc16+halfsiphash24_64", crc_and_halfsiphash},
};
constexpr size_t kCount = sizeof kForms / sizeof kForms[0];

// Four of the published vectors (github.com/veorq/SipHash, vectors.h, tables
// vectors_sip64 and vectors_hsip64: key 00 01 .. 0f, of which HalfSipHash reads
// 00 .. 07, and message 00 01 .. of the length), as little-endian words.
// tests/unit/mac_test.cc checks all 64 of siphash24's.
bool vectors_hold() {
  sip_key key;
  uint8_t msg[64];
  for (int i = 0; i < 16; i++) key.bytes[i] = uint8_t(i);
  for (int i = 0; i < 64; i++) msg[i] = uint8_t(i);
  struct vector {
    size_t length;
    uint64_t sip, half;
  };
  const vector want[] = {{0, 0x726fdb47dd0e0e31, 0xc83cb8b9591f8d21},
                         {7, 0xab0200f58b01d137, 0x84c67bb0282720ff},
                         {8, 0x93f5f5799a932462, 0x8c85e4bc20e8feed},
                         {63, 0x958a324ceb064572, 0x876032bf713ca62e}};
  bool ok = true;
  for (const auto &v : want) {
    if (siphash24(key, msg, v.length) != v.sip ||
        mac_variants::halfsiphash24_64(key.bytes, msg, v.length) != v.half) {
      fprintf(stderr, "mac_bench: a MAC misses the published vector of length %zu\n", v.length);
      ok = false;
    }
  }
  return ok;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}
}  // namespace

int main(int argc, char **argv) {
  int repetitions = 11;
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--repetitions=", 14) == 0) {
      repetitions = std::max(1, atoi(argv[i] + 14));
    } else {
      fprintf(stderr, "usage: mac_bench [--repetitions=N]\n");
      return 2;
    }
  }
  if (!vectors_hold()) return 1;

  std::vector<uint8_t> buffer(kBuffer);
  std::mt19937 rng(2024);
  for (auto &x : buffer) x = uint8_t(rng());
  for (auto &x : g_key.prf.bytes) x = uint8_t(rng());
  for (auto &x : g_key.nh) x = uint32_t(rng());
  const uint8_t *p = buffer.data();

  // Also translates each form under an emulator, outside the timings.
  const uint16_t want = crc16_modbus(p, kBuffer);
  for (const auto &f : kForms)
    if (f.fn(p) != want) {
      fprintf(stderr, "mac_bench: %s: wrong CRC\n", f.name);
      return 1;
    }

  std::vector<double> ms[kCount];
  for (int r = 0; r < repetitions; r++)
    for (size_t k = 0; k < kCount; k++) {
      size_t i = (k + size_t(r)) % kCount;
      auto t0 = std::chrono::steady_clock::now();
      kForms[i].fn(p);
      auto t1 = std::chrono::steady_clock::now();
      ms[i].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }

  const double mib = double(kBuffer) / (1 << 20);
  printf("16 MiB in 64 KiB runs, median of %d rotated repetitions\n", repetitions);
  printf("%-24s %8s %8s\n", "form", "ms/MiB", "x crc16");
  for (size_t i = 0; i < kCount; i++) {
    std::vector<double> ratio;
    for (int r = 0; r < repetitions; r++) ratio.push_back(ms[i][size_t(r)] / ms[0][size_t(r)]);
    printf("%-24s %8.3f %7.2fx\n", kForms[i].name, median(ms[i]) / mib, median(ratio));
  }
  // Read the tags, so that no compiler may drop the MACs as unused.
  uint64_t fold = 0;
  for (uint64_t t : g_tags) fold ^= t;
  printf("(tags fold to %016llx)\n", (unsigned long long)fold);
  return 0;
}
