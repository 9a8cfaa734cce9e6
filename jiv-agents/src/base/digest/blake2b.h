#pragma once
// BLAKE2b, for the short content hashes other programs compute the same way (a
// review finding's hash); never for anything that must resist a forger at 8 bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::digest {

/// The unkeyed BLAKE2b digest of `bytes`, `out_len` bytes long (1 to 64).
std::vector<std::uint8_t> blake2b(std::string_view bytes, std::size_t out_len);

/// `blake2b` as lowercase hexadecimal, two digits a byte.
std::string blake2b_hex(std::string_view bytes, std::size_t out_len);

}  // namespace jiv::digest
