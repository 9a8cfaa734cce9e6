#include "evidence/scrape/scrape.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace t = jiv::testing;

TEST(Scrape, ProgramsFromTheEnvironmentFirst) {
  {
    t::EnvScope e({{"JIV_BIN", "/opt/jiv"}, {"JIV_PY", "/opt/jiv-py"}});
    EXPECT_EQ(jiv::scrape::jiv_bin(), "/opt/jiv");
    EXPECT_EQ(jiv::org_board::budget::jiv_py_cmd(), std::vector<std::string>{"/opt/jiv-py"});
  }
  t::EnvScope e({{"JIV_BIN", std::nullopt}, {"JIV_PY", ""}});
  // The test binary's directory holds no jiv program, so the bare names are searched on PATH.
  EXPECT_EQ(jiv::scrape::jiv_bin(), "jiv");
  EXPECT_EQ(jiv::org_board::budget::jiv_py_cmd(), std::vector<std::string>{"jiv-py"});
}

TEST(BoardBudget, EachEndingOfTheChildHasItsText) {
  namespace budget = jiv::org_board::budget;
  using Strings = std::vector<std::string>;
  auto ok = budget::run_with_timeout_full({"sh", "-c", "echo out; echo err >&2"}, ".", 10);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->out, "out\n");
  EXPECT_EQ(ok->err, "err\n");
  const std::pair<Strings, std::string> failures[] = {
      {{"sh", "-c", "echo ' said ' ; exit 4"}, "exit 4: said"},
      {{"sh", "-c", "echo x; echo ' bad ' >&2; exit 1"}, "exit 1: bad"},
      {{"sh", "-c", "kill -TERM $$"}, "exit -1: "},
      {{"sh", "-c", "printf '%600s' | tr ' ' e >&2; exit 2"}, "exit 2: " + std::string(500, 'e')},
      // The budget cut the child short: that says nothing against what it reads.
      {{"sh", "-c", "exec sleep 30", "a", "b", "c", "d"},
       "sh -c exec sleep 30 a b c ...: killed at its 1.0s slice of the board budget; the source did not fail"},
  };
  for (const auto& [argv, want] : failures) {
    auto r = budget::run_with_timeout_full(argv, ".", 1);
    ASSERT_FALSE(r) << argv.back();
    EXPECT_EQ(r.error(), want);
  }
  auto missing = budget::run_with_timeout_full({(t::tree() / "no-such").string()}, ".", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind((t::tree() / "no-such").string() + ": ", 0), 0u) << missing.error();
}
