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
