/*
 * Hashes a text in 128-byte blocks: blake2b sets up eight state words, feeds each block to
 * compress with the running byte count, and reads the digest out of the state. The last block is
 * held back, since it alone is compressed with the final flag. All state is local to the call, so
 * calls do not affect one another.
 */
#include "base/digest/blake2b.h"

#include <array>
#include <cstring>

namespace jiv::digest {

namespace {

constexpr std::array<std::uint64_t, 8> kIv = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

// Each row gives the order in which one round takes the sixteen message words. There are twelve
// rounds but ten distinct orders, so the last two rows repeat the first two.
constexpr std::uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

// The count must lie between 1 and 63, as shifting a 64-bit value by 64 is undefined; mix uses 32,
// 24, 16 and 63.
inline std::uint64_t rotr(std::uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Building the word from the highest byte down gives the same value on hosts of either byte order.
inline std::uint64_t load_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline void mix(std::uint64_t* v, int a, int b, int c, int d, std::uint64_t x, std::uint64_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 32);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 24);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 63);
}

// The compression function F: `t` is the byte count so far (fits 64 bits here,
// the high counter word stays 0), `last` marks the final block.
void compress(std::array<std::uint64_t, 8>& h, const std::uint8_t* block, std::uint64_t t, bool last) {
  std::uint64_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load_le(block + 8 * i);
  std::uint64_t v[16];
  for (int i = 0; i < 8; ++i) {
    v[i] = h[i];
    v[i + 8] = kIv[i];
  }
  v[12] ^= t;
  if (last) v[14] = ~v[14];
  for (const auto& s : kSigma) {
    // The first four calls mix the columns of the 4 by 4 state and the next four its diagonals, so
    // a change in one column reaches the others.
    mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
}

}  // namespace

std::vector<std::uint8_t> blake2b(std::string_view bytes, std::size_t out_len) {
  // Lengths out of range are clamped without an error: 0 gives 1 byte and 100 gives 64.
  if (out_len < 1) out_len = 1;
  if (out_len > 64) out_len = 64;
  std::array<std::uint64_t, 8> h = kIv;
  // Parameter block word 0: digest length, key length 0, fanout 1, depth 1.
  h[0] ^= 0x01010000ULL ^ static_cast<std::uint64_t>(out_len);
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t left = bytes.size();
  std::uint64_t t = 0;
  // Strictly greater, so a full last block is left for the final call: 256 bytes make one pass
  // here and leave 128.
  while (left > 128) {
    t += 128;
    compress(h, p, t, false);
    p += 128;
    left -= 128;
  }
  std::uint8_t last[128] = {};
  if (left) std::memcpy(last, p, left);
  // Counts the real bytes only, not the zero padding; an empty text is one zero block with a count
  // of 0.
  t += left;
  compress(h, last, t, true);
  std::vector<std::uint8_t> out(out_len);
  // Takes each word lowest byte first: output byte 9 is h[1] shifted right by 8.
  for (std::size_t i = 0; i < out_len; ++i) out[i] = static_cast<std::uint8_t>(h[i / 8] >> (8 * (i % 8)));
  return out;
}

std::string blake2b_hex(std::string_view bytes, std::size_t out_len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : blake2b(bytes, out_len)) {
    s += kHex[b >> 4];
    s += kHex[b & 0xF];
  }
  return s;
}

}  // namespace jiv::digest
