/*
 * Runs a table of old and new row pairs through `carry_adopted_team` and compares the three role
 * fields afterwards.
 */
#include "registry/row/adopt_carry.h"

#include <gtest/gtest.h>

namespace jiv::adopt_carry {
namespace {

using state::RegistryEntry;

TEST(CarryAdoptedTeam, FillsOnlyWhatTheNewRowLacks) {
  struct Case {
    const char* what;
    RegistryEntry fresh;
    RegistryEntry old;
    std::optional<uint32_t> level;
    std::optional<std::string> scope;
    std::optional<std::string> grantor;
  };
  // Arguments go in the order level, scope, grantor, and `{}` stands for an absent field.
  auto row = [](std::optional<uint32_t> l, std::optional<std::string> s, std::optional<std::string> g) {
    RegistryEntry e;
    e.role_level = l;
    e.role_scope = std::move(s);
    e.role_grantor = std::move(g);
    return e;
  };
  // In the third case level 1 stays, the scope is absent on both sides and remains so, and "boss"
  // still comes over, so one kept field does not stop the others.
  Case cases[] = {
      {"all carried", row({}, {}, {}), row(2, "team-x", "boss"), 2, "team-x", "boss"},
      {"own scope kept", row({}, "team-y", {}), row(2, "team-x", {}), 2, "team-y", std::nullopt},
      {"own level kept, old has none", row(1, {}, {}), row({}, {}, "boss"), 1, std::nullopt, "boss"},
      {"nothing to carry", row({}, {}, {}), row({}, {}, {}), std::nullopt, std::nullopt, std::nullopt},
  };
  for (auto& c : cases) {
    carry_adopted_team(c.fresh, c.old);
    EXPECT_EQ(c.fresh.role_level, c.level) << c.what;
    EXPECT_EQ(c.fresh.role_scope, c.scope) << c.what;
    EXPECT_EQ(c.fresh.role_grantor, c.grantor) << c.what;
  }
}

}  // namespace
}  // namespace jiv::adopt_carry
