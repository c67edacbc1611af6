// SPDX-License-Identifier: Apache-2.0
#include "image/crc16.h"

#include <array>

namespace {
using table = std::array<uint16_t, 256>;

constexpr table byte_table() {
  table t{};
  for (unsigned i = 0; i < 256; i++) {
    uint16_t c = uint16_t(i);
    for (int k = 0; k < 8; k++) c = (c & 1) ? uint16_t((c >> 1) ^ 0xA001) : uint16_t(c >> 1);
    t[i] = c;
  }
  return t;
}

// Slicing by sixteen: slice k advances a byte through k further zero bytes, so
// sixteen bytes fold into the register with sixteen lookups of which only two
// wait for the register. Sixteen rather than eight halves the loop-carried
// steps per byte; wider slices, 32-bit loads and interleaved streams were no
// faster on image-sized buffers (bench/README.md), and the 8 KiB of tables
// still fit a small L1 data cache.
constexpr std::array<table, 16> sliced_tables() {
  std::array<table, 16> s{};
  s[0] = byte_table();
  for (int k = 1; k < 16; k++)
    for (unsigned i = 0; i < 256; i++)
      s[k][i] = uint16_t((s[k - 1][i] >> 8) ^ s[0][s[k - 1][i] & 0xFF]);
  return s;
}

constexpr auto kSlices = sliced_tables();
}  // namespace

const uint16_t *crc16_table() { return kSlices[0].data(); }

uint16_t crc16_modbus(const uint8_t *p, size_t n, uint16_t crc) {
  const auto &s = kSlices;
  for (; n >= 16; p += 16, n -= 16) {
    crc = s[15][(crc ^ p[0]) & 0xFF] ^ s[14][((crc >> 8) ^ p[1]) & 0xFF] ^ s[13][p[2]] ^
          s[12][p[3]] ^ s[11][p[4]] ^ s[10][p[5]] ^ s[9][p[6]] ^ s[8][p[7]] ^ s[7][p[8]] ^
          s[6][p[9]] ^ s[5][p[10]] ^ s[4][p[11]] ^ s[3][p[12]] ^ s[2][p[13]] ^ s[1][p[14]] ^
          s[0][p[15]];
  }
  for (; n; p++, n--) crc = s[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return crc;
}
