// The members a role scope covers.
#include <gtest/gtest.h>

#include "loops/lead/territory.h"

namespace jiv::loop_lead {
namespace {

using Strings = std::vector<std::string>;

TEST(TerritoryMembers, Table) {
  const std::map<std::string, std::string> projects = {{"alpha", "/src/alpha"}, {"al", "/src/alpha"}};
  const std::pair<const char*, Strings> cases[] = {
      {"", {}},
      {" , ,", {}},
      {"ep-2, ep-1 ,ep-2", {"ep-1", "ep-2"}},
      {"al,alpha,ep-1", {"/src/alpha", "ep-1"}},
      {"Alpha", {"Alpha"}},
  };
  for (const auto& [scope, want] : cases) EXPECT_EQ(territory_members(scope, projects), want) << scope;
}

}  // namespace
}  // namespace jiv::loop_lead
