// SPDX-License-Identifier: Apache-2.0
// The plain byte-at-a-time CRC-16/MODBUS, built from the polynomial on its own:
// the oracle for the project's faster form.
#pragma once

#include <cstddef>
#include <cstdint>

inline uint16_t crc16_reference(const uint8_t *p, size_t n) {
  static uint16_t table[256];
  static bool ready = false;
  if (!ready) {
    for (unsigned i = 0; i < 256; i++) {
      uint16_t c = uint16_t(i);
      for (int k = 0; k < 8; k++) c = (c & 1) ? uint16_t((c >> 1) ^ 0xA001) : uint16_t(c >> 1);
      table[i] = c;
    }
    ready = true;
  }
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; i++) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}
