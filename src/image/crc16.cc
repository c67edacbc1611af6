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

// Slicing by eight: slice k advances a byte through k further zero bytes, so
// eight bytes fold into the register with eight independent lookups.
constexpr std::array<table, 8> sliced_tables() {
  std::array<table, 8> s{};
  s[0] = byte_table();
  for (int k = 1; k < 8; k++)
    for (unsigned i = 0; i < 256; i++)
      s[k][i] = uint16_t((s[k - 1][i] >> 8) ^ s[0][s[k - 1][i] & 0xFF]);
  return s;
}

constexpr auto kSlices = sliced_tables();
}  // namespace

const uint16_t *crc16_table() { return kSlices[0].data(); }

uint16_t crc16_modbus(const uint8_t *p, size_t n, uint16_t crc) {
  const auto &s = kSlices;
  for (; n >= 8; p += 8, n -= 8) {
    crc = s[7][(crc ^ p[0]) & 0xFF] ^ s[6][((crc >> 8) ^ p[1]) & 0xFF] ^ s[5][p[2]] ^
          s[4][p[3]] ^ s[3][p[4]] ^ s[2][p[5]] ^ s[1][p[6]] ^ s[0][p[7]];
  }
  for (; n; p++, n--) crc = s[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return crc;
}
