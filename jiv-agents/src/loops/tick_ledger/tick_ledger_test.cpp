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

TEST(TickLedgerStamps, Rfc3339TextsReadAsWholeUtcSeconds) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> secs;
  };
  for (const auto& c : std::vector<Case>{
           {"2024-02-29T12:34:56Z", 1709210096},
           {"2024-02-29T12:34:56.999+05:00", 1709210096},  // fraction and zone ignored
           {"1970-01-01T00:00:00Z", 0},
           {"1969-12-31T23:59:59Z", 0},
           {"2024-02-31T00:00:00Z", 1709337600},  // the day is not checked against the month
           {"2024-01-01T99x99x99Z", 1704067200 + 99 * 3600 + 99 * 60 + 99},
           {"2024-13-01T00:00:00Z", std::nullopt},
           {"2024-00-01T00:00:00Z", std::nullopt},
           {"2024-01-32T00:00:00Z", std::nullopt},
           {"2024-01-01T00:00:00", std::nullopt},  // 19 characters
           {"2024/01/01T00:00:00Z", std::nullopt},
           {"2024-01-01 00:00:00Z", std::nullopt},
           {"2024-01-0aT00:00:00Z", std::nullopt},
       }) {
    EXPECT_EQ(parse_rfc3339_unix(c.text), c.secs) << c.text;
  }
}

}  // namespace
}  // namespace jiv::tick_ledger
