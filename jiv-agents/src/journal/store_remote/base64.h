#pragma once
// Standard Base64 (RFC 4648 alphabet with "+" and "/") as the remote store writes
// blobs: encoded without "=" padding, decoded with or without it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::store_remote::base64 {

/// The bytes in standard Base64 without padding.
std::string encode(const std::vector<std::uint8_t>& bytes);

/// The bytes of standard Base64 text; trailing "=" are ignored. Fails with the
/// decoder's text on a byte outside the alphabet or a length no encoding has.
Result<std::vector<std::uint8_t>, std::string> decode(std::string_view text);

}  // namespace jiv::store_remote::base64
