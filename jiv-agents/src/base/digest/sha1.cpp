// The digest units share one build unit; the low-level SHA-256 interface they
// use must be declared without its deprecation marks whichever unit comes first.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include "base/digest/sha1.h"

#include <openssl/sha.h>

namespace jiv::digest {

Sha1Digest sha1(std::string_view bytes) {
  Sha1Digest out{};
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

}  // namespace jiv::digest
