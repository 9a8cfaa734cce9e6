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

const std::map<std::string, std::string> kProjects = {{"P1", "P1"}, {"p1", "P1"}, {"P2", "P2"}, {"P3", "P3"}};

TEST(TerritoryRelations, CanonicalMembers) {
  using Set = std::set<std::string>;
  const std::pair<const char*, Set> cases[] = {
      {"P1, ,E1,", {"P1", "E1"}},  // a blank piece between commas and a trailing comma name nothing
      {"p1,P1", {"P1"}},           // the short name and the name merge
      {"E2,E1,E2", {"E1", "E2"}},
      {" \t, ", {}},
      {"", {}},
  };
  for (const auto& [scope, want] : cases) EXPECT_EQ(canonical_members(scope, kProjects), want) << scope;
}

TEST(TerritoryRelations, EveryRelationIsFalseForAnEmptyOrBlankSide) {
  for (const char* empty : {"", " ", " , ,", "\t"})
    for (const char* other : {"P1", "E1", "P1,P2"}) {
      for (auto [a, b] : {std::pair{empty, other}, std::pair{other, empty}, std::pair{empty, empty}}) {
        EXPECT_FALSE(scopes_overlap(a, b, kProjects)) << a << " / " << b;
        EXPECT_FALSE(same_territory(a, b, kProjects)) << a << " / " << b;
        EXPECT_FALSE(team_rivals(a, 1, b, 1, kProjects)) << a << " / " << b;
        EXPECT_FALSE(team_answers_to(a, b, kProjects)) << a << " / " << b;
      }
      EXPECT_EQ(derived_scope_level(empty, kProjects), std::nullopt) << empty;
    }
}

TEST(TerritoryRelations, DerivedLevel) {
  const std::map<std::string, std::string> none;
  EXPECT_EQ(derived_scope_level("P1", kProjects), 1u);
  EXPECT_EQ(derived_scope_level("P1,P1", kProjects), 0u);  // pieces counted before duplicates merge
  EXPECT_EQ(derived_scope_level("P1,p1", kProjects), 0u);
  EXPECT_EQ(derived_scope_level("E1,E2", kProjects), 2u);
  EXPECT_EQ(derived_scope_level("P1,E1", kProjects), std::nullopt);
  EXPECT_EQ(derived_scope_level(" , ", kProjects), std::nullopt);
  for (const char* s : {"P1", "P1,P2", "E1,P1", "p1"}) EXPECT_EQ(derived_scope_level(s, none), 2u) << s;
}

TEST(TerritoryRelations, Table) {
  struct Case {
    const char *a, *b;
    std::optional<uint32_t> la, lb;
    bool overlap, same, rivals;
  };
  const Case cases[] = {
      {"P1,P2", "P1", {}, {}, true, false, false},        // levels 0 and 1 differ: rivals only over equal sets
      {"P1,P2", "P1,P2,P3", {}, {}, true, false, true},   // both level 0
      {"p1", "P1", {}, {}, true, true, true},             // the short name stands for the project
      {"P1,,E1,", "E1 , P1", 1, 2, true, true, true},     // no derived level, different declared: equal sets
      {"P1,E1", "E1,P2", 1, 2, true, false, false},       // no derived level, different declared levels
      {"P1,E1", "E1,P2", 2, 2, true, false, true},
      {"P1,E1", "E1,P2", {}, 2, true, false, true},
      {"P1,P2", "P1,E1", 1, 2, true, false, true},  // one derived level: a shared member is enough
      {"P1,E1", "P1,P2", 2, 1, true, false, true},
      {"P1,P2", "P1,E1", 1, 1, true, false, true},
      {"E1,E2", "E2", {}, {}, true, false, true},   // both derive 2
      {"E1", "E2", {}, {}, false, false, false},
      {"", "P1", {}, {}, false, false, false},
      {"P1", " ", {}, {}, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scopes_overlap(c.a, c.b, kProjects), c.overlap) << c.a << " / " << c.b;
    EXPECT_EQ(same_territory(c.a, c.b, kProjects), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(team_rivals(c.a, c.la, c.b, c.lb, kProjects), c.rivals) << c.a << " / " << c.b;
  }
}

TEST(TerritoryRelations, TeamAnswersTo) {
  struct Case {
    const char *team, *scope;
    bool want;
  } cases[] = {
      {"E1,E2", "E2", true},  // an epic team holds the narrower scope
      {"E2", "E1,E2", false},
      {"E1,E2", "E2,E1", true},
      {"P1,P2", "P1", false},  // project teams answer only for their own territory
      {"p1", "P1", true},
      {"E1,E2", " , ", false},
      {"", "E1", false},
      {"E1,P1", "E1", false},  // no derived level
  };
  for (const auto& c : cases) EXPECT_EQ(team_answers_to(c.team, c.scope, kProjects), c.want) << c.team << " / " << c.scope;
}

}  // namespace
}  // namespace jiv::loop_lead
