// SPDX-License-Identifier: Apache-2.0
// Keyed checksums of runs of image bytes, under a key drawn afresh in each
// process that never leaves it.
//
// mac64 is the UMAC-style composition of a fast universal hash and a PRF:
// each 4 KiB block of the input goes through NH twice (32-bit words, two
// key offsets, Toeplitz style; Black, Halevi, Krawczyk, Krovetz, Rogaway,
// "UMAC: fast and secure message authentication", 1999), and the 128-bit
// block results with the input length go through SipHash-2-4 (Aumasson and
// Bernstein, "SipHash: a fast short-input PRF", 2012).
//
// Why this one: SipHash-2-4 alone over every byte costs 2.6 times the CRC-16
// of the same bytes on the 32-bit ARM target, HalfSipHash 2.1 times; NH
// takes two multiply-accumulates per eight bytes (bench/mac_bench.cc).
//
// What it guarantees: while the key is secret and no tag is ever shown, two
// different inputs of up to 4 GiB collide in both NH halves of a block with
// probability at most 2^-64, and SipHash tags of different block results
// collide with probability about 2^-64: a forger who never sees an output
// succeeds with probability about 2^-63 per guess, whatever data it chooses.
// The tag covers the bytes and their length only; which run of which section
// they are is the caller's to bind, by keeping each run's tag in its place.
#pragma once

#include <cstddef>
#include <cstdint>

struct sip_key {
  uint8_t bytes[16];
};

// SipHash-2-4 of `length` bytes (any alignment; `data` may be null when
// `length` is 0). Its little-endian bytes are the published output bytes.
uint64_t siphash24(const sip_key &key, const uint8_t *data, size_t length);

constexpr size_t kNhBlockBytes = 4096;  // bytes hashed under one stretch of key
constexpr size_t kNhKeyWords = kNhBlockBytes / 4 + 2;

struct mac_key {
  sip_key prf;
  uint32_t nh[kNhKeyWords];
};

uint64_t mac64(const mac_key &key, const uint8_t *data, size_t length);
