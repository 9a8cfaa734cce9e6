#include "backlog/supersession/supersession.h"

#include <gtest/gtest.h>

namespace jiv::backlog::supersession {
namespace {

TEST(NormalizeSurface, OneFormForOnePath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"src/a.rs", "src/a.rs"},   {" ./src/a.rs\t", "src/a.rs"}, {"src\\a.rs", "src/a.rs"},
      {".\\src\\a.rs", "src/a.rs"}, {"././a", "./a"},              {"./", ""},
      {"  ", ""},                 {"/abs/p", "/abs/p"},          {"../up", "../up"},
  };
  for (const auto& [given, normal] : cases) EXPECT_EQ(normalize_surface(given), normal) << given;
}

}  // namespace
}  // namespace jiv::backlog::supersession
