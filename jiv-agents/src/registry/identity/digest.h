#pragma once
// SHA-256 for the identity records that name themselves by a digest.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace jiv::identity_digest {

/// The SHA-256 digest of `bytes`.
std::array<uint8_t, 32> sha256(std::string_view bytes);

/// The first `n` bytes of `digest` as lower-case hexadecimal, two digits per byte.
std::string hex(const std::array<uint8_t, 32>& digest, size_t n = 32);

}  // namespace jiv::identity_digest
