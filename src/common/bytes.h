// SPDX-License-Identifier: Apache-2.0
// Little-endian fields at any byte offset: every multi-byte field of the image,
// the layout table, the bundle and the size tag is stored this way.
#pragma once

#include <cstdint>

inline uint32_t get_le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint16_t get_le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

inline void put_le32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

inline void put_le16(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
