// The digest units share one build unit; the low-level interface they use must
// be declared without its deprecation marks whichever unit comes first.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include "base/digest/md5.h"

#include <openssl/md5.h>

#include "base/text/text.h"

namespace jiv::digest {

Md5Digest md5(std::string_view bytes) {
  Md5Digest out{};
  MD5(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

std::string md5_hex(std::string_view bytes) {
  const Md5Digest d = md5(bytes);
  return text::hex_lower(d.data(), d.size());
}

}  // namespace jiv::digest
