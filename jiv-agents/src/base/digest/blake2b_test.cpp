#include "base/digest/blake2b.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace jiv::digest {
namespace {

// RFC 7693's worked example ("abc", 64 bytes) and the empty text, then the short
// 8-byte form over texts on both sides of one 128-byte block.
TEST(Blake2b, PublishedAndShortDigests) {
  EXPECT_EQ(blake2b_hex("abc", 64),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
  EXPECT_EQ(blake2b_hex("", 64),
            "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
            "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce");
  std::string ramp;
  for (int i = 0; i < 512; ++i) ramp.push_back(static_cast<char>(i & 0xFF));
  struct Case {
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"", "e4a6a0577479b2b4"},
      {"abc", "d8bb14d833d59559"},
      {"The quick brown fox jumps over the lazy dog", "4c4531b978d589f8"},
      {ramp, "e4ac345f5aeb2a0e"},
  };
  for (const auto& c : cases) EXPECT_EQ(blake2b_hex(c.text, 8), c.want) << c.text.size();
  EXPECT_EQ(blake2b(ramp, 64).size(), 64u);
}

// Either side of one and two 128-byte blocks: the final-block flag and the byte
// counter land on the right block.
TEST(Blake2b, BlockBoundaries) {
  const std::pair<std::size_t, const char*> cases[] = {
      {127, "03d6a9be11f3f18a"}, {128, "f06643fe9c7e18da"}, {129, "e462535bb0c5a299"}, {256, "78b03efd0a5ea28b"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(blake2b_hex(std::string(n, 'a'), 8), want) << n;
}

}  // namespace
}  // namespace jiv::digest
