// SPDX-License-Identifier: Apache-2.0
#include "common/mac.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/bytes.h"

namespace {
uint64_t get_le64(const uint8_t *p) {
  return uint64_t(get_le32(p)) | uint64_t(get_le32(p + 4)) << 32;
}

struct state {
  uint64_t v0, v1, v2, v3;
};

// One SipRound: the paper's add-rotate-xor network over four 64-bit words.
inline void sip_round(state &s) {
  s.v0 += s.v1;
  s.v1 = std::rotl(s.v1, 13) ^ s.v0;
  s.v0 = std::rotl(s.v0, 32);
  s.v2 += s.v3;
  s.v3 = std::rotl(s.v3, 16) ^ s.v2;
  s.v0 += s.v3;
  s.v3 = std::rotl(s.v3, 21) ^ s.v0;
  s.v2 += s.v1;
  s.v1 = std::rotl(s.v1, 17) ^ s.v2;
  s.v2 = std::rotl(s.v2, 32);
}

state sip_start(const sip_key &key) {
  const uint64_t k0 = get_le64(key.bytes), k1 = get_le64(key.bytes + 8);
  // The initial constants spell "somepseudorandomlygeneratedbytes".
  return {k0 ^ 0x736f6d6570736575, k1 ^ 0x646f72616e646f6d, k0 ^ 0x6c7967656e657261,
          k1 ^ 0x7465646279746573};
}

// Two rounds per message word (the "2" of 2-4).
inline void absorb(state &s, uint64_t m) {
  s.v3 ^= m;
  sip_round(s);
  sip_round(s);
  s.v0 ^= m;
}

// The last word holds the 0 to 7 bytes left over and the length mod 256 in
// its top byte; then four finalisation rounds (the "4").
uint64_t sip_finish(state &s, const uint8_t *tail, size_t tail_length, uint64_t length) {
  uint64_t last = length << 56;
  for (size_t i = 0; i < tail_length; i++) last |= uint64_t(tail[i]) << (8 * i);
  absorb(s, last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; i++) sip_round(s);
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// NH over whole eight-byte steps, twice: the second half uses the key two
// words on, so each step's second key pair is the next step's first and
// stays in registers.
void nh2(const uint32_t *k, const uint8_t *p, size_t steps, uint64_t *a, uint64_t *b) {
  uint64_t x = 0, y = 0;
  uint32_t k0 = k[0], k1 = k[1];
  for (size_t i = 0; i < steps; i++, p += 8) {
    uint32_t m0 = get_le32(p), m1 = get_le32(p + 4);
    uint32_t k2 = k[2 * i + 2], k3 = k[2 * i + 3];
    x += uint64_t(m0 + k0) * uint32_t(m1 + k1);
    y += uint64_t(m0 + k2) * uint32_t(m1 + k3);
    k0 = k2;
    k1 = k3;
  }
  *a = x;
  *b = y;
}

// A short last block is padded with zeros; the length, hashed last, tells it
// from a longer input.
void absorb_block(state &s, const mac_key &key, const uint8_t *p, size_t n) {
  uint8_t padded[kNhBlockBytes];
  if (n % 8) {
    memcpy(padded, p, n);
    memset(padded + n, 0, 8 - n % 8);
    p = padded;
  }
  uint64_t a, b;
  nh2(key.nh, p, (n + 7) / 8, &a, &b);
  absorb(s, a);
  absorb(s, b);
}
}  // namespace

uint64_t siphash24(const sip_key &key, const uint8_t *p, size_t n) {
  state s = sip_start(key);
  uint64_t length = n;
  for (; n >= 8; p += 8, n -= 8) absorb(s, get_le64(p));
  return sip_finish(s, p, n, length);
}

uint64_t mac64(const mac_key &key, const uint8_t *p, size_t n) {
  state s = sip_start(key.prf);
  uint64_t words = 0;
  for (size_t done = 0; done < n; done += kNhBlockBytes, words += 2)
    absorb_block(s, key, p + done, std::min(kNhBlockBytes, n - done));
  absorb(s, n);
  return sip_finish(s, nullptr, 0, (words + 1) * 8);
}
