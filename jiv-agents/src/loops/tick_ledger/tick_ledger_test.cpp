#include "loops/tick_ledger/tick_ledger.h"

#include <gtest/gtest.h>

#include "home/paths/paths.h"

namespace jiv::tick_ledger {
namespace {

using Paths = std::vector<std::filesystem::path>;

TEST(TickLedgerJournals, TheHomesJournalThenTheOneAboveIt) {
  EXPECT_EQ(journals(paths::AgentsHome::at("/a/b/agents")),
            (Paths{"/a/b/agents/events.jsonl", "/a/b/events.jsonl"}));
  EXPECT_EQ(journals(paths::AgentsHome::at("/")), (Paths{"/events.jsonl"}));
  EXPECT_EQ(journals(paths::AgentsHome::at("agents")), (Paths{"agents/events.jsonl"}));
}

}  // namespace
}  // namespace jiv::tick_ledger
