// SPDX-License-Identifier: Apache-2.0
// The keyed MAC measured beside the one the burner uses (mac64, SipHash-2-4 in
// src/common/mac.cc), so that a new compiler or target can reopen the choice.
// mac_bench checks it against published test vectors before timing it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "common/bytes.h"

namespace mac_variants {

// HalfSipHash-2-4 with a 64-bit tag: 32-bit words, and a 64-bit key (only
// key[0..7] is read).
struct half_state {
  uint32_t v0, v1, v2, v3;
};

inline void half_round(half_state &s) {
  s.v0 += s.v1;
  s.v1 = std::rotl(s.v1, 5) ^ s.v0;
  s.v0 = std::rotl(s.v0, 16);
  s.v2 += s.v3;
  s.v3 = std::rotl(s.v3, 8) ^ s.v2;
  s.v0 += s.v3;
  s.v3 = std::rotl(s.v3, 7) ^ s.v0;
  s.v2 += s.v1;
  s.v1 = std::rotl(s.v1, 13) ^ s.v2;
  s.v2 = std::rotl(s.v2, 16);
}

inline uint64_t halfsiphash24_64(const uint8_t key[8], const uint8_t *p, size_t n) {
  const uint32_t k0 = get_le32(key), k1 = get_le32(key + 4);
  half_state s{k0, k1 ^ 0xee, k0 ^ 0x6c796765, k1 ^ 0x74656462};
  uint32_t last = uint32_t(n) << 24;
  for (; n >= 4; p += 4, n -= 4) {
    uint32_t m = get_le32(p);
    s.v3 ^= m;
    half_round(s);
    half_round(s);
    s.v0 ^= m;
  }
  for (size_t i = 0; i < n; i++) last |= uint32_t(p[i]) << (8 * i);
  s.v3 ^= last;
  half_round(s);
  half_round(s);
  s.v0 ^= last;
  s.v2 ^= 0xee;
  for (int i = 0; i < 4; i++) half_round(s);
  const uint32_t low = s.v1 ^ s.v3;
  s.v1 ^= 0xdd;
  for (int i = 0; i < 4; i++) half_round(s);
  return uint64_t(s.v1 ^ s.v3) << 32 | low;
}

}  // namespace mac_variants
