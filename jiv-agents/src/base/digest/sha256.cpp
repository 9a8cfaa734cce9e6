// The low-level interface is marked deprecated in favour of the provider-based
// one, but it is the one that skips the provider set-up; it stays supported.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include "base/digest/sha256.h"

#include <blake3.h>
#include <openssl/sha.h>

#include "base/text/text.h"

namespace jiv::digest {

struct Sha256::State {
  SHA256_CTX ctx;
};

Sha256::Sha256() : s_(new State) { SHA256_Init(&s_->ctx); }
Sha256::~Sha256() = default;
Sha256::Sha256(const Sha256& other) : s_(new State(*other.s_)) {}
Sha256& Sha256::operator=(const Sha256& other) {
  if (this == &other) return *this;
  if (s_)
    *s_ = *other.s_;
  else
    s_.reset(new State(*other.s_));  // a moved-from digest takes a state again
  return *this;
}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) { SHA256_Update(&s_->ctx, bytes.data(), bytes.size()); }

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  SHA256_Final(out.data(), &s_->ctx);
  return out;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

Sha256Digest blake3(std::string_view bytes) {
  Sha256Digest out{};
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

std::string hex(const Sha256Digest& d) { return text::hex_lower(d.data(), d.size()); }

}  // namespace jiv::digest
