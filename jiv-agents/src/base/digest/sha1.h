#pragma once
// SHA-1, for names that other programs derive the same way (lock file names);
// never for anything that must resist a forger.

#include <array>
#include <cstdint>
#include <string_view>

namespace jiv::digest {

using Sha1Digest = std::array<std::uint8_t, 20>;

/// The 20-byte SHA-1 digest of `bytes`.
Sha1Digest sha1(std::string_view bytes);

}  // namespace jiv::digest
