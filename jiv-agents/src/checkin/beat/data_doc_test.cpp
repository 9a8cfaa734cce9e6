// The check-in data document: every key in its table's order from the reading
// that backs it, the defaults of members a value lacks, and the groups a
// missing, failed or unreadable reading leaves out.
#include "checkin/beat/data_doc.h"

#include <gtest/gtest.h>

namespace jiv::lead_checkin {
namespace {

// A malformed literal makes the parse throw, so a typing slip in a case fails the test instead of
// passing as a failed reading.
Reading ok(std::string_view name, const char* value) { return Reading::of_value(name, Json::parse(value)); }
// The message can be the same for all cases, because the document names a failed reading and
// leaves its error text out.
Reading bad(std::string_view name) { return Reading::failed(name, "it broke"); }

// One reading per group with every member the document reads set to a value of
// its own, in collection order, plus one reading the document never reads.
std::vector<Reading> full_beat() {
  // The order here differs from the order of the keys on purpose of the check: telemetry comes
  // after capacity, yet its key must come second in the document. A builder that followed the list
  // would fail. The "extra" member of board must not turn up as a key, and user_notes shows up in
  // the coverage of 24 and nowhere else.
  return {
      ok("user_notes", R"({"notes":["n"]})"),
      ok("board", R"({"open_prs":3,"free_claim_no_driver":1,"blocked":["n1"],"extra":0})"),
      ok("blueprint",
         R"({"running":2,"ceiling":4,"plans_ready":1,"slots":[1],"starts":0,"target_ready":true,"skips":["s"]})"),
      ok("escalations", R"({"open":5,"overdue":1})"),
      ok("blocked_child", R"([{"node":"c1"}])"),
      ok("org", R"({"owned_active":7})"),
      ok("capacity", R"({"footprint":"pass","gate":"accepted","gate_axis":"cpu","gate_cpu":0.5,"disagree":false,)"
                     R"("unparsed_lines":0,"lanes":["claude 1/4 ok"]})"),
      ok("telemetry", R"({"spans":1})"),
      ok("workers", R"({"live_workers":2,"oldest_worker_seen":"30s w1","live_subagents":0})"),
      ok("watch_expiry", R"({"rows":[{"session":"s9"}]})"),
      ok("refusal_rate", R"({"rate":0.25,"load_discounted":true})"),
      ok("pushback", R"({"asks":1,"routes":2,"answered_self":3,"escalated":4,"overturned":5,"score":0.5})"),
      ok("subagents", R"({"held_idle":2,"held":[{"id":"t1"},{"name":"x"},{"id":7}]})"),
      ok("wake_meter", R"({"machine":4,"user":1,"ratio":4.0,"over":true,"tokens_since":10,"tokens_session":20})"),
      ok("correction_meter", R"({"self_caught_window":1,"operator_caught_window":2,"correction_windows":[3]})"),
      ok("drain", R"({"undelivered":2})"),
      ok("held", R"({"open":3,"rows":[]})"),
      ok("skill_drift", R"({"stale":[{"name":"lead"},{"name":3},{"other":1}]})"),
      ok("main_ci", R"({"stale":[]})"),
      ok("control_plane", R"({"attention":["breaker open"]})"),
      ok("self_hold", R"({"conversation":false})"),
      ok("peer_blocked", R"([{"line":"p"}])"),
      ok("prompt_parked", R"({"rows":[{"holder":"w1"}]})"),
      ok("posture", R"({"drifted":true,"observed":"workspace-write"})"),
  };
}

// Compares each key by position and each value by its compact text. The text keeps 4.0 apart from
// 4 and covers nested arrays and objects without a separate check for each shape.
TEST(CheckinDataDocument, KeysFollowTheirTableInOrder) {
  // key, and the value the full beat gives it (JSON text).
  const std::pair<const char*, const char*> table[] = {
      {"scope", R"("a,b")"},
      {"telemetry", R"({"spans":1})"},
      {"open_prs", "3"},
      {"free_claim_no_driver", "1"},
      {"blocked", R"(["n1"])"},
      {"blueprint_running", "2"},
      {"blueprint_ceiling", "4"},
      {"blueprint_plans_ready", "1"},
      {"blueprint_slots", "[1]"},
      {"blueprint_starts", "0"},
      {"blueprint_target_ready", "true"},
      {"blueprint_skips", R"(["s"])"},
      {"escalations_open", "5"},
      {"escalations_overdue", "1"},
      {"blocked_children", R"([{"node":"c1"}])"},
      {"owned_active", "7"},
      {"live_workers", "2"},
      {"oldest_worker_seen", R"("30s w1")"},
      {"live_subagents", "0"},
      {"capacity_footprint", R"("pass")"},
      {"capacity_gate", R"("accepted")"},
      {"capacity_gate_axis", R"("cpu")"},
      {"capacity_gate_cpu", "0.5"},
      {"capacity_disagree", "false"},
      {"unparsed_lines", "0"},
      {"capacity_lanes", R"(["claude 1/4 ok"])"},
      {"refusal_rate", "0.25"},
      {"load_discounted", "true"},
      {"pushback_asks", "1"},
      {"pushback_routes", "2"},
      {"pushback_answered_self", "3"},
      {"pushback_escalated", "4"},
      {"pushback_overturned", "5"},
      {"pushback_score", "0.5"},
      {"idle_subagents", "2"},
      {"idle_subagent_ids", R"(["t1",7])"},
      {"wake_machine", "4"},
      {"wake_user", "1"},
      {"wake_ratio", "4.0"},
      {"wake_over", "true"},
      {"subagent_tokens_since", "10"},
      {"subagent_tokens_session", "20"},
      {"self_caught_window", "1"},
      {"operator_caught_window", "2"},
      {"correction_windows", "[3]"},
      {"undelivered", R"({"undelivered":2})"},
      {"held_open", "3"},
      {"overdue_watches", R"([{"session":"s9"}])"},
      {"main_ci", R"({"stale":[]})"},
      {"control_plane_attention", R"(["breaker open"])"},
      {"peer_blocked_rows", R"([{"line":"p"}])"},
      {"prompt_parked", R"({"rows":[{"holder":"w1"}]})"},
      {"prompt_parked_rows", R"([{"holder":"w1"}])"},
      {"self_hold", R"({"conversation":false})"},
      {"posture_drifted", "true"},
      {"posture_observed", R"("workspace-write")"},
      {"skill_drift_stale", R"(["lead"])"},
      {"coverage", "24"},
      {"readers_failed", "[]"},
  };
  // A written number, so that deleting a row here along with its key in the builder still fails.
  // Adding a key to the document means adding its row and raising this count.
  ASSERT_EQ(std::size(table), 59u);
  // The scope holds a comma to show that it is stored as one text and not split into a list.
  const Json doc = build_data(full_beat(), "a,b");
  // Has to stop the test on a mismatch: the loop below indexes the table with the document's own
  // position, and a surplus key would read past the table's end.
  ASSERT_EQ(doc.size(), std::size(table)) << doc.dump();
  std::size_t i = 0;
  // Iteration follows the stored order of the keys, which is what lets i pair each entry with its
  // row.
  for (auto it = doc.begin(); it != doc.end(); ++it, ++i) {
    // These checks do not stop the loop, so two swapped keys are both reported with their
    // positions.
    EXPECT_EQ(it.key(), table[i].first) << "key " << i;
    EXPECT_EQ(json_text::compact_dumps(*it, false), table[i].second) << it.key();
  }
  // 5 and 5.0 would print alike elsewhere; here the float stays a float.
  EXPECT_TRUE(doc["wake_ratio"].is_number_float());
  // The text "24" reads the same for a signed and an unsigned number, so the type needs its own
  // check. It follows from the std::uint64_t counter in build_data.
  EXPECT_TRUE(doc["coverage"].is_number_unsigned());
}

// Each case compares the complete document as one string, so a key that should be absent, a
// default of the wrong kind and a wrong order all fail the same way. Two cases with repeated names
// differ: a failed board followed by an ok one gives no board keys, while a failed watch_expiry
// followed by an ok one still gives overdue_watches [1], because that projection looks for the
// first ok reading.
TEST(CheckinDataDocument, DefaultsAndLeftOutGroups) {
  const struct {
    // Printed with a failing comparison, to tell which row of the table broke.
    const char* name;
    // Given in the order the builder searches them, which matters where a name occurs more than
    // once. Three board readings that fail, succeed and fail give coverage 1 and "board" twice in
    // readers_failed.
    std::vector<Reading> readings;
    // The expected compact text, with keys in document order. Even with no readings it holds
    // scope, coverage 0 and an empty readers_failed.
    const char* doc;
  } cases[] = {
      {"no readings", {}, R"({"scope":"a","coverage":0,"readers_failed":[]})"},
      {"an unreadable escalations value leaves both keys out, even with open",
       {ok("escalations", R"({"unreadable":"x","open":2})")},
       R"({"scope":"a","coverage":1,"readers_failed":[]})"},
      {"an empty posture value",
       {ok("posture", "{}")},
       R"({"scope":"a","posture_drifted":false,"posture_observed":null,"coverage":1,"readers_failed":[]})"},
      {"a refusal rate without load_discounted",
       {ok("refusal_rate", R"({"rate":0.2})")},
       R"({"scope":"a","refusal_rate":0.2,"load_discounted":false,"coverage":1,"readers_failed":[]})"},
      {"held ids: a text, one without id, a number",
       {ok("subagents", R"({"held":[{"id":"t"},{"name":"n"},{"id":7}]})")},
       R"({"scope":"a","idle_subagents":null,"idle_subagent_ids":["t",7],"coverage":1,"readers_failed":[]})"},
      {"held that is not an array",
       {ok("subagents", R"({"held_idle":0,"held":{"id":1}})")},
       R"({"scope":"a","idle_subagents":0,"idle_subagent_ids":[],"coverage":1,"readers_failed":[]})"},
      {"stale skills without a text name leave the key out",
       {ok("skill_drift", R"({"stale":[{"name":1},{}]})")},
       R"({"scope":"a","coverage":1,"readers_failed":[]})"},
      {"capacity with lanes only",
       {ok("capacity", R"({"lanes":[]})")},
       R"({"scope":"a","capacity_footprint":null,"capacity_gate":null,"capacity_gate_axis":null,)"
       R"("capacity_gate_cpu":null,"capacity_disagree":null,"unparsed_lines":null,"capacity_lanes":[],)"
       R"("coverage":1,"readers_failed":[]})"},
      {"the first board reading decides, and each failure is named",
       {bad("board"), ok("board", R"({"open_prs":1})"), bad("board")},
       R"({"scope":"a","coverage":1,"readers_failed":["board","board"]})"},
      {"a failed telemetry reading: open_prs comes next",
       {bad("telemetry"), ok("board", "{}")},
       R"({"scope":"a","open_prs":null,"free_claim_no_driver":null,"blocked":null,"coverage":1,)"
       R"("readers_failed":["telemetry"]})"},
      {"a value that is no object takes every default",
       {ok("watch_expiry", "[1]"), ok("control_plane", R"("x")"), ok("prompt_parked", "[]")},
       R"({"scope":"a","overdue_watches":[],"control_plane_attention":[],"prompt_parked":[],)"
       R"("prompt_parked_rows":[],"coverage":3,"readers_failed":[]})"},
      {"overdue watches come from the first ok expiry reading",
       {bad("watch_expiry"), ok("watch_expiry", R"({"rows":[1]})")},
       R"({"scope":"a","overdue_watches":[1],"coverage":1,"readers_failed":["watch_expiry"]})"},
      {"a failed correction meter adds none of its keys",
       {bad("correction_meter"), ok("correction_meter", R"({"self_caught_window":1})")},
       R"({"scope":"a","coverage":1,"readers_failed":["correction_meter"]})"},
      {"members of any type are copied unchanged",
       {ok("held", R"({"open":"three"})"), ok("org", R"({"owned_active":[1,{"x":null}]})")},
       R"({"scope":"a","owned_active":[1,{"x":null}],"held_open":"three","coverage":2,"readers_failed":[]})"},
  };
  // The scope is "a" throughout, so each expected text starts with it. A failing case does not
  // keep the later ones from running.
  for (const auto& c : cases)
    EXPECT_EQ(json_text::compact_dumps(build_data(c.readings, "a"), false), c.doc) << c.name;
}

}  // namespace
}  // namespace jiv::lead_checkin
