/*
 * Two small 64-bit hashes over bytes: FNV-1a, and keyed SipHash with the round counts chosen by
 * the caller. Both read bytes as unsigned and in a fixed order, so results do not depend on the
 * host.
 */
#include "base/digest/short_hash.h"

#include <bit>

namespace jiv::digest {

namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t m, int rounds) {
    v3 ^= m;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= m;
  }
};

std::uint64_t load_le(std::string_view b, std::size_t at, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t{static_cast<unsigned char>(b[at + i])} << (8 * i);
  return m;
}

}  // namespace

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    // The xor comes before the multiply; the other order is FNV-1 and gives different values.
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::uint64_t sip_hash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) s.compress(load_le(bytes, at, 8), c_rounds);
  // The top byte holds the length modulo 256 and the 0 to 7 leftover bytes sit below it: 11 bytes
  // give one whole word, then 11 above the last three.
  std::uint64_t last = (std::uint64_t{bytes.size()} & 0xff) << 56 | load_le(bytes, whole, bytes.size() - whole);
  s.compress(last, c_rounds);
  s.v2 ^= 0xff;
  for (int i = 0; i < d_rounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace jiv::digest
