#pragma once
// SipHash over a byte string with a 128-bit key, in the round counts a caller
// names: the 1-3 form keys turns, the 2-4 form is the one published with
// reference vectors.

#include <cstdint>
#include <string_view>

namespace jiv::distress {

std::uint64_t sip_hash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

}  // namespace jiv::distress
