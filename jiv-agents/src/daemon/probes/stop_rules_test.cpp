/*
 * Runs the removal rule over a table of harness, legacy provider, substrate and mux values,
 * building one fresh row for each case.
 */
#include "daemon/probes/stop_rules.h"

#include <gtest/gtest.h>

namespace jiv::gc_native {
namespace {

TEST(StopRules, OnlyBackgroundClaudeSessionsAreStoppedBeforeRemoval) {
  struct Case {
    std::optional<std::string> harness;
    std::string legacy;
    std::optional<std::string> substrate;
    bool mux;
    bool want;
  } cases[] = {
      {"claude", "", std::nullopt, false, true},  {"claude", "", "thread", false, true},
      {"claude", "", "headless", false, false},   {"claude", "", "pane", false, false},
      {"claude", "", std::nullopt, true, false},  {"", "claude", std::nullopt, false, true},
      {"Claude", "", std::nullopt, false, false}, {"codex", "claude", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    state::RegistryEntry row;
    row.harness = c.harness;
    // The legacy provider counts only when the harness is empty: "" with "claude" is stopped
    // first, while "codex" with "claude" is not.
    row.legacy_provider = c.legacy;
    row.substrate = c.substrate;
    // The pane's contents do not matter, only that a mux reference is present.
    if (c.mux) row.mux = state::MuxRef{"s", 1};
    EXPECT_EQ(stop_precedes_removal(row), c.want)
        << c.harness.value_or("-") << "/" << c.legacy << "/" << c.substrate.value_or("-") << "/" << c.mux;
  }
}

}  // namespace
}  // namespace jiv::gc_native
