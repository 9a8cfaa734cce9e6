#pragma once
// 64-bit non-cryptographic hashes for short keys: FNV-1a for ids that anyone can
// recompute from the text, and SipHash over a byte string with a 128-bit key in
// the round counts a caller names (the 1-3 form keys turns, the 2-4 form is the
// one published with reference vectors).

#include <cstdint>
#include <string_view>

namespace jiv::digest {

/// The 64-bit FNV-1a hash of `bytes`.
std::uint64_t fnv1a64(std::string_view bytes);

std::uint64_t sip_hash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

/// SipHash-1-3.
inline std::uint64_t sip_hash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  return sip_hash(1, 3, k0, k1, bytes);
}

}  // namespace jiv::digest
