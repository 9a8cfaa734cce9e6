// What changed since the previous beat: the compared keys an older row lacks,
// the derived line in each of its forms, the line the lead's own words may
// replace, and the previous row found among the journals.
#include "checkin/beat/change.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::lead_checkin {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// A document with every compared key at 1, with `extra` members over it.
Json counters(const char* extra = "{}") {
  // Equal counters on both sides mean no movement, so a test states just the members it cares
  // about: `{"open_prs":9}` gives 9 there and 1 for the other ten keys.
  Json doc = Json::object();
  for (auto key : kDiffKeys) doc[std::string(key)] = 1;
  const Json over = Json::parse(extra);
  // Assignment replaces a compared key and adds any other, which is how attention members such as
  // `posture_drifted` get into the document.
  for (auto it = over.begin(); it != over.end(); ++it) doc[it.key()] = *it;
  return doc;
}

// Pins the difference between a null member and an absent one, and the order in which missing keys
// are listed.
TEST(CheckinChange, MissingDiffKeys) {
  Json all_but_held = counters();
  all_but_held.erase("held_open");
  // Every key is present with a null value, so nothing may be reported missing.
  Json nulls = Json::object();
  for (auto key : kDiffKeys) nulls[std::string(key)] = nullptr;
  const struct {
    const char* name;
    Json previous;
    std::string missing;
  } cases[] = {
      {"every key held", counters(), ""},
      {"null counts as held", nulls, ""},
      {"one key lacking", all_but_held, "held_open"},
      {"not an object lacks all", Json::array(),
       "open_prs,free_claim_no_driver,blocked,escalations_open,escalations_overdue,owned_active,live_workers,"
       "undelivered,held_open,blueprint_running,blueprint_ceiling"},
      {"an empty object, in key order", Json::object(),
       "open_prs,free_claim_no_driver,blocked,escalations_open,escalations_overdue,owned_active,live_workers,"
       "undelivered,held_open,blueprint_running,blueprint_ceiling"},
  };
  for (const auto& c : cases) {
    // The keys are joined with commas into one string, so a wrong order fails just as a wrong set
    // does.
    std::string got;
    for (auto key : missing_diff_keys(c.previous)) got += (got.empty() ? "" : ",") + std::string(key);
    EXPECT_EQ(got, c.missing) << c.name;
  }
}

// The table walks the ranking in `derive_change`: several cases satisfy two or more findings at
// once, and the expected line shows which one is printed.
TEST(CheckinChange, DerivedLine) {
  // Against the current document this row has both a move (open_prs 9 to 1) and a missing key. The
  // case also sets a drifted posture, so the expected line proves that neither the move nor the
  // attention item gets through.
  Json no_held = counters(R"({"open_prs":9})");
  no_held.erase("held_open");
  const struct {
    const char* name;
    std::optional<Json> previous;
    Json data;
    const char* note;
    const char* line;
  } cases[] = {
      {"first beat", std::nullopt, counters(R"({"readers_failed":[]})"), "", "first canonical beat for this scope"},
      {"nothing moved", counters(), counters(), "", "no change"},
      {"the note wins over attention", counters(), counters(R"({"posture_drifted":true})"), "journal locked",
       "previous beat unreadable: journal locked"},
      {"an older row lacking a key: no moves, no attention", no_held, counters(R"({"posture_drifted":true})"), "",
       "unmeasured: previous row lacks held_open"},
      {"one counter moved", counters(R"({"open_prs":3})"), counters(R"({"open_prs":4})"), "", "moved: open_prs 3 -> 4"},
      {"texts keep their quotes, and 1 is not 1.0", counters(R"({"blocked":"a","held_open":1})"),
       counters(R"({"blocked":"b","held_open":1.0})"), "", R"(moved: blocked "a" -> "b", held_open 1 -> 1.0)"},
      {"objects compare regardless of member order", counters(R"({"undelivered":{"a":1,"b":[2]}})"),
       counters(R"({"undelivered":{"b":[2],"a":1}})"), "", "no change"},
      {"a key missing from the current document moves nothing", counters(R"({"open_prs":3})"),
       [] {
         // The previous document still has open_prs at 3, so the key is missing on the current
         // side alone; that is skipped and not reported as unmeasured.
         Json d = counters();
         d.erase("open_prs");
         return d;
       }(),
       "", "no change"},
      {"failed readers without movement", counters(), counters(R"({"readers_failed":["board",3,"org"]})"), "",
       "no numeric movement; readings failed: board, org"},
      {"moves outrank failed readers", counters(R"({"owned_active":0})"), counters(R"({"readers_failed":["board"]})"),
       "", "moved: owned_active 0 -> 1"},
      {"attention items in their order, then moves", counters(R"({"live_workers":0})"),
       counters(R"({"control_plane_attention":["cp",1],"peer_blocked_rows":[{"line":"peer"},{"line":2}],)"
                R"("prompt_parked_rows":[{"line":"parked"}],"self_hold":{"delivery_policy":"bus-only"},)"
                R"("skill_drift_stale":["a",1,"b"],"refusal_rate_rising":true,"harness":"codex",)"
                R"("wake_over":true,"wake_ratio":4,"idle_subagents":2,"posture_drifted":true})"),
       "",
       "attention: cp; peer; parked; DND on; skill text stale since compaction: a, b; refusal rate rising two "
       "consecutive beats: handoff point (codex); wake ratio 4.0 to 1 over 3 to 1; 2 finished subagents held "
       "unstopped; lead posture drifted from its teamed sandbox; moved: live_workers 0 -> 1"},
      {"a conversation hold, an unknown harness, no wake ratio", std::nullopt,
       counters(R"({"self_hold":{"conversation":true,"clock_live":true},"refusal_rate_rising":true,)"
                R"("harness":null,"wake_over":true,"wake_ratio":null})"),
       "",
       "attention: mail held while the user talks to you (machine-armed; lifts about 2 min after your answer); "
       "refusal rate rising two consecutive beats: handoff point (unknown); wake ratio n/a (no typed turns) over 3 "
       "to 1"},
      {"values are tested by JSON type", std::nullopt,
       counters(R"({"posture_drifted":"true","wake_over":1,"refusal_rate_rising":"true","idle_subagents":2.0,)"
                R"("self_hold":{"clock_live":"true"},"skill_drift_stale":[1]})"),
       "", "first canonical beat for this scope"},
      {"no idle subagents, a clock-live hold", std::nullopt,
       counters(R"({"idle_subagents":0,"self_hold":{"clock_live":true}})"), "", "attention: DND on"},
  };
  // An absent previous document is passed as a null pointer, which skips the missing-key check and
  // leads to the first-beat text when nothing else applies.
  for (const auto& c : cases)
    EXPECT_EQ(derive_change(c.previous ? &*c.previous : nullptr, c.data, c.note), c.line) << c.name;
}

// The derived text is a fixed word here, so the cases test the choice between the two lines and
// not how the derived one is made.
TEST(CheckinChange, ChosenLine) {
  const struct {
    const char* name;
    std::optional<std::string> change;
    bool drifted;
    const char* chosen;
  } cases[] = {
      {"no text: the derived line", std::nullopt, false, "derived"},
      {"the lead's own words, trimmed", "  shipped x \n", false, "shipped x"},
      {"blank counts as absent", "   ", false, "derived"},
      {"no change stands while the posture holds", "no change", false, "no change"},
      {"no change cannot hide a drifted posture", " no change ", true, "derived"},
      {"other words win even when drifted", "rolled back", true, "rolled back"},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh document, because the call writes "diff" and "change" into it.
    Json data = Json::object();
    data["scope"] = "a";
    data["posture_drifted"] = c.drifted;
    EXPECT_EQ(finish_change("derived", c.change, data), c.chosen) << c.name;
    // Comparing the whole dump checks that the new members follow the existing ones and that
    // nothing else was added. "diff" is expected to be the derived word in every case, also where
    // the lead's own text was chosen.
    EXPECT_EQ(json_text::compact_dumps(data), std::string(R"({"scope":"a","posture_drifted":)") +
                                                   (c.drifted ? "true" : "false") + R"(,"diff":"derived","change":")" +
                                                   c.chosen + "\"}")
        << c.name;
  }
}

// Makes one journal line ending in a newline, so calls can be chained into a file. An empty
// `holder` leaves `holder_session` out altogether.
std::string beat(const std::string& ts, const std::string& source, const std::string& holder = "") {
  // Position 18 of the timestamp is the last digit of the seconds, so `2026-01-01T10:00:03Z` gives
  // open_prs 3. This marks each row with its own number and relies on timestamps of this exact
  // layout.
  return R"({"ts":")" + ts + R"(","v":1,"type":"lead_checkin","source":")" + source +
         R"(","data":{"scope":"a","change":"c","open_prs":)" + ts.substr(18, 1) +
         (holder.empty() ? "" : R"(,"holder_session":")" + holder + "\"") + "}}\n";
}

// Covers the three results of the lookup in turn: a row found, no row for the scope, and a journal
// that fails.
TEST(CheckinChange, PreviousRowIsTheNewestLoopBeat) {
  const fs::path journal = t::tree() / "prev" / "events.jsonl";
  // The rows run from oldest to newest: a loop beat, a hook beat, then a loop beat held by h1.
  // Both lookups below are expected to land on the third.
  t::write_file(journal, beat("2026-01-01T10:00:01Z", "loop") + beat("2026-01-01T10:00:02Z", "hook") +
                             beat("2026-01-01T10:00:03Z", "loop", "h1"));
  // Setting the scope and the journal paths is enough, as these are the two context members
  // `previous_row` passes on.
  Ctx ctx;
  ctx.scope = "a";
  ctx.events_paths = {journal};
  const struct {
    const char* name;
    std::optional<std::string> holder;
    const char* ts;
  } cases[] = {
      {"the holder's own loop beat", "h1", "2026-01-01T10:00:03Z"},
      {"no holder: the scope's newest loop beat, never the hook's", std::nullopt, "2026-01-01T10:00:03Z"},
  };
  for (const auto& c : cases) {
    auto found = previous_row(ctx, c.holder);
    EXPECT_EQ(found.note, "") << c.name;
    // Asserted and not merely expected, because the lines after it dereference the row.
    ASSERT_TRUE(found.row) << c.name;
    EXPECT_EQ((*found.row)["ts"], c.ts) << c.name;
    ASSERT_NE(previous_data(found.row), nullptr);
    // The value 3 comes from the seconds of the third row, so it ties the returned document to the
    // same row as the timestamp.
    EXPECT_EQ((*previous_data(found.row))["open_prs"], 3) << c.name;
  }
  // No row in the journal has scope b. An empty note with an empty row means there is no earlier
  // beat, which `derive_change` treats as a first beat and not as an error.
  ctx.scope = "b";
  auto none = previous_row(ctx, std::nullopt);
  EXPECT_FALSE(none.row);
  EXPECT_EQ(none.note, "");
  EXPECT_EQ(previous_data(none.row), nullptr);
  // A journal that cannot be scanned is the note, and no row.
  const fs::path not_a_journal = t::tree() / "prev" / "dir";
  // A directory takes the journal's place, so the path exists but cannot be read as a file.
  fs::create_directories(not_a_journal);
  ctx.events_paths = {not_a_journal};
  auto failed = previous_row(ctx, std::nullopt);
  EXPECT_FALSE(failed.row);
  // The wording of the failure is left open; what matters is that the note is not empty, since an
  // empty one would read as a first beat.
  EXPECT_NE(failed.note, "");
}

}  // namespace
}  // namespace jiv::lead_checkin
