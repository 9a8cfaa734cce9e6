/*
 * Pins the CI log and link readers with literal text, so a change of pattern shows up as a changed
 * list or id. Pytest ids come back once each, while cargo names keep their repeats.
 */
#include "pr/heal_extract/heal_extract.h"

#include <gtest/gtest.h>

namespace jiv::heal::extract {
namespace {

using V = std::vector<std::string>;

TEST(HealExtract, PytestNodeIdsOnceWithoutTheCliPrefix) {
  // Both leading "cli/" go from the first id, which makes it equal to the second; the indented
  // line misses the line anchor and the last has no "::".
  EXPECT_EQ(pytest_nodeids("collected 3\n"
                           "FAILED cli/cli/tests/test_a.py::test_one - assert 1\n"
                           "FAILED tests/test_a.py::test_one\n"
                           "  FAILED tests/indented.py::t\n"
                           "FAILED tests/test_b.py::Cls::test_two[x]\n"
                           "FAILED no_colons_here\n"),
            (V{"tests/test_a.py::test_one", "tests/test_b.py::Cls::test_two[x]"}));
  EXPECT_EQ(pytest_nodeids("all passed\n"), V{});
}

TEST(HealExtract, CargoTestNamesInOrderWithRepeats) {
  EXPECT_EQ(cargo_test_names("test a::b ... ok\n"
                             "test a::c ... FAILED\n"
                             "test z ... FAILED\n"
                             "test a::c ... FAILED\n"
                             " test indented ... FAILED\n"),
            (V{"a::c", "z", "a::c"}));
  EXPECT_EQ(cargo_test_names(""), V{});
}

TEST(HealExtract, RunIdOfARunOrJobLink) {
  EXPECT_EQ(run_id("https://github.com/o/r/actions/runs/123/job/456"), "123");
  EXPECT_EQ(run_id("http://ghe.example/o/r/actions/runs/9"), "9");
  EXPECT_EQ(run_id("https://github.com/o/r/pull/4/checks"), std::nullopt);
  // The pattern wants host, owner and repository before "/actions"; this link has one segment too
  // few.
  EXPECT_EQ(run_id("https://github.com/o/actions/runs/9"), std::nullopt);
  EXPECT_EQ(run_id(""), std::nullopt);
}

}  // namespace
}  // namespace jiv::heal::extract
