#include "base/digest/short_hash.h"

#include <string>

#include <gtest/gtest.h>

namespace jiv::digest {
namespace {

// FNV-1a's published 64-bit examples, and the id text of an operator's lane line.
TEST(Fnv1a64, KnownHashes) {
  struct Case {
    std::string text;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"", 0xcbf29ce484222325ULL},
      {"a", 0xaf63dc4c8601ec8cULL},
      {"foobar", 0x85944171f73967e8ULL},
      {"call the bank", 0xee45610a73c3832cULL},
  };
  for (const auto& c : cases) EXPECT_EQ(fnv1a64(c.text), c.want) << c.text;
}

TEST(SipHash, PublishedVectorsAndTheZeroKeyedShortForm) {
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  std::string fifteen;
  for (char c = 0; c < 15; ++c) fifteen.push_back(c);
  EXPECT_EQ(sip_hash(2, 4, k0, k1, ""), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(sip_hash(2, 4, k0, k1, std::string(1, '\0')), 0x74f839c593dc67fdULL);
  EXPECT_EQ(sip_hash(2, 4, k0, k1, fifteen), 0xa129ca6149be45e5ULL);
  // The zero-keyed 1-3 form, as other tools compute it for the same bytes.
  std::string twenty;
  for (char c = 0; c < 20; ++c) twenty.push_back(c);
  EXPECT_EQ(sip_hash13(0, 0, "a"), 0x407448d2b89b1813ULL);
  EXPECT_EQ(sip_hash13(0, 0, "hello world, sip"), 0x7fc0b9d0d55312c4ULL);
  EXPECT_EQ(sip_hash13(0, 0, twenty), 0x639e355ae68c0100ULL);
  // The key of a stopping turn known only by its text: the text and one 0xFF byte.
  EXPECT_EQ(sip_hash13(0, 0, "RESULT: BLOCKED\nREASON: need creds\xff"), 0x6922ec84510f4285ULL);
}

}  // namespace
}  // namespace jiv::digest
