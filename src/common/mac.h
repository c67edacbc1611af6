// A keyed MAC of a run of bytes: SipHash-2-4 (Aumasson & Bernstein, "SipHash:
// a fast short-input PRF", 2012), a pseudorandom function of a 128-bit key to
// a 64-bit tag, the key read as two little-endian 64-bit words.
//
// Why this one: neither it nor HalfSipHash-2-4-64 keeps CRC + MAC within 1.25x
// of CRC alone on ARM under qemu (2.63x and 2.09x, bench/mac_bench.cc), and of
// the two only SipHash has a 128-bit key (HalfSipHash's is 64 bits).
//
// What it guarantees: while the key is secret (the caller draws it afresh from
// getrandom in each process, and it never leaves the process) and no tag is
// ever shown, a forger who never sees an output succeeds with probability about
// 2^-64 per guess, whatever data it chooses. The tag covers the bytes and their length only; which
// run of which section they are is the caller's to bind, by keeping each run's tag in its place. It
// is not a checksum: under a known key anyone can forge one.
#pragma once

#include <cstddef>
#include <cstdint>

struct mac_key {
  uint8_t bytes[16];
};

// The tag of `length` bytes at `data` (any alignment; `data` may be null when
// `length` is 0). Its little-endian bytes are SipHash-2-4's output bytes.
uint64_t mac64(const mac_key &key, const uint8_t *data, size_t length);
