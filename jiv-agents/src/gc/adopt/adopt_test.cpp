#include "gc/adopt/adopt.h"

#include <gtest/gtest.h>

#include "drivers/claude/agents_listing.h"
#include "registry/row/registry_entry.h"

namespace jiv::gc_adopt::adopt_tests {
namespace {

// Until the adopted-row tests are built, a row the fleet did not spawn is never
// a candidate, and asking costs no roster read.
TEST(Adopt, NoRowIsFinishedOrACorpseAndTheRosterIsNotRead) {
  int reads = 0;
  claude_roster::ClaudeAgentsSnapshot snap;
  snap.rows.push_back(claude_roster::ClaudeAgentRow::make("abc12345", "done"));
  RosterCell cell = [&]() -> const claude_roster::ClaudeAgentsSnapshot& {
    ++reads;
    return snap;
  };
  state::RegistryEntry row;
  row.name = "adopted-1";
  row.short_id = "abc12345";
  row.origin = "adopted";
  row.status = state::AgentStatus::Exited;
  EXPECT_FALSE(adopted_row_is_finished(row, cell));
  EXPECT_FALSE(origin_corpse(row, true, cell));
  EXPECT_FALSE(origin_corpse(row, false, cell));
  EXPECT_EQ(reads, 0);
}

}  // namespace
}  // namespace jiv::gc_adopt::adopt_tests
