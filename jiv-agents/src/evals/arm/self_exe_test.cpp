/*
 * Checks that self_exe yields an absolute path to a regular file named test_evals_arm, which the
 * fallback link would fail.
 */
#include "evals/arm/self_exe.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace jiv::evals_arm {
namespace {

TEST(SelfExe, NamesThisTestProgram) {
  const std::filesystem::path got = self_exe();
  EXPECT_TRUE(got.is_absolute()) << got;
  EXPECT_EQ(got.filename(), "test_evals_arm");
  EXPECT_TRUE(std::filesystem::is_regular_file(got));
}

}  // namespace
}  // namespace jiv::evals_arm
