/*
 * Checks sha1 against published digests, compared as lowercase hex so that a mismatch is readable.
 */
#include "base/digest/sha1.h"

#include <gtest/gtest.h>

#include "base/text/text.h"

namespace jiv::digest {
namespace {

TEST(Sha1, KnownDigests) {
  // The 56-byte text leaves no room for the length field, so its padding spills into a second
  // block.
  const std::pair<std::string_view, const char*> cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
  };
  for (const auto& [in, want] : cases) {
    auto d = sha1(in);
    EXPECT_EQ(text::hex_lower(d.data(), d.size()), want) << in;
  }
}

}  // namespace
}  // namespace jiv::digest
