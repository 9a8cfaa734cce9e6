/*
 * Pins the exact JSON that `receipt` and `history_entry` build from a hand-filled `PassResults`,
 * with no graph or service involved. Comparing dumped text checks key order and null forms along
 * with the values. One test takes a dry pass, where the history counts come from the candidate
 * lists; the other takes an apply pass in which nothing was written, so the same counts come out
 * as zero.
 */
#include "backlog/maintenance/receipt.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace jiv::backlog::maintenance {
namespace {

using json_text::Json;

// Gives the keys in the order the object iterates them. The expected lists are not alphabetical,
// so an object type that sorted its keys would fail here.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  return keys;
}

// One entry for most legs, while twins, shape fixes, overflow, validity and `applied` stay empty
// to show their empty forms. The truncated count is 2, so it can't be mistaken for the one kept
// entry beside it.
PassResults one_of_each() {
  PassResults r;
  r.rescope = {{"a", "alpha", "/w/alpha"}};
  r.temp_leaks = {"t"};
  r.pr_resolvable = {{"p", 4, "/r", "https://github.com/o/r/pull/4"}};
  r.pr_unresolvable = {{"q", 5, std::nullopt, std::nullopt}};
  r.dup_groups = {{"d1", "d2"}};
  r.shared_plan_costs = {{"docs/plan.md", {"c1", "c2"}}};
  r.rollups = {{"o", "e", 0.5}};
  r.stale_ideas = {{"i", 40}};
  r.stale_ready = {{"s", 30}};
  r.stale_ready_truncated = 2;
  r.failure_defers = {{"f", "boom", 3}};
  return r;
}

TEST(MaintainReceipt, DryPassKeysAndCandidateForms) {
  const PassResults r = one_of_each();
  const Json rec = receipt(r, false, 1.5);
  EXPECT_EQ(keys_of(rec), (std::vector<std::string>{"applied", "rescope", "prune", "pr_url_backfill", "dedup_groups",
                                                    "shared_plan_cost_violations", "rollup_candidates", "stale_ideas",
                                                    "now_overflow", "skipped_claimed", "auto_defer", "stale_ready",
                                                    "session_twins", "session_harness_fixes", "complete",
                                                    "duration_s"}));
  EXPECT_EQ(rec["rescope"].dump(), R"({"applied":[],"candidates":[{"node_id":"a","new_project":"alpha","new_cwd":"/w/alpha"}]})");
  // A missing cwd is written as null, while a resolvable candidate's own cwd, "/r" here, is left
  // out.
  EXPECT_EQ(rec["pr_url_backfill"].dump(),
            R"({"applied":[],"candidates":[{"node_id":"p","pr_number":4,"pr_url":"https://github.com/o/r/pull/4"}],)"
            R"("unresolvable":[{"node_id":"q","pr_number":5,"cwd":null}]})");
  EXPECT_EQ(rec["stale_ready"].dump(), R"({"applied":[],"candidates":[{"node_id":"s","age_days":30}],"truncated":2})");
  // Only the id and streak reach the JSON; "boom" does not.
  EXPECT_EQ(rec["auto_defer"]["candidates"].dump(), R"([{"node_id":"f","streak":3}])");
  EXPECT_TRUE(rec["now_overflow"].is_null());
  EXPECT_EQ(rec["session_twins"].dump(), R"({"applied":[],"candidates":[]})");

  const Json entry = history_entry(r, false, 1.5);
  // On a dry pass "rescoped" and its like count candidates, so they read 1 although "applied" is
  // false.
  EXPECT_EQ(entry.dump(),
            R"({"scope":"maintain","applied":false,"complete":true,"duration_s":1.5,"rescoped":1,"pruned":1,)"
            R"("pr_url_backfilled":1,"pr_url_unresolvable":1,"dedup_groups":1,"shared_plan_cost_violations":1,)"
            R"("rollup_candidates":1,"stale_ideas":1,"now_overflow":null,"skipped_claimed":0,"auto_deferred":1,)"
            R"("auto_deferred_nodes":[{"node_id":"f","streak":3}],"auto_defer_truncated":0,"stale_ready":1,)"
            R"("stale_ready_nodes":[{"node_id":"s","age_days":30}],"stale_ready_truncated":2,"incomplete_leg":null})");
}

TEST(MaintainReceipt, ApplyWithEverythingSkippedAndTheValidityObject) {
  PassResults r = one_of_each();
  r.now_overflow = std::make_pair(std::int64_t{21}, std::int64_t{20});
  r.applied.skipped_claimed = {"a", "p", "f"};
  validity::SweepResult sweep;
  sweep.notes = {"n"};
  r.validity = sweep;
  const Json entry = history_entry(r, true, 0.0);
  // The fixture still holds one re-scope candidate, but with apply set only `applied.rescoped`
  // counts, and it is empty.
  EXPECT_EQ(entry["rescoped"], 0);
  EXPECT_EQ(entry["auto_deferred"], 0);
  EXPECT_EQ(entry["auto_deferred_nodes"], Json::array());
  EXPECT_EQ(entry["skipped_claimed"], 3);
  EXPECT_EQ(entry["now_overflow"].dump(), "[21,20]");
  // The validity object belongs to the receipt alone, and its notes are not part of it.
  EXPECT_FALSE(entry.contains("validity"));

  const Json rec = receipt(r, true, 0.0);
  EXPECT_EQ(rec["skipped_claimed"], Json::parse(R"(["a","p","f"])"));
  EXPECT_EQ(rec["validity"].dump(),
            R"({"eligible":0,"counts":{},"deck":null,"degraded":false,"stale":0,"error":null})");
  EXPECT_EQ(keys_of(rec).back(), "validity");
}

}  // namespace
}  // namespace jiv::backlog::maintenance
