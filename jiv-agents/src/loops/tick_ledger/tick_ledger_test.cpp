#include "loops/tick_ledger/tick_ledger.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

TEST(TickLedgerData, KeysInOrderWithMissingReasonAndDetailAsNull) {
  EXPECT_EQ(tick_data("worker_wake", "daemon", 0, std::nullopt, std::nullopt, 60).dump(),
            R"({"arm":"worker_wake","scheduler":"daemon","acted":0,"interval_s":60,"skip_reason":null,"detail":null})");
  EXPECT_EQ(tick_data("slot_cutover", "daemon", 1, "cooldown", "a -> b", 120).dump(),
            R"({"arm":"slot_cutover","scheduler":"daemon","acted":1,"interval_s":120,"skip_reason":"cooldown","detail":"a -> b"})");
}

}  // namespace
}  // namespace jiv::tick_ledger
