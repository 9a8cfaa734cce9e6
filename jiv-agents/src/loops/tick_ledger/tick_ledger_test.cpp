/*
 * Checks the journal paths, the tick data layout, the stamp reader and the folding of heal rows.
 * The JSON cases compare whole dumped strings, so key order counts as much as the values. Nothing
 * here touches the file system: paths are compared as values and rows are parsed from literals.
 */
#include "loops/tick_ledger/tick_ledger.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "home/paths/paths.h"

namespace jiv::tick_ledger {
namespace {

using Paths = std::vector<std::filesystem::path>;

TEST(TickLedgerJournals, TheHomesJournalThenTheOneAboveIt) {
  // The three homes cover a parent that differs, a root that is its own parent, and a relative
  // name with no parent. The last two must give a single path, since a repeated journal would be
  // listed twice.
  EXPECT_EQ(journals(paths::AgentsHome::at("/a/b/agents")),
            (Paths{"/a/b/agents/events.jsonl", "/a/b/events.jsonl"}));
  EXPECT_EQ(journals(paths::AgentsHome::at("/")), (Paths{"/events.jsonl"}));
  EXPECT_EQ(journals(paths::AgentsHome::at("agents")), (Paths{"agents/events.jsonl"}));
}

TEST(TickLedgerData, KeysInOrderWithMissingReasonAndDetailAsNull) {
  // Both optional keys must be present as null and not left out, so that each row has the same six
  // keys.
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
  // The reader goes by position and checks little. Day 31 of February 2024 runs on two days past
  // the 29th, to 1709164800 + 2 * 86400 = 1709337600, which is 2 March. Hours, minutes and seconds
  // have no upper check either, and a time before 1970 becomes 0. Month and day outside 1-12 and
  // 1-31 are refused, as are wrong separators before the time.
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

TEST(TickLedgerData, AHealPassTickIsFoldedAsTheHealArmsRow) {
  using OJson = nlohmann::ordered_json;
  // Each case is a row as text and the exact dump expected, with the name printed on failure. The
  // replaced-keys case shows `detail` and `arm` staying at the front, while `acted` and
  // `scheduler`, which were absent, are appended. Its original bad counters stay in the data; only
  // the detail text reads them as 0.
  struct Case {
    const char* name;
    const char* row;
    const char* out;
  } cases[] = {
      {"nothing acted",
       R"({"ts":"2025-01-01T00:00:00Z","type":"pr_heal_tick","data":{"rebased":0,"reran":0,"escalated":0,"seen":4,"still_red":1,"interval_s":600}})",
       R"({"type":"control_plane_tick","ts":"2025-01-01T00:00:00Z","data":{"rebased":0,"reran":0,"escalated":0,"seen":4,"still_red":1,"interval_s":600,"arm":"heal","acted":0,"scheduler":"launchd:local.jiv.pr-watcher","detail":"seen=4 rebased=0 reran=0 escalated=0 still_red=1"}})"},
      {"a rerun acted",
       R"({"ts":"t","data":{"rebased":0,"reran":2,"escalated":0,"seen":4,"still_red":1}})",
       R"({"type":"control_plane_tick","ts":"t","data":{"rebased":0,"reran":2,"escalated":0,"seen":4,"still_red":1,"arm":"heal","acted":1,"scheduler":"launchd:local.jiv.pr-watcher","detail":"seen=4 rebased=0 reran=2 escalated=0 still_red=1"}})"},
      {"keys already present are replaced in place; bad counters are 0",
       R"({"ts":"t","data":{"detail":"x","arm":"old","rebased":-3,"reran":2.5,"escalated":"1","skip_reason":"in_flight"}})",
       R"({"type":"control_plane_tick","ts":"t","data":{"detail":"seen=0 rebased=0 reran=0 escalated=0 still_red=0","arm":"heal","rebased":-3,"reran":2.5,"escalated":"1","skip_reason":"in_flight","acted":0,"scheduler":"launchd:local.jiv.pr-watcher"}})"},
      {"no data", R"({"ts":"t","type":"pr_heal_tick"})", R"({"type":"control_plane_tick","ts":"t","data":null})"},
      {"data not an object, no ts", R"({"data":[1]})", R"({"type":"control_plane_tick","ts":null,"data":[1]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(heal_tick_as_arm_row(OJson::parse(c.row)).dump(), c.out) << c.name;
}

}  // namespace
}  // namespace jiv::tick_ledger
