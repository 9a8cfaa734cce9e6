#pragma once
// The wormhole's cryptography on libsodium: HKDF-SHA256, NaCl secretbox, and the
// symmetric SPAKE2 over the Ed25519 group that Magic Wormhole peers speak.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace jiv::wormhole::crypto {

/// SHA-256 of `data`, 32 raw bytes.
std::string sha256(std::string_view data);
/// HKDF-SHA256 with no salt (a hash length of zeros): `length` bytes of `info` keyed by `key`.
std::string hkdf(std::string_view key, std::string_view info, size_t length);
/// Random bytes from the system's generator.
std::string random_bytes(size_t n);
/// Lower-case hex of raw bytes, and back (none for text that is not even-length hex).
std::string to_hex(std::string_view raw);
std::optional<std::string> from_hex(std::string_view hex);

/// A secretbox under a 32-byte key with a random nonce: nonce, then MAC and ciphertext.
std::string seal(std::string_view key, std::string_view plain);
/// As `seal` with the caller's 24-byte nonce.
std::string seal_with(std::string_view key, std::string_view nonce, std::string_view plain);
/// Opens a box made by `seal`: none when it is short or does not authenticate.
std::optional<std::string> open(std::string_view key, std::string_view boxed);

/// SHA-256 over data given in pieces.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view data);
  /// The 32 raw bytes of the digest; call once.
  std::string digest();

 private:
  alignas(16) unsigned char state_[128];
};

/// One side of the symmetric SPAKE2 exchange. `start` gives the message to send
/// ("S" and a group element); `finish` takes the peer's and gives the 32-byte
/// shared key, or none for a message that is not a valid element of the group.
class Spake2 {
 public:
  Spake2(std::string_view password, std::string_view id);
  std::string start();
  std::optional<std::string> finish(std::string_view inbound);

 private:
  std::string password_;
  std::string id_;
  std::array<unsigned char, 32> pw_scalar_{};
  std::array<unsigned char, 32> xy_scalar_{};
  std::string outbound_;  // the element we sent, without the side byte
};

}  // namespace jiv::wormhole::crypto
