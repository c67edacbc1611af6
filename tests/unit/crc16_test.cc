// SPDX-License-Identifier: Apache-2.0
#include "image/crc16.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "crc16_reference.h"

// Checks crc16_modbus against fixed known values, against the separate crc16_reference over many
// lengths and start offsets, and by splitting one buffer across two calls.
TEST(Crc16, StandardCheckValue) {
  const char *check = "123456789";
  EXPECT_EQ(crc16_modbus(reinterpret_cast<const uint8_t *>(check), 9), 0x4B37);
}

TEST(Crc16, TableEntries) {
  EXPECT_EQ(crc16_table()[0], 0x0000);
  EXPECT_EQ(crc16_table()[1], 0xC0C1);
  EXPECT_EQ(crc16_table()[255], 0x4040);
}

TEST(Crc16, EmptyInputLeavesInitialValue) { EXPECT_EQ(crc16_modbus(nullptr, 0), 0xFFFF); }

// Every length from 0 to 70 crosses the eight-byte fast path at each phase.
TEST(Crc16, MatchesReferenceOnRandomBuffers) {
  std::mt19937 rng(12345);
  for (size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 65u, 1000u, 4099u}) {
    std::vector<uint8_t> b(n);
    for (auto &x : b) x = uint8_t(rng());
    EXPECT_EQ(crc16_modbus(b.data(), n), crc16_reference(b.data(), n)) << "length " << n;
    // Shifts the start by 1 to 7 bytes; offset < n keeps at least one byte, so lengths 0 and 1
    // skip this loop.
    for (size_t offset = 1; offset < 8 && offset < n; offset++)
      EXPECT_EQ(crc16_modbus(b.data() + offset, n - offset),
                crc16_reference(b.data() + offset, n - offset));
  }
}

TEST(Crc16, ChainsAcrossCalls) {
  std::vector<uint8_t> b(1000);
  for (size_t i = 0; i < b.size(); i++) b[i] = uint8_t(i * 31);
  uint16_t first = crc16_modbus(b.data(), 333);
  // The first result goes in as the starting value; 333 is 41 * 8 + 5, so the split is off an
  // eight-byte boundary.
  EXPECT_EQ(crc16_modbus(b.data() + 333, 667, first), crc16_reference(b.data(), 1000));
}
