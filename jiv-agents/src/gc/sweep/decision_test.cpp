/*
 * Pins the outcome and the rule order of gc_decide, and the conditions behind
 * GcRow::session_released. Both tests start from base(), a row that retires as it stands, and
 * apply small edits to it, so a changed result can be traced to the fields the edit touched. The
 * decision is compared as printed text, which checks the reason and its details together.
 */
#include "gc/sweep/decision.h"

#include <gtest/gtest.h>

#include <functional>

namespace jiv::gc::decision_tests {
namespace {

using Kind = graph_store::WorkState::Kind;

// Working is the kind for which session_released looks at the status word, so the status given
// here can decide the outcome. The default node id is the one the expected texts name.
graph_store::WorkState open_node(std::string status, std::string node = "ab-1111") {
  graph_store::WorkState w;
  w.kind = Kind::Working;
  w.node_id = std::move(node);
  w.status = std::move(status);
  return w;
}

// AllDone sends gc_decide to grace_gate right after the origin and verdict checks, so the
// planning, pull request and open-work rules are not reached until an edit replaces the work.
graph_store::WorkState done_nodes() {
  graph_store::WorkState w;
  w.kind = Kind::AllDone;
  w.done_ids = {"ab-1111"};
  return w;
}

// A spawn row on a done node, quiet well past the grace: it retires.
GcRow base() {
  GcRow r;
  r.origin = "spawn";
  r.work = done_nodes();
  // 5000 lies past both the 900 s grace and the 1200 s planning window but below the 86,400 s
  // limit for open work. Swapping in an open node therefore gives OpenWorkStale, while a done node
  // retires.
  r.quiet_age_s = 5000;
  r.open_work_retire_s = 86'400;
  return r;
}

// Turns both outcomes into one string, so a table row can expect either a retirement or a keep
// with its field values.
std::string shown(const std::optional<KeepReason>& k) { return k ? diagnostic(*k) : "retire"; }

// Several cases set fields for more than one rule to fix which wins. The operator case is also
// teamed and has death evidence, yet must report Operator; the adopted case with a claim also
// carries a verdict keep, yet must report LiveClaim.
TEST(GcDecide, EachRuleInItsOrder) {
  using Edit = std::function<void(GcRow&)>;
  struct Case {
    const char* name;
    // Changes a fresh base row in place. The unrouted cases assign an empty WorkState, and they
    // reach NoProvenance because its default kind is Unknown.
    Edit edit;
    // Stays at 900 throughout the table, which is what separates the two windows: an age of 1000
    // is past this grace but inside the planning window, so Active there proves that the 1200 s
    // window was used.
    std::uint64_t grace;
    // The diagnostic text of the expected keep, or "retire" when the decision returns none.
    const char* want;
  };
  // Limits are tested from both sides: 900 is active and 901 retires at the gate, 1201 retires a
  // finished planning row, and 86,400 against 86,401 splits stale open work from retired. In the
  // case of a pull request held by a peer, pr_held_by_peer merely skips the OpenPr rule; the
  // retirement comes from superseded, without which an age of 5000 would end as OpenWorkStale.
  const Case cases[] = {
      {"quiet past the grace on done work retires", [](GcRow&) {}, 900, "retire"},
      {"operator before teamed, dead and idle", [](GcRow& r) { r.origin = "operator"; r.teamed = true; r.death_evidence = true; }, 900, "Operator"},
      {"teamed before the origin", [](GcRow& r) { r.teamed = true; r.origin = "adopted"; }, 900, "Teamed"},
      {"no origin without proof", [](GcRow& r) { r.origin.reset(); }, 900, "NotSpawn { origin: \"\" }"},
      {"no origin proven dead goes on", [](GcRow& r) { r.origin.reset(); r.corpse = true; }, 900, "retire"},
      {"another origin", [](GcRow& r) { r.origin = "imported"; }, 900, "NotSpawn { origin: \"imported\" }"},
      {"another origin proven dead goes on", [](GcRow& r) { r.origin = "imported"; r.corpse = true; }, 900, "retire"},
      {"adopted and exited: straight to the gate, claim", [](GcRow& r) { r.origin = "adopted"; r.status_terminal = true; r.live_claim = "node:x (holder s)"; r.verdict_keep = KeepReason{keep::NoProvenance{}}; }, 900, "LiveClaim { detail: \"node:x (holder s)\" }"},
      {"adopted and exited: active under the grace", [](GcRow& r) { r.origin = "adopted"; r.status_terminal = true; r.quiet_age_s = 100; }, 900, "Active { age_s: 100 }"},
      {"adopted and exited: retired past it", [](GcRow& r) { r.origin = "adopted"; r.status_terminal = true; r.quiet_age_s = 901; }, 900, "retire"},
      {"adopted with an open pr", [](GcRow& r) { r.origin = "adopted"; r.status_terminal = true; r.open_pr_node = "ab-1111"; }, 900, "NotSpawn { origin: \"adopted\" }"},
      {"the verdict's keep is copied", [](GcRow& r) { r.verdict_keep = KeepReason{keep::NodeConflict{"a", "b"}}; }, 900, "NodeConflict { a: \"a\", b: \"b\" }"},
      {"unrouted", [](GcRow& r) { r.work = {}; }, 900, "NoProvenance"},
      {"unrouted, the inside leg done", [](GcRow& r) { r.work = {}; r.inside_leg_done = true; }, 900, "retire"},
      {"unrouted, released by a terminal state", [](GcRow& r) { r.work = {}; r.harness_terminal = "done"; }, 900, "retire"},
      {"planning released: the 1200 s window", [](GcRow& r) { r.work = open_node("planned"); r.planning_lane = {{{"ab-1111", "planned"}}}; r.planning_released = true; r.quiet_age_s = 1000; }, 900, "Active { age_s: 1000 }"},
      {"planning with a node unfinished", [](GcRow& r) { r.work = open_node("planned"); r.planning_lane = {{{"ab-1111", "idea"}}}; }, 900, "PlanningUnclosed { node: \"ab-1111\", status: \"idea\" }"},
      {"planning all finished: the 1200 s window", [](GcRow& r) { r.work = open_node("ready"); r.planning_lane = {{{"ab-1111", "ready"}}}; r.lane_closed = {"ab-1111"}; r.quiet_age_s = 1000; }, 900, "Active { age_s: 1000 }"},
      {"planning all finished, past the window", [](GcRow& r) { r.work = open_node("ready"); r.planning_lane = {{{"ab-1111", "ready"}}}; r.lane_closed = {"ab-1111"}; r.quiet_age_s = 1201; }, 900, "retire"},
      {"an empty lane goes on", [](GcRow& r) { r.work = open_node("in_progress"); r.planning_lane = std::vector<std::pair<std::string, std::string>>{}; }, 900, "OpenWorkStale { node: \"ab-1111\", status: \"in_progress\" }"},
      {"an open pr", [](GcRow& r) { r.work = open_node("in_review"); r.open_pr_node = "ab-1111"; r.open_pr = 4; }, 900, "OpenPr { node: \"ab-1111\", pr: 4 }"},
      {"an open pr a peer holds", [](GcRow& r) { r.work = open_node("in_review"); r.open_pr_node = "ab-1111"; r.pr_held_by_peer = true; r.superseded = "superseded on ab-1111 by live peer p"; }, 900, "retire"},
      {"dead open work", [](GcRow& r) { r.work = open_node("in_progress"); r.death_evidence = true; r.route_direct = true; }, 900, "DeadOpenWork { node: \"ab-1111\" }"},
      {"dead open work from a transcript", [](GcRow& r) { r.work = open_node("in_progress"); r.death_evidence = true; }, 900, "OpenWorkStale { node: \"ab-1111\", status: \"in_progress\" }"},
      {"dead open work, pr unread", [](GcRow& r) { r.work = open_node("in_progress"); r.death_evidence = true; r.route_direct = true; r.pr_state_unread = "pr 4 state unread"; }, 900, "OpenWorkStale { node: \"ab-1111\", status: \"in_progress\" }"},
      {"dead open work, delivery settled", [](GcRow& r) { r.work = open_node("in_progress"); r.death_evidence = true; r.route_direct = true; r.delivery_settled = true; }, 900, "retire"},
      {"an idea node is released", [](GcRow& r) { r.work = open_node("idea"); }, 900, "retire"},
      {"a deferred node is released", [](GcRow& r) { r.work = open_node("deferred"); r.quiet_age_s = 10; }, 900, "Active { age_s: 10 }"},
      {"a pr no longer open releases", [](GcRow& r) { r.work = open_node("in_review"); r.pr_released = true; }, 900, "retire"},
      {"open work quiet exactly the retire time", [](GcRow& r) { r.work = open_node("in_progress"); r.quiet_age_s = 86'400; }, 900, "OpenWorkStale { node: \"ab-1111\", status: \"in_progress\" }"},
      {"open work quiet one second more", [](GcRow& r) { r.work = open_node("in_progress"); r.quiet_age_s = 86'401; }, 900, "retire"},
      {"open work unmeasured", [](GcRow& r) { r.work = open_node("in_progress"); r.quiet_age_s.reset(); }, 900, "OpenWork { node: \"ab-1111\", status: \"in_progress\" }"},
      {"a quiet age of exactly the window is active", [](GcRow& r) { r.quiet_age_s = 900; }, 900, "Active { age_s: 900 }"},
      {"a live claim", [](GcRow& r) { r.live_claim = "k (holder s)"; }, 900, "LiveClaim { detail: \"k (holder s)\" }"},
      {"unmeasured at the gate", [](GcRow& r) { r.quiet_age_s.reset(); }, 900, "TranscriptUnresolved"},
      {"unmeasured and released", [](GcRow& r) { r.quiet_age_s.reset(); r.unresolved_released = true; }, 900, "retire"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so no edit carries over into the next one.
    GcRow r = base();
    c.edit(r);
    // A non-fatal check lets the remaining cases run after a mismatch, and the case name tells
    // which one failed.
    EXPECT_EQ(shown(gc_decide(r, c.grace)), c.want) << c.name;
  }
}

TEST(GcRowSessionReleased, EachReleaseAndNone) {
  // The base row retires without being released: its work is done, so gc_decide never asks.
  // Release and retirement are separate questions.
  EXPECT_FALSE(base().session_released());
  using Edit = std::function<void(GcRow&)>;
  // Each edit sets a single condition, so dropping any one term from session_released makes this
  // test fail. For harness_terminal and superseded the presence of a value is what counts; the
  // text is not examined.
  const Edit releases[] = {
      [](GcRow& r) { r.harness_terminal = "stopped"; },
      [](GcRow& r) { r.superseded = "superseded on x by live peer y"; },
      [](GcRow& r) { r.work = open_node("idea"); },
      [](GcRow& r) { r.work = open_node("deferred"); },
      [](GcRow& r) { r.delivery_settled = true; },
      [](GcRow& r) { r.pr_released = true; },
  };
  for (const auto& edit : releases) {
    // A new row per edit keeps an earlier release from making a later one pass.
    GcRow r = base();
    edit(r);
    EXPECT_TRUE(r.session_released());
  }
  // "ideas" begins with a releasing status, so a prefix or substring comparison would wrongly
  // release this row.
  GcRow ideaish = base();
  ideaish.work = open_node("ideas");
  EXPECT_FALSE(ideaish.session_released()) << "only the exact status word";
}

}  // namespace
}  // namespace jiv::gc::decision_tests
