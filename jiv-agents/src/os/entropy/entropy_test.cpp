#include "os/entropy/entropy.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

namespace {

TEST(Entropy, FillsEveryByteAndDrawsDiffer) {
  // A large request crosses the kernel's single-call limit for the urandom pool
  // on some kernels, so the loop that resumes short reads is exercised too.
  std::string big(1 << 20, '\0');
  ASSERT_EQ(jiv::entropy::fill(big.data(), big.size()), 0);
  std::array<size_t, 256> seen{};
  for (unsigned char c : big) ++seen[c];
  for (size_t count : seen) EXPECT_GT(count, 0u);

  std::set<std::string> draws;
  for (int i = 0; i < 16; ++i) {
    std::string d(16, '\0');
    ASSERT_EQ(jiv::entropy::fill(d.data(), d.size()), 0);
    draws.insert(d);
  }
  EXPECT_EQ(draws.size(), 16u);
  EXPECT_EQ(jiv::entropy::fill(nullptr, 0), 0);
}

}  // namespace
