/*
 * Checks how rows are matched to their sessions, first on hand-built rows and then through a whole
 * reconcile pass. The early tests call the row_truth functions directly with small maps and a
 * counting prober, so each expected value can be worked out from the literals. The socket test
 * writes real files under the test's tree, and the liveness test exercises the client's row check
 * with a fixed clock. The last test swaps in fake probes, runs the sweep and reads the outcome
 * back from the stored registry and the journal events.
 */
#include "daemon/reconcile/row_truth.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "client/verbs/row_liveness.h"
#include "daemon/context/registry_access.h"
#include "daemon/reconcile/pass.h"
#include "daemon/reconcile/testing/reconcile_fixture.h"
#include "drivers/claude/claude_home.h"

namespace jiv::row_truth {
namespace row_truth_testing {

namespace fs = std::filesystem;

// Leaves harness, status and title at their defaults; tests that depend on those set them
// afterwards.
state::RegistryEntry with_ids(std::string name, std::optional<std::string> uuid, std::optional<std::string> sid) {
  state::RegistryEntry r;
  r.name = std::move(name);
  r.claude_session_uuid = std::move(uuid);
  r.harness_session_id = std::move(sid);
  return r;
}

TEST(RowTruth, HandleIsTheTrimmedUuidElseTheTrimmedSession) {
  // A uuid of only whitespace counts as missing, so the session id is used, itself trimmed to s-1.
  EXPECT_EQ(row_truth_handle(with_ids("a", std::string(" \t "), std::string("  s-1 "))), "s-1");
  EXPECT_EQ(row_truth_handle(with_ids("a", std::string(" u-1 "), std::string("s-1"))), "u-1");
  EXPECT_EQ(row_truth_handle(with_ids("a", std::nullopt, std::string("   "))), std::nullopt);
  EXPECT_EQ(row_truth_handle(with_ids("a", std::nullopt, std::nullopt)), std::nullopt);
}

TEST(RowTruth, OneProbeCallForEveryHandleAndNoneWithoutOne) {
  int calls = 0;
  std::vector<std::string> asked;
  Prober prober = [&](const std::vector<std::string>& handles) {
    ++calls;
    asked = handles;
    Probes p;
    // operator[] creates the entry, so a repeated handle lands on the same probe instead of adding
    // a second one.
    for (const auto& h : handles) p[h].state = "working";
    return p;
  };
  // A missing id and a blank one both give no handle, and with an empty list the prober must not
  // be called at all.
  EXPECT_TRUE(batched_row_probes({with_ids("a", std::nullopt, std::nullopt), with_ids("b", std::nullopt, std::string(" "))},
                                 prober)
                  .empty());
  EXPECT_EQ(calls, 0);
  auto got = batched_row_probes({with_ids("a", std::nullopt, std::string("s-1")), with_ids("b", std::nullopt, std::nullopt),
                                 with_ids("c", std::string("u-2"), std::string("s-2")),
                                 with_ids("d", std::nullopt, std::string("s-1"))},
                                prober);
  EXPECT_EQ(calls, 1);
  // Rows a and d share s-1 and it is asked twice, since handles are not deduplicated; row c gives
  // its uuid, not s-2; row b gives nothing. The result is a map keyed by handle, so three
  // questions yield two probes.
  EXPECT_EQ(asked, (std::vector<std::string>{"s-1", "u-2", "s-1"}));
  EXPECT_EQ(got.size(), 2u);
}

TEST(RowTruth, TitleChangesOnlyWhereTheObservedTitleDiffers) {
  auto same = with_ids("same", std::nullopt, std::string("s-same"));
  same.harness_title = "kept";
  auto changed = with_ids("changed", std::nullopt, std::string("s-changed"));
  changed.harness_title = "old";
  auto untitled = with_ids("untitled", std::nullopt, std::string("s-untitled"));
  // The uuid gives this row the handle u-ns, which does have a title below, so the empty session
  // id is the sole reason it is left out.
  auto no_session = with_ids("no-session", std::string("u-ns"), std::string(""));
  ObservedTitles titles{{"s-same", "kept"}, {"s-changed", "new"}, {"s-untitled", "first"}, {"u-ns", "ignored"}};
  auto changes = title_changes({same, changed, untitled, no_session}, titles);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].name, "changed");
  EXPECT_EQ(changes[0].from, "old");
  EXPECT_EQ(changes[0].to, "new");
  EXPECT_EQ(changes[1].name, "untitled");
  // The row carried no title before, so `from` stays absent rather than becoming an empty string.
  EXPECT_FALSE(changes[1].from);
}

TEST(RowTruth, ApplyWritesTheRowFoundBySessionElseByName) {
  state::Registry reg;
  auto a = with_ids("a", std::string("u-a"), std::string("s-a"));
  a.harness = "claude";
  auto b = with_ids("b", std::nullopt, std::nullopt);
  reg.agents = {a, b};
  auto renamed = a;
  renamed.name = "a-old-name";  // the snapshot may name the row as it was
  // No registry row is called a-old-name, so the title can arrive only through the session s-a. No
  // row has the handle "nobody", so that title is dropped, and b has no id and so matches neither.
  apply_title_changes(reg, {renamed, b}, {{"u-a", "title a"}, {"nobody", "lost"}});
  EXPECT_EQ(reg.agents[0].harness_title, "title a");
  EXPECT_FALSE(reg.agents[1].harness_title);
}

TEST(RowTruth, SocketIndexKeepsBackgroundRecordsFirstJobWins) {
  const fs::path home = testing::tree() / "claude-home";
  const fs::path dir = home / ".claude" / "sessions";
  testing::write_file(dir / "a.json", R"({"kind":"bg","jobId":"j1","messagingSocketPath":"/s/one"})");
  // Same job as a.json with another socket; the expected /s/one depends on the listing giving
  // a.json before b.json.
  testing::write_file(dir / "b.json", R"({"kind":"bg","jobId":"j1","messagingSocketPath":"/s/two"})");
  testing::write_file(dir / "c.json", R"({"kind":"interactive","jobId":"j2","messagingSocketPath":"/s/c"})");
  // An empty job id is treated like a missing one, otherwise the index would hold an entry under
  // the empty string.
  testing::write_file(dir / "d.json", R"({"kind":"bg","jobId":"","messagingSocketPath":"/s/d"})");
  // A file that does not parse is skipped without ending the scan, so f.json after it can still
  // add j3.
  testing::write_file(dir / "e.json", R"(not json)");
  testing::write_file(dir / "f.json", R"({"kind":"bg","jobId":"j3","messagingSocketPath":"/s/three"})");
  claude_ask::ClaudeHome h;
  h.home = home;
  EXPECT_EQ(sessions_socket_index(h), (std::map<std::string, std::string>{{"j1", "/s/one"}, {"j3", "/s/three"}}));
}

// A rollout counts for 1,800 s; a "working" state word never revives an exited row.
TEST(RowTruth, LivenessFromRolloutAgeAndStateWords) {
  client_verbs::LivenessProber p;
  p.now_secs = 1'000'000;
  // The two ages are exactly 1,800 and 1,801 seconds against the fixed clock, which pins the limit
  // as inclusive: the first row is live and the second is not.
  p.rollouts = std::vector<std::pair<std::string, int64_t>>{
      {"rollout-2026-01-01T00-00-00-s-fresh.jsonl", 1'000'000 - 1'800},
      {"rollout-2026-01-01T00-00-00-s-stale.jsonl", 1'000'000 - 1'801}};
  auto codex = [](std::string sid) {
    auto r = with_ids("c", std::nullopt, std::move(sid));
    r.harness = "codex";
    r.status = state::AgentStatus::Busy;
    return r;
  };
  EXPECT_TRUE(client_verbs::row_liveness_full(codex("s-fresh"), p));
  EXPECT_FALSE(client_verbs::row_liveness_full(codex("s-stale"), p));
  auto exited = with_ids("e", std::nullopt, std::string("s-exited"));
  exited.harness = "claude";
  exited.status = state::AgentStatus::Exited;
  // The state word stays "working" for both checks below and only the status changes, so the
  // differing answers come from the status.
  p.state_words["s-exited"] = "working";
  EXPECT_FALSE(client_verbs::row_liveness_full(exited, p));
  exited.status = state::AgentStatus::Busy;
  EXPECT_TRUE(client_verbs::row_liveness_full(exited, p));
}

// The truth prober's title for a row reaches the registry in the pass's own
// write, beside the pass's other stamps.
TEST(RowTruth, ThePassWritesAnObservedTitle) {
  using namespace jiv::reconcile::test;
  StandIn live;
  auto row = pane_row("titled", live.pid, "claude");
  row.harness_title = "before";
  store_rows({row});
  // Starts from the live seams and replaces the four set below, so the roster, rollouts, codex
  // sessions and probe answers come from the test and not from the machine it runs on.
  auto seams = reconcile::live_seams();
  seams.load_roster = [] { return reconcile::BgRoster{}; };
  seams.rollout_index = [] { return std::optional<reconcile::RolloutIndex>(); };
  seams.codex_session_for_pid = [](uint32_t) { return std::optional<std::string>(); };
  std::vector<std::string> asked;
  // Both maps are keyed by row_truth_handle, the key title_changes looks titles up by; another key
  // would leave the title unmatched.
  seams.probe_sessions = [&](const std::vector<state::RegistryEntry>& rows) {
    reconcile::SessionTruths t;
    for (const auto& r : rows)
      if (auto h = row_truth_handle(r)) {
        asked.push_back(*h);
        t.titles[*h] = "after";
        t.state_words[*h] = "working";
      }
    return t;
  };
  auto pass = reconcile::run_reconcile_sweep(home(), journal(), [](const state::RegistryEntry&) { return false; },
                                             false, seams);
  ASSERT_TRUE(pass) << pass.error();
  // A single element shows that the row was probed once in the whole pass. The test sets no
  // session id itself; the handle comes from the fixture's row.
  EXPECT_EQ(asked, std::vector<std::string>{"titled-0000-4000-8000-000000000000"});
  // Loads the registry again from its file, so the title and the reconcile stamp are checked as
  // stored, not as held in memory by the pass.
  auto reg = daemon::load_registry_asserted(home().registry_json());
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->agents.size(), 1u);
  EXPECT_EQ(reg->agents[0].harness_title, "after");
  EXPECT_TRUE(reg->agents[0].last_reconciled_at);
  // The title change must also be journaled exactly once, with the old and new titles.
  auto renamed = events("agent_renamed");
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0]["from"], "before");
  EXPECT_EQ(renamed[0]["to"], "after");
}

}  // namespace row_truth_testing
}  // namespace jiv::row_truth
