#pragma once
// MD5, for the content fingerprints other programs compute the same way (a
// session manifest's gate-state hash); never for anything that must resist a
// forger.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace jiv::digest {

using Md5Digest = std::array<std::uint8_t, 16>;

/// The 16-byte MD5 digest of `bytes`.
Md5Digest md5(std::string_view bytes);

/// The MD5 digest of `bytes` as 32 lowercase hexadecimal digits.
std::string md5_hex(std::string_view bytes);

}  // namespace jiv::digest
