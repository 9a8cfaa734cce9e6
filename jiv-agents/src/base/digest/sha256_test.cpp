#include "base/digest/sha256.h"

#include <string>

#include <gtest/gtest.h>

namespace jiv::digest {
namespace {

// The standard's own examples, and a text fed in pieces across a block boundary.
TEST(Sha256, KnownDigests) {
  struct Case {
    std::string text;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(sha256(c.text)), c.hex) << c.text.size();
    Sha256 pieces;
    for (std::size_t i = 0; i < c.text.size(); i += 37) pieces.update(std::string_view(c.text).substr(i, 37));
    EXPECT_EQ(hex(pieces.finish()), c.hex) << c.text.size();
  }
}

// A copy taken part way goes on apart from the original: both end at the
// digest of their own whole text, and assigning a copy over a used (or
// moved-from) digest takes the copied state.
TEST(Sha256, ACopyGoesOnFromWhereItWasTaken) {
  const std::string head(100, 'h'), a = "abc", b(70, 'b');
  Sha256 original;
  original.update(head);
  Sha256 copy(original);
  original.update(a);
  copy.update(b);
  EXPECT_EQ(hex(original.finish()), hex(sha256(head + a)));
  EXPECT_EQ(hex(copy.finish()), hex(sha256(head + b)));

  Sha256 mid;
  mid.update(head);
  Sha256 used;
  used.update("something else");
  used = mid;
  Sha256 moved(std::move(mid));
  Sha256 refilled;
  refilled = std::move(used);
  used = moved;  // onto the moved-from object
  used.update(a);
  moved.update(b);
  refilled.update(a);
  EXPECT_EQ(hex(used.finish()), hex(sha256(head + a)));
  EXPECT_EQ(hex(moved.finish()), hex(sha256(head + b)));
  EXPECT_EQ(hex(refilled.finish()), hex(sha256(head + a)));
}

}  // namespace
}  // namespace jiv::digest

namespace jiv::digest {
namespace {

// The reference vectors of the BLAKE3 test suite: the empty input, and 1 byte (0x00).
TEST(Blake3, KnownDigests) {
  EXPECT_EQ(hex(blake3("")), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(hex(blake3(std::string(1, '\0'))), "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213");
}

}  // namespace
}  // namespace jiv::digest
