#include "backlog/decisions/decisions_cli.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace jiv::backlog::decisions_cli {
namespace {

graph_store::Rows entries() {
  return {Json{{"id", "ab-1234abcd"}, {"title", "one"}}, Json{{"id", "ab-00ff00ff"}, {"slug", "two-slug"}}};
}

TEST(DecisionsCli, SubjectsResolveAsGivenThenInLowerCase) {
  struct Case {
    const char* subject;
    std::optional<std::string> node;
  };
  for (const Case& c : std::vector<Case>{{"ab-1234abcd", "ab-1234abcd"},
                                         {"AB-1234ABCD", "ab-1234abcd"},
                                         {"1234abcd", "ab-1234abcd"},
                                         {"ab-99999999", std::nullopt},
                                         {"", std::nullopt}})
    EXPECT_EQ(resolved_twice(entries(), c.subject), c.node) << c.subject;
}

TEST(DecisionsCli, ExpiryReferenceOfACoordinationRuling) {
  const Json own = {{"kind", "custom"}};
  struct Case {
    Json object;
    std::optional<Json> want;
  };
  const std::vector<Case> cases = {
      {{{"subject", "ab-1234abcd"}, {"expiry_ref", own}}, own},
      {{{"subject", "AB-1234ABCD"}, {"expiry_ref", nullptr}}, Json{{"kind", "node"}, {"node_id", "ab-1234abcd"}}},
      {{{"subject", "https://github.com/Acme/Widgets/pull/42"}, {"expiry_ref", "not an object"}},
       Json{{"kind", "pr"}, {"repository", "acme/widgets"}, {"number", 42}}},
      {{{"subject", "http://www.github.com/o/r/pull/7/files?x=1"}},
       Json{{"kind", "pr"}, {"repository", "o/r"}, {"number", 7}}},
      {{{"subject", "https://gitlab.com/o/r/pull/7"}}, std::nullopt},
      {{{"subject", "https://github.com/o/r/issues/7"}}, std::nullopt},
      {{{"subject", "https://github.com/o/r/pull/x"}}, std::nullopt},
      {{{"subject", "policy: naming"}}, std::nullopt},
      {{{"subject", 12}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = derive_coord_expiry_ref(c.object, entries());
    EXPECT_EQ(got, c.want) << c.object.dump();
  }
}

}  // namespace
}  // namespace jiv::backlog::decisions_cli
