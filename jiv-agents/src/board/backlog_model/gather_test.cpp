// Gathering against the `jiv-agents` stand-in (the claim sweep and the tracker's
// snapshot door) and a real graph read through the worker's one-shot store lane.
#include "board/backlog_model/inputs.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "board/backlog_model/board.h"
#include "board/backlog_model/testing/keeper.h"
#include "graph/store/testing/graph_test_util.h"
#include "mux/wire/places.h"

namespace jiv::backlog_model {
namespace {

namespace fs = std::filesystem;
using jiv::testing::EnvScope;
using Knobs = std::map<std::string, std::optional<std::string>>;

// Must stay equal to the text gather() puts in `errors`, as the tests below compare whole lines.
const char* kSweepLine = "claim sweep failed; claims shown from graph status only";

// try_emplace leaves an existing key alone, so what a test passes in wins over these defaults.
// That is how one case can point JIV_AGENTS_BIN at a program that does not exist.
Knobs gather_env(Knobs knobs) {
  knobs.try_emplace("JIV_AGENTS_BIN", jiv::testing::fake_bin("jiv-agents").string());
  knobs.try_emplace("JIV_FAKE_DIR", (jiv::testing::tree() / "fake").string());
  knobs.try_emplace("JIV_AGENTS_WORKER", jiv::testing::bin("jiv-agents-worker").string());
  knobs.try_emplace("JIV_TRACKER_BACKEND", std::nullopt);
  knobs.try_emplace("JIV_BOARD_SCOPE", std::nullopt);
  return knobs;
}

// Sets the document the fake `jiv-agents` answers a claim sweep with; gather_env points
// JIV_FAKE_DIR at the same directory.
void answer_sweep(const std::string& doc) {
  jiv::testing::write_file(jiv::testing::tree() / "fake" / "answers" / "claim-sweep", doc);
}

Json seeded_node(const char* id, const char* status) {
  Json n = Json::object();
  n["id"] = id;
  n["title"] = std::string("node ") + id;
  n["status"] = status;
  return n;
}

// The full path with every source answering. The claim key "node:a" arrives as the plain id "a",
// which moves that ready node to the first cell, In Progress, while "b" stays elsewhere.
TEST(Gather, TheGraphRowsWithTheSweepsClaims) {
  jiv::graph_test::seed({seeded_node("a", "ready"), seeded_node("b", "ready")});
  testing::KeeperScope keeper(jiv::graph_test::graph());
  answer_sweep(R"({"claims":[{"key":"node:a","state":"live","holder":"ada"}]})");
  EnvScope env(gather_env({}));
  Inputs in = gather(jiv::graph_test::graph(), {});
  // The message dereferences `fatal`, which is fine because the streamed part runs only when the
  // expectation fails, and then it holds a value.
  EXPECT_FALSE(in.fatal) << *in.fatal;
  EXPECT_EQ(in.backend, "graph");
  EXPECT_EQ(in.rows.size(), 2u);
  EXPECT_EQ(in.live_claims, (backlog_view::LiveClaims{{"a", "ada"}}));
  EXPECT_TRUE(in.store_version.has_value());
  EXPECT_GT(in.now, 0);
  EXPECT_EQ(in.errors, std::vector<std::string>{}) << "the keeper serves the board order";
  EXPECT_EQ(in.order_ids.size(), 2u);
  EXPECT_TRUE(in.flow.is_object());
  Board b = board(in, Query{});
  ASSERT_EQ(b.lanes.size(), 1u);
  EXPECT_EQ(b.lanes[0].cells[0].cards.size(), 1u) << "the claimed node is in progress";
}

// The prepared answer holds a good claim in all three cases, so empty claims can come only from
// the failed sweep. The graph row must still arrive, since a sweep failure costs one line and not
// the gathering.
TEST(Gather, ASweepThatFailsIsTheFirstLineAndNoClaims) {
  jiv::graph_test::seed({seeded_node("a", "ready")});
  answer_sweep(R"({"claims":[{"key":"node:a","state":"live","holder":"ada"}]})");
  struct Case {
    Knobs knobs;
    const char* why;
  } cases[] = {
      {{{"FAKE_CLAIM_SWEEP_DELAY_MS", "900"}}, "a sweep of 900 ms is abandoned at 800 ms"},
      {{{"FAKE_CLAIM_SWEEP_EXIT", "1"}}, "a sweep exiting 1"},
      {{{"JIV_AGENTS_BIN", (jiv::testing::tree() / "no-such-program").string()}}, "no program"},
  };
  for (const auto& c : cases) {
    EnvScope env(gather_env(c.knobs));
    Inputs in = gather(jiv::graph_test::graph(), {});
    // An assertion rather than an expectation, because the next line reads element 0.
    ASSERT_FALSE(in.errors.empty()) << c.why;
    EXPECT_EQ(in.errors[0], kSweepLine) << c.why;
    EXPECT_TRUE(in.live_claims.empty()) << c.why;
    EXPECT_EQ(in.rows.size(), 1u) << c.why;
  }
}

// The setting is trimmed before it is judged, and a blank value means the graph. The record then
// carries the plain name "graph" and not the text that was set.
TEST(Gather, BackendSpellingsOfTheGraph) {
  jiv::graph_test::seed({seeded_node("a", "ready")});
  for (const char* v : {" graph ", "   "}) {
    EnvScope env(gather_env({{"JIV_TRACKER_BACKEND", v}}));
    Inputs in = gather(jiv::graph_test::graph(), {});
    EXPECT_EQ(in.backend, "graph") << '"' << v << '"';
    EXPECT_EQ(in.rows.size(), 1u);
  }
}

// The sweep runs first, yet its line comes fourth, because gather_blocking inserts the snapshot's
// own lines at the front. The number 2 in the error list is dropped for not being text.
TEST(Gather, AStaleSnapshotsLinesComeBeforeTheSweepLine) {
  jiv::testing::write_file(jiv::testing::tree() / "fake" / "answers" / "backlog-get",
                           R"({"stale_since":"2024-01-01","errors":["one",2,"two"],)"
                           R"("entries":[{"id":"x","status":"ready","size":"M"}]})");
  EnvScope env(gather_env({{"JIV_TRACKER_BACKEND", " linear"}, {"FAKE_CLAIM_SWEEP_EXIT", "1"}}));
  Inputs in = gather(jiv::graph_test::graph(), {});
  // At least four, not exactly: the board facts are asked for after these lines are in place and
  // may add another when they cannot be had.
  ASSERT_GE(in.errors.size(), 4u);
  EXPECT_EQ(in.errors[0], "tracker snapshot stale since 2024-01-01");
  EXPECT_EQ(in.errors[1], "one");
  EXPECT_EQ(in.errors[2], "two");
  EXPECT_EQ(in.errors[3], kSweepLine);
  EXPECT_EQ(in.backend, " linear") << "the value as read";
  EXPECT_FALSE(in.store_version);
  EXPECT_EQ(in.flow, *json_text::parse(R"({"available":false,"reason":"no ledger flow on an external backend"})"));
  ASSERT_EQ(in.rows.size(), 1u);
}

// The early stop fills in the backend, agents, errors and reason alone, so the flow stays null and
// `now` stays 0. The reason is kept in `fatal` and does not appear among the errors.
TEST(Gather, ASnapshotThatCannotBeReadIsFatal) {
  EnvScope env(
      gather_env({{"JIV_TRACKER_BACKEND", "linear"}, {"FAKE_BACKLOG_GET_EXIT", "1"}, {"FAKE_CLAIM_SWEEP_EXIT", "1"}}));
  Inputs in = gather(jiv::graph_test::graph(), {});
  EXPECT_EQ(in.fatal, "the tracker snapshot read failed");
  EXPECT_EQ(in.errors, std::vector<std::string>{kSweepLine});
  EXPECT_TRUE(in.rows.empty());
  EXPECT_TRUE(in.flow.is_null());
  EXPECT_EQ(in.now, 0);
}

// The sweep's line was recorded before the rows were tried and must survive the early stop. The
// board then adds the fatal reason after it.
TEST(Gather, AKeeperThatCannotReadRowsIsFatalWithTheSweepLineKept) {
  // A directory where the graph should be: the store cannot open it.
  const fs::path graph = jiv::testing::tree() / "not-a-graph" / "graph.json";
  fs::create_directories(graph);
  EnvScope env(gather_env({{"FAKE_CLAIM_SWEEP_EXIT", "1"}}));
  Inputs in = gather(graph, {});
  ASSERT_TRUE(in.fatal);
  EXPECT_FALSE(in.fatal->empty());
  EXPECT_EQ(in.errors, std::vector<std::string>{kSweepLine});
  Board b = board(in, Query{});
  EXPECT_EQ(b.errors.back(), *in.fatal);
}

// A ledger that is not there is a normal state and adds no line. One that is cut off in mid-array
// adds one line, and the flow is then requested with an empty list of entries.
TEST(Gather, TheLedgerMissingIsSilentAndBrokenIsOneLine) {
  jiv::graph_test::seed({seeded_node("a", "ready")});
  EnvScope env(gather_env({}));
  const fs::path ledger = proto::resolved_state_root() / "ledger.json";
  std::error_code ec;
  // The error_code form does not throw, so it makes no difference whether an earlier run left a
  // ledger behind.
  fs::remove(ledger, ec);
  Inputs quiet = gather(jiv::graph_test::graph(), {});
  for (const auto& e : quiet.errors) EXPECT_EQ(e.find("ledger"), std::string::npos) << e;
  jiv::testing::write_file(ledger, "{\"entries\": [");
  Inputs broken = gather(jiv::graph_test::graph(), {});
  std::size_t lines = 0;
  // Adds 1 for a matching line and 0 otherwise, as the bool converts to a number.
  for (const auto& e : broken.errors) lines += e.starts_with("ledger unreadable: ");
  EXPECT_EQ(lines, 1u);
  EXPECT_FALSE(broken.flow.is_null()) << "the flow is still asked for";
  // Takes the broken ledger away so that it cannot add its line to a later gathering under the
  // same state root.
  fs::remove(ledger, ec);
}

// Agents, claims and earlier errors are moved into the task, so a throw loses them with it. The
// record returned is a new one, which is why the agent is gone and one line remains.
TEST(Gather, AWorkerThatThrowsLeavesOnlyItsLine) {
  EnvScope env(gather_env({}));
  proto::AgentRow row;
  row.name = "kept?";
  Inputs in = gather(jiv::graph_test::graph(), {row},
                     [](const fs::path&, std::vector<proto::AgentRow>, backlog_view::LiveClaims,
                        std::vector<std::string>, bool) -> Inputs { throw std::runtime_error("boom"); });
  EXPECT_EQ(in.errors, std::vector<std::string>{"the model gather task failed: boom"});
  EXPECT_TRUE(in.agents.empty());
}

}  // namespace
}  // namespace jiv::backlog_model
