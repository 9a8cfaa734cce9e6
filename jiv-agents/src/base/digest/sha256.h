#pragma once
// SHA-256 and BLAKE3 digests (both 32 bytes). Short-lived programs hash a few small texts; the digest runs
// straight on the hash function, without the library's algorithm lookup, whose
// first use sets up the whole provider table (about a millisecond of start-up).

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace jiv::digest {

using Sha256Digest = std::array<std::uint8_t, 32>;

/// The digest of `bytes`.
Sha256Digest sha256(std::string_view bytes);

/// A digest fed in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  /// A copy goes on from the state fed so far, apart from the original: a
  /// digest over texts that share a beginning hashes that beginning once.
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  /// The digest of everything fed so far; the object is spent afterwards.
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

/// Lower-case hexadecimal of a digest.
std::string hex(const Sha256Digest& d);

/// The 32-byte BLAKE3 hash of `bytes`.
Sha256Digest blake3(std::string_view bytes);

}  // namespace jiv::digest
