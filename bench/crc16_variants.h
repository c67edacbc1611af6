// SPDX-License-Identifier: Apache-2.0
// Other forms of CRC-16/MODBUS, measured against the project's slicing-by-16
// in the same run so that a new compiler or target can overturn the choice.
// Each must agree with the reference; crc16_bench checks that before timing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace crc16_variants {

using table = std::array<uint16_t, 256>;

template <int N>
constexpr std::array<table, N> slices() {
  std::array<table, N> s{};
  for (unsigned i = 0; i < 256; i++) {
    uint16_t c = uint16_t(i);
    for (int k = 0; k < 8; k++) c = (c & 1) ? uint16_t((c >> 1) ^ 0xA001) : uint16_t(c >> 1);
    s[0][i] = c;
  }
  for (int k = 1; k < N; k++)
    for (unsigned i = 0; i < 256; i++)
      s[k][i] = uint16_t((s[k - 1][i] >> 8) ^ s[0][s[k - 1][i] & 0xFF]);
  return s;
}

inline constexpr auto kSlices8 = slices<8>();
inline constexpr auto kSlices16 = slices<16>();
inline constexpr auto kSlices32 = slices<32>();

inline uint16_t tail(const uint8_t *p, size_t n, uint16_t crc) {
  for (; n; p++, n--) crc = kSlices8[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return crc;
}

// The project's earlier form, kept to show what slicing by sixteen gained.
inline uint16_t slice8(const uint8_t *p, size_t n, uint16_t crc = 0xFFFF) {
  const auto &s = kSlices8;
  for (; n >= 8; p += 8, n -= 8) {
    crc = s[7][(crc ^ p[0]) & 0xFF] ^ s[6][((crc >> 8) ^ p[1]) & 0xFF] ^ s[5][p[2]] ^
          s[4][p[3]] ^ s[3][p[4]] ^ s[2][p[5]] ^ s[1][p[6]] ^ s[0][p[7]];
  }
  return tail(p, n, crc);
}

// One 32-bit load feeds four lookups, trading byte loads for shifts; the
// compiler merges the four byte reads into one load on a little-endian target.
// Forced inline: a 32-bit ARM build at -O2 otherwise calls a function per step.
[[gnu::always_inline]] inline uint32_t load_le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

[[gnu::always_inline]] inline uint16_t fold4(const table *s, uint32_t w) {
  return uint16_t(s[3][w & 0xFF] ^ s[2][(w >> 8) & 0xFF] ^ s[1][(w >> 16) & 0xFF] ^ s[0][w >> 24]);
}

[[gnu::always_inline]] inline uint16_t step16(uint16_t crc, const uint8_t *p) {
  const auto &s = kSlices16;
  uint32_t a = load_le32(p) ^ crc, b = load_le32(p + 4), c = load_le32(p + 8),
           d = load_le32(p + 12);
  return fold4(&s[12], a) ^ fold4(&s[8], b) ^ fold4(&s[4], c) ^ fold4(&s[0], d);
}

inline uint16_t slice16_load32(const uint8_t *p, size_t n, uint16_t crc = 0xFFFF) {
  for (; n >= 16; p += 16, n -= 16) crc = step16(crc, p);
  return tail(p, n, crc);
}

inline uint16_t slice32_load32(const uint8_t *p, size_t n, uint16_t crc = 0xFFFF) {
  const auto &s = kSlices32;
  for (; n >= 32; p += 32, n -= 32) {
    uint16_t x = fold4(&s[28], load_le32(p) ^ crc);
    for (int i = 1; i < 8; i++) x ^= fold4(&s[28 - 4 * i], load_le32(p + 4 * i));
    crc = x;
  }
  return tail(p, n, crc);
}

// Three streams over neighbouring blocks of L bytes run in one loop, so the
// register's serial dependence no longer bounds the speed. A block's register
// is carried past the next block by a linear map (two byte tables): all that
// joining two CRCs takes once the second one starts from zero.
struct shift_tables {
  table lo, hi;
};

template <size_t L>
constexpr shift_tables make_shift() {
  std::array<uint16_t, 16> basis{};
  for (int b = 0; b < 16; b++) {
    uint16_t crc = uint16_t(1u << b);
    for (size_t i = 0; i < L; i++) crc = kSlices8[0][crc & 0xFF] ^ (crc >> 8);
    basis[b] = crc;
  }
  shift_tables t{};
  for (unsigned v = 0; v < 256; v++)
    for (int b = 0; b < 8; b++)
      if (v >> b & 1) {
        t.lo[v] ^= basis[b];
        t.hi[v] ^= basis[b + 8];
      }
  return t;
}

template <size_t L>
inline constexpr shift_tables kShift = make_shift<L>();

template <size_t L>
inline uint16_t shift(uint16_t crc) {
  return kShift<L>.lo[crc & 0xFF] ^ kShift<L>.hi[crc >> 8];
}

template <size_t L>
inline uint16_t streams3(const uint8_t *p, size_t n, uint16_t crc = 0xFFFF) {
  for (; n >= 3 * L; p += 3 * L, n -= 3 * L) {
    uint16_t a = crc, b = 0, c = 0;
    for (size_t i = 0; i < L; i += 16) {
      a = step16(a, p + i);
      b = step16(b, p + L + i);
      c = step16(c, p + 2 * L + i);
    }
    crc = shift<L>(shift<L>(a) ^ b) ^ c;
  }
  return slice16_load32(p, n, crc);
}

}  // namespace crc16_variants
