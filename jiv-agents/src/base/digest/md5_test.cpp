#include "base/digest/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace jiv::digest {
namespace {

// The test suite's vectors: empty, short, the full alphabet and one longer than
// a block, so padding across a block boundary is covered.
TEST(Md5, KnownDigests) {
  const std::pair<std::string_view, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(md5_hex(in), want) << in;
}

TEST(Md5, DigestsEveryByteIncludingNul) {
  const std::string with_nul("a\0b", 3);
  EXPECT_EQ(md5_hex(with_nul), "70350f6027bce3713f6b76473084309b");
}

}  // namespace
}  // namespace jiv::digest
