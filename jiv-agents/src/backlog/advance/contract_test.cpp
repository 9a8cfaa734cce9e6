// The advance contract: which rows are contract dependents, the pending
// reconcile claim while a stub manifest is missing, the manifest's verdict,
// the reconcile dispatch through the launch with its claim, and the fire of a
// pending reconcile.
#include "backlog/advance/contract.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "backlog/advance/testing/world.h"
#include "backlog/advance_base/testing/seams.h"
#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "claims/store/lease.h"
#include "graph/model/settings.h"
#include "graph/store/testing/graph_test_util.h"
#include "journal/event_store/query.h"

namespace jiv::backlog::advance_contract {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;
namespace at = advance::testing;
using V = std::vector<std::string>;

// A graph whose contract dependents live in `root` (their cwd), the journal, and
// the `jiv` stand-in answering `agents spawn`.
struct World : advance_verb::testing::World {
  // Every dependent row names this directory as its cwd, so the manifests written below it are the
  // ones the code under test looks up.
  fs::path root = t::tree() / "proj";
  t::JivStandIn jiv{{{"FAKE_JIV_SPAWN_EXIT", std::nullopt}}};
  World() : advance_verb::testing::World(true, false) {
    fs::create_directories(root / ".jiv");
    // The default answer is a usable launch receipt. A test that wants a failed launch replaces it
    // through answer(), which rewrites the same file, so the latest text decides what the next
    // spawn reads.
    answer("{\"short_id\":\"r1c2\"}\n");
  }
  void answer(const std::string& text) const { t::write_file(t::tree() / "fake" / "answers" / "agents-spawn", text); }
  // Builds a row that passes the contract filter as it stands, so each case needs to spoil just
  // one field. The blocker list is a parameter because two cases give it another JSON shape.
  Json dependent(const std::string& id, const Json& blocked_by = Json::array({"ab-b"})) const {
    const std::string now = time_text::rfc3339_seconds(time_text::now());
    return Json{{"id", id},   {"title", "t"},       {"status", "blocked"}, {"dep", "contract"}, {"blocked_by", blocked_by},
                {"cwd", root.string()}, {"difficulty", "low"}, {"dispatch_verb", "/target"}, {"model", "opus"},
                {"created_at", now}};
  }
  void manifest(const std::string& id, const std::string& text) const {
    t::write_file(manifest_path(root, id), text);
  }
  // Returns the `data` part of each event of the type. A failed query gives the same empty list as
  // a journal without such events.
  std::vector<Json> events(const std::string& type) const {
    std::vector<Json> out;
    auto rows = event_store::query_events(journal, event_store::EventQuery::of_types({}));
    if (rows)
      for (const auto& r : *rows)
        if (r.type == type) out.push_back(Json::parse(r.line)["data"]);
    return out;
  }
  // Counts launches by the quoted word in the call log. The quotes belong to the search text, so a
  // longer word such as "agents-spawn" is not counted. Searching again from at + 1 moves past the
  // match just found.
  std::size_t spawns() const {
    std::size_t n = 0;
    const auto text = t::read_file(t::tree() / "fake" / "calls.jsonl");
    for (std::size_t at = text.find("\"spawn\""); at != std::string::npos; at = text.find("\"spawn\"", at + 1)) ++n;
    return n;
  }
};

std::optional<std::string> holder_of(const std::string& key) {
  auto rec = claims::status(key, std::nullopt).second;
  if (!rec) return std::nullopt;
  return rec->holder;
}

// Nine rows go in and six results come out, in seed order. The three that vanish without a result
// are ab-text, ab-num and ab-nodep; the other six each get a decision.
TEST(ForBlocker, TheFilterThePendingClaimAndTheManifestVerdicts) {
  World w;
  // A bare string is not accepted as a blocker list, even though its text equals the blocker's id.
  Json text_blocker = w.dependent("ab-text", Json("ab-b"));
  Json number_blocker = w.dependent("ab-num", Json::array({7}));
  Json no_dep = w.dependent("ab-nodep");
  no_dep.erase("dep");
  Json unmapped = w.dependent("ab-unmapped");
  // An empty cwd does not drop the row silently: it is still a contract dependent, so it gets a
  // skip with its own reason.
  unmapped["cwd"] = "";
  graph_test::seed_at(settings::graph_path(),
                      {text_blocker, number_blocker, no_dep, unmapped, w.dependent("ab-missing"), w.dependent("ab-done"),
                       w.dependent("ab-texttrue"), w.dependent("ab-empty"), w.dependent("ab-notjson")});
  // Just the JSON boolean true counts as reconciled. The string "true", an object without the key
  // and text that is not JSON all lead to a dispatch.
  w.manifest("ab-done", R"({"reconciled": true})");
  w.manifest("ab-texttrue", R"({"reconciled": "true"})");
  w.manifest("ab-empty", "{}");
  w.manifest("ab-notjson", "reconciled");
  auto results = for_blocker("ab-b");
  V got;
  for (const auto& r : results) got.push_back(*r.node_id + " " + r.decision + " " + r.reason.value_or("-"));
  EXPECT_EQ(got, (V{"ab-unmapped skipped unmapped-project", "ab-missing skipped reconcile-pending",
                    "ab-done skipped already-reconciled", "ab-texttrue dispatched -", "ab-empty dispatched -",
                    "ab-notjson dispatched -"}));
  EXPECT_EQ(results[1].detail, "manifest not yet written");
  ASSERT_EQ(results.size(), 6u);
  EXPECT_FALSE(results[3].detail) << results[3].detail.value_or("");
  auto pending = claims::status("reconcile:ab-missing", std::nullopt).second;
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->holder, "reconcile-pending:ab-missing");
  EXPECT_EQ(pending->reason, "reconcile pending: ab-missing manifest not yet written");
  ASSERT_TRUE(pending->expires_at);
  // The pending claim lasts 21'600'000 ms, which is 6 * 60 * 60 * 1000, or six hours.
  EXPECT_EQ(*pending->expires_at - pending->acquired_at, 21'600'000);
  // One spawn for each of ab-texttrue, ab-empty and ab-notjson; the three skipped rows launch
  // nothing.
  EXPECT_EQ(w.spawns(), 3u);
  auto dispatched = w.events("advance_dispatched");
  ASSERT_EQ(dispatched.size(), 3u);
  // The comparison is on text, so it also fixes the key order. The agent name is copied from the
  // event itself, which leaves its value unchecked here.
  EXPECT_EQ(dispatched[0].dump(), R"({"node_id":"ab-texttrue","short_id":"r1c2","kind":"reconcile",)"
                                  R"("agent_name":)" + json_text::compact_dumps(dispatched[0]["agent_name"]) +
                                      R"(,"notes":[]})");
  auto skipped = w.events("advance_skipped");
  ASSERT_EQ(skipped.size(), 3u);
  // A missing detail is written as an explicit null in this event, whereas the skip event of
  // converge.cpp leaves the key out.
  EXPECT_EQ(skipped[0].dump(), R"({"node_id":"ab-unmapped","kind":"reconcile","reason":"unmapped-project","detail":null})");

  // A second close while the pending claim is held is still pending.
  auto again = for_blocker("ab-b");
  ASSERT_GE(again.size(), 2u);
  EXPECT_EQ(again[1].reason, "reconcile-pending");
}

TEST(ForBlocker, AnUnreadableGraphIsOneSkipForTheBlocker) {
  World w;
  const fs::path not_a_dir = t::tree() / "state-file";
  t::write_file(not_a_dir, "x");
  // The state directory is a regular file, so no path below it can be opened and reading the graph
  // fails. The single result then carries the blocker's id, as no dependent is known.
  t::EnvScope state("JIV_STATE_DIR", not_a_dir.string());
  auto results = for_blocker("ab-b");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].node_id, "ab-b");
  EXPECT_EQ(results[0].reason, "dependents-error");
  ASSERT_TRUE(results[0].detail);
  EXPECT_FALSE(results[0].detail->empty());
  EXPECT_EQ(w.spawns(), 0u);
}

TEST(ForBlocker, StandsBackWhenDisarmed) {
  World w;
  graph_test::seed_at(settings::graph_path(), {w.dependent("ab-missing")});
  t::EnvScope off("JIV_AUTO_CONTINUE", "0");
  // The same row gives a pending claim and a skip event when armed. Disarmed, it must leave no
  // result, no claim and no event.
  EXPECT_TRUE(for_blocker("ab-b").empty());
  EXPECT_FALSE(holder_of("reconcile:ab-missing"));
  EXPECT_TRUE(w.events("advance_skipped").empty());
}

// The three steps share one row and one claim key, so their order counts: each must leave
// dispatch:ab-d free for the next.
TEST(Dispatch, AHeldClaimAFailedLaunchAndAGateRefusal) {
  World w;
  const Json row = w.dependent("ab-d");
  w.manifest("ab-d", "{}");
  claims::AcquireOpts o;
  o.ttl_ms = 120000;
  o.identity = claims::Identity{};
  // The claim is recorded under the parent process, so it belongs to a process other than the test
  // itself.
  o.pid = static_cast<std::int32_t>(::getppid());
  ASSERT_TRUE(claims::acquire("dispatch:ab-d", "someone-else", o).acquired());
  auto held = dispatch(row, w.root, manifest_path(w.root, "ab-d"), w.journal);
  EXPECT_EQ(held.reason, "already-claimed");
  EXPECT_EQ(w.spawns(), 0u);
  // Without this release the next dispatch would stop at already-claimed and never reach the
  // launch.
  ASSERT_TRUE(claim_store::release("dispatch:ab-d", "someone-else", std::nullopt, std::nullopt));

  w.answer("progress only\n");
  auto failed = dispatch(row, w.root, manifest_path(w.root, "ab-d"), w.journal);
  EXPECT_EQ(failed.decision, "failed");
  EXPECT_EQ(failed.reason, "spawn-failed");
  ASSERT_TRUE(failed.detail);
  EXPECT_NE(failed.detail->find("no launch-identity receipt"), std::string::npos) << *failed.detail;
  EXPECT_FALSE(holder_of("dispatch:ab-d")) << "a failed launch frees the dispatch claim";
  auto failures = w.events("advance_failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["kind"], "reconcile");

  // Exit 84 with a spawn-gate line is a refusal, so the decision is skipped and not failed. The
  // scope lasts to the end of the test, which is why this step comes last.
  t::EnvScope refused{{{"FAKE_JIV_EXIT", "84"}, {"FAKE_JIV_STDERR", "spawn-gate: state root not granted\n"}}};
  auto gate = dispatch(row, w.root, manifest_path(w.root, "ab-d"), w.journal);
  EXPECT_EQ(gate.decision, "skipped") << gate.detail.value_or("");
  EXPECT_EQ(gate.reason, "state-root-ungranted");
  EXPECT_EQ(gate.exit_code, 84);
}

TEST(FirePending, FreesThePendingClaimOnlyAfterADispatch) {
  World w;
  EXPECT_FALSE(fire_pending("ab-p", w.root)) << "nothing pending, nothing fired";
  claims::AcquireOpts o;
  o.ttl_ms = 120000;
  o.identity = claims::Identity{};
  o.pid = static_cast<std::int32_t>(::getppid());
  // Key and holder have the same form as the claim that for_blocker leaves for a missing manifest.
  ASSERT_TRUE(claims::acquire("reconcile:ab-p", "reconcile-pending:ab-p", o).acquired());
  // Absent from the graph, the node is fired as the fallback row, which names no
  // model here: the resolution refuses it, and the reconcile stays pending.
  auto fallback = fire_pending("ab-p", w.root);
  ASSERT_TRUE(fallback);
  EXPECT_EQ((*fallback)["decision"], "failed");
  EXPECT_EQ((*fallback)["node_id"], "ab-p");
  EXPECT_NE((*fallback)["detail"].get<std::string>().find("refusing to dispatch ab-p"), std::string::npos);
  EXPECT_EQ(holder_of("reconcile:ab-p"), "reconcile-pending:ab-p");

  // With the row in the graph the resolution succeeds, so this attempt gets as far as the launch.
  // No manifest is written for ab-p in this test: firing does not wait for one.
  graph_test::seed_at(settings::graph_path(), {w.dependent("ab-p")});
  w.answer("progress only\n");
  auto failed = fire_pending("ab-p", w.root);
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["decision"], "failed");
  EXPECT_EQ(holder_of("reconcile:ab-p"), "reconcile-pending:ab-p") << "a failed launch keeps the reconcile pending";

  w.answer("{\"short_id\":\"r9\"}\n");
  auto fired = fire_pending("ab-p", w.root);
  ASSERT_TRUE(fired);
  std::vector<std::string> keys;
  for (auto it = fired->begin(); it != fired->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (V{"decision", "reason", "node_id", "short_id", "detail", "notes"}));
  EXPECT_EQ((*fired)["decision"], "dispatched");
  EXPECT_EQ((*fired)["short_id"], "r9");
  // The pending claim goes away only now, after two failed attempts kept it for another try.
  EXPECT_FALSE(holder_of("reconcile:ab-p"));
  // The prompt is built from the row's dispatch_verb, the manifest path and the node id, in that
  // order.
  EXPECT_NE(t::read_file(t::tree() / "fake" / "calls.jsonl")
                .find("/target --reconcile " + manifest_path(w.root, "ab-p").string() + " ab-p"),
            std::string::npos);
}

}  // namespace
}  // namespace jiv::backlog::advance_contract
