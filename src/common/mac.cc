#include "common/mac.h"

#include <bit>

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

// Two rounds per message word (the "2" of 2-4).
inline void absorb(state &s, uint64_t m) {
  s.v3 ^= m;
  sip_round(s);
  sip_round(s);
  s.v0 ^= m;
}
}  // namespace

uint64_t mac64(const mac_key &key, const uint8_t *p, size_t n) {
  const uint64_t k0 = get_le64(key.bytes), k1 = get_le64(key.bytes + 8);
  // The initial constants spell "somepseudorandomlygeneratedbytes".
  state s{k0 ^ 0x736f6d6570736575, k1 ^ 0x646f72616e646f6d, k0 ^ 0x6c7967656e657261,
          k1 ^ 0x7465646279746573};
  // The last word: the 0 to 7 bytes left over, and the length mod 256 in its top byte.
  uint64_t last = uint64_t(n) << 56;
  for (; n >= 8; p += 8, n -= 8) absorb(s, get_le64(p));
  for (size_t i = 0; i < n; i++) last |= uint64_t(p[i]) << (8 * i);
  absorb(s, last);
  // Four finalisation rounds (the "4").
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; i++) sip_round(s);
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}
