// SPDX-License-Identifier: Apache-2.0
// CRC-16/MODBUS: reflected, polynomial 0xA001, initial value 0xFFFF, no final XOR.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint16_t kCrc16Init = 0xFFFF;

// Chains: pass the previous result as `crc` to continue over more bytes.
uint16_t crc16_modbus(const uint8_t *data, size_t length, uint16_t crc = kCrc16Init);

// The 256-entry byte table (entry 1 is 0xC0C1, entry 255 is 0x4040).
const uint16_t *crc16_table();
