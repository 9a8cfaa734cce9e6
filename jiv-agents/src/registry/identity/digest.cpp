/*
 * Hashes a byte string with OpenSSL's one-shot SHA-256 and renders a chosen number of leading
 * digest bytes as hexadecimal text.
 */
#include "registry/identity/digest.h"

#include <openssl/sha.h>

namespace jiv::identity_digest {

std::array<uint8_t, 32> sha256(std::string_view bytes) {
  std::array<uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

std::string hex(const std::array<uint8_t, 32>& digest, size_t n) {
  static const char* const kDigits = "0123456789abcdef";
  std::string s;
  // Asking for more than 32 bytes yields 64 digits.
  for (size_t i = 0; i < n && i < digest.size(); ++i) {
    s += kDigits[digest[i] >> 4];
    s += kDigits[digest[i] & 0xf];
  }
  return s;
}

}  // namespace jiv::identity_digest
