/*
 * Runs the report against real stores: backlog rows, claims and registry entries are seeded on
 * disk, then read back through open_phase_rows, test_pids and price. A phase row takes its session
 * from a claim on its node, so the tests seed locks together with rows. Live child processes stand
 * in for sessions where footprints matter, and the census is still written by hand, which lets a
 * test leave a running process out. The last test forks a writer to check that a reader sees
 * complete commits.
 */
#include "session/session_cost/price.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "claims/store/claims_root.h"
#include "claims/store/testing/claim_fixtures.h"
#include "graph/db/graph_meta.h"
#include "graph/store/testing/graph_test_util.h"
#include "home/state_layout/state_layout.h"
#include "session/session_cost/testing/cost_fixtures.h"

namespace fs = std::filesystem;
using jiv::json_text::Json;
namespace sc = jiv::session_cost;
namespace fx = jiv::session_cost::testing;
namespace t = jiv::testing;

namespace {

jiv::paths::AgentsHome price_home() { return jiv::paths::AgentsHome::from_env(); }

// Builds the same path that price derives from the home, so seeded or corrupted files land where
// the report looks.
fs::path store_path() {
  return jiv::state_layout::place(price_home().path().parent_path(), "graph.json");
}

// Keys in extra are assigned after the defaults, so they can replace the id or title as well as
// add fields.
Json phase_node(const std::string& id, const Json& extra) {
  Json r{{"id", id}, {"title", "t"}};
  for (const auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

// A row's "session_id" is its node claim's session, so the phase row's session
// comes from a claim (`lock_nodes`); the rest is the row's own.
Json open_phase(const std::string& phase, const Json& more = Json::object()) {
  Json r{{"phase", phase}, {"harness", "codex"}, {"started_at", "2026-12-31T10:00:00Z"}};
  for (const auto& [k, v] : more.items()) r[k] = v;
  return r;
}

// Ties a session to a node: the claim key is "node:" plus the row's id, and its session_id is what
// the row later reports.
jiv::claims::ClaimRecord node_lock(const std::string& node, const std::string& session) {
  auto rec = jiv::claims::testing::ttl_claim("node:" + node, "agent:" + session);
  rec.session_id = session;
  return rec;
}

// The ASSERT macros return from this helper only, not from the calling test; the recorded failure
// still fails that test.
void seed_claims(const std::vector<jiv::claims::ClaimRecord>& records) {
  auto dir = jiv::claims_root::global_claims_dir();
  ASSERT_TRUE(dir);
  auto seeded = jiv::claims::testing::seed(*dir, records);
  ASSERT_TRUE(seeded) << seeded.error();
}

}  // namespace

TEST(OpenPhaseRows, OpenPhasesOfTheRowsThemselves) {
  // Each row but the first and n-nonode breaks one condition: ended, no session, blank harness, or
  // a phase present just in the nested history.
  jiv::graph_test::seed({
      phase_node("n-open", open_phase("execute", {{"node", "n-target"}})),
      phase_node("n-ended", open_phase("execute", {{"ended_at", "2026-12-31T11:00:00Z"}})),
      // No claim: the row's session is null.
      phase_node("n-unheld", open_phase("review")),
      phase_node("n-blank", open_phase("review", {{"harness", "  "}})),
      phase_node("n-nonode", open_phase("ship", {{"node", 7}})),
      // Sessions nested under a row are the row's history, not looked at here.
      phase_node("n-nested",
                 {{"sessions", Json::array({open_phase("think", {{"session_id", "s-nested"}})})}}),
  });
  // n-unheld is left out on purpose. The others are locked, so their absence from the result
  // cannot be put down to a missing session.
  seed_claims({node_lock("n-open", "s-open"), node_lock("n-ended", "s-ended"), node_lock("n-blank", "s-blank"),
               node_lock("n-nonode", "s-nonode"), node_lock("n-nested", "s-nested")});
  auto rows = sc::open_phase_rows(store_path());
  ASSERT_TRUE(rows) << rows.error();
  std::string got;
  for (const auto& r : *rows) got += r.session_id + "/" + r.node.value_or("-") + "/" + r.phase.value_or("-") + " ";
  // n-nonode stays in the list with "-", because its numeric node is dropped while the phase still
  // counts.
  EXPECT_EQ(got, "s-open/n-target/execute s-nonode/-/ship ");
}

TEST(OpenPhaseRows, NoStoreIsNoRowsAndAnUnreadableOneFailsWithItsPath) {
  auto none = sc::open_phase_rows(t::tree() / "absent" / "graph.json");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  const fs::path bad = t::tree() / "bad" / "graph.json";
  // A file of 4096 "x" bytes lacks the SQLite header, so the database exists but cannot be read.
  t::write_file(jiv::backlog::database_path(bad), std::string(4096, 'x'));
  auto failed = sc::open_phase_rows(bad);
  ASSERT_FALSE(failed);
  const std::string lead = bad.string() + ": sqlite: ";
  EXPECT_EQ(failed.error().rfind(lead, 0), 0u) << failed.error();
  // Something must follow the prefix: the database's own message has to be passed on.
  EXPECT_GT(failed.error().size(), lead.size());
}

TEST(TestPids, HoldersOfTheTestRunForm) {
  using jiv::claims::testing::ttl_claim;
  struct Case {
    const char* holder;
    std::optional<std::uint32_t> pid;
  };
  // Covers the edges of the holder form: a leading plus is accepted, a minus and trailing letters
  // are not. 4294967295 is the largest 32-bit value and passes, one more is refused, and the
  // prefix is case-sensitive.
  const Case cases[] = {
      {"test-run:4242:cargo-test", 4242}, {"test-run:+17", 17},  {"test-run:99", 99},
      {"test-run:", std::nullopt},        {"test-run:-5", std::nullopt}, {"test-run:12x", std::nullopt},
      {"test-run:4294967296", std::nullopt}, {"test-run:4294967295", 4294967295u}, {"build:42", std::nullopt},
      {"Test-run:43", std::nullopt},
  };
  std::vector<jiv::claims::ClaimRecord> records;
  std::set<std::uint32_t> want;
  int i = 0;
  for (const auto& c : cases) {
    records.push_back(ttl_claim("test:k" + std::to_string(i++), c.holder));
    if (c.pid) want.insert(*c.pid);
  }
  // A holder of the form under another key is not a test run.
  records.push_back(ttl_claim("node:n1", "test-run:555"));
  seed_claims(records);
  // Comparing whole sets catches a wrongly accepted holder as well as a missed one.
  EXPECT_EQ(sc::test_pids(), want);
}

TEST(Price, ReportsSessionsWithTheirStagesBesideTheTopProcesses) {
  // All three are running processes. "lost" is left out of the census below, and that alone makes
  // its session unresolved.
  fx::Sleeper tester, worker, lost;
  fx::write_registry({
      fx::registry_row("tester", {{"harness_session_id", "s-test"}, {"pid", tester.pid()}, {"harness", "codex"},
                                  {"node", "n-own"}}),
      fx::registry_row("worker", {{"harness_session_id", "s-work"}, {"pid", worker.pid()}, {"harness", "codex"},
                                  {"node", "n-own"}}),
      fx::registry_row("lost", {{"harness_session_id", "s-lost"}, {"pid", lost.pid()}, {"harness", "codex"}}),
  });
  const std::vector<jiv::census::ProcRow> census = {
      fx::proc(tester.pid(), 1, "codex", 4096, 2.0),
      fx::proc(worker.pid(), 1, "codex", 2048, 1.0),
  };
  // Names the tester's pid, which is both its root and its census row.
  seed_claims({jiv::claims::testing::ttl_claim("test:cargo", "test-run:" + std::to_string(tester.pid()) + ":x")});

  // Without a backlog store no session has a phase; the test run still shows.
  auto plain = sc::price(price_home(), census);
  ASSERT_TRUE(plain) << plain.error();
  // The key order is checked through the iterator, since lookups by name would pass in any order.
  ASSERT_EQ(plain->size(), 3u);
  EXPECT_EQ(plain->begin().key(), "sessions");
  EXPECT_EQ(std::next(plain->begin()).key(), "unresolved");
  EXPECT_EQ(std::next(plain->begin(), 2).key(), "top_rss");
  const Json& sessions = (*plain)["sessions"];
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0]["session_id"], "s-test");
  EXPECT_EQ(sessions[0]["stage"], "test");
  EXPECT_EQ(sessions[1]["session_id"], "s-work");
  EXPECT_TRUE(sessions[1]["stage"].is_null());
  // The worker's pid is real, so its footprint can be read even though its census figures are
  // invented.
  EXPECT_EQ(sessions[1]["footprint_unread"], 0);
  EXPECT_EQ((*plain)["unresolved"], Json::parse(R"([{"session_id":"s-lost","node":null,"stage":null,
      "reason":"root pid not in process table"}])"));
  ASSERT_EQ((*plain)["top_rss"].size(), 2u);
  // The tester's 4096 KiB outranks the worker's 2048, and the top list carries the session it was
  // charged to.
  EXPECT_EQ((*plain)["top_rss"][0]["session_id"], "s-test");

  jiv::graph_test::seed({phase_node("n-w", open_phase("review", {{"node", "n-w"}})),
                         phase_node("n-t", open_phase("execute", {{"node", "n-t"}}))});
  // Both sessions now have an open phase. The test-run claim seeded earlier still holds, so s-test
  // must keep the stage "test" and its own node, while s-work takes both from its phase.
  seed_claims({node_lock("n-w", "s-work"), node_lock("n-t", "s-test")});
  auto phased = sc::price(price_home(), census);
  ASSERT_TRUE(phased) << phased.error();
  EXPECT_EQ((*phased)["sessions"][0]["stage"], "test");
  EXPECT_EQ((*phased)["sessions"][0]["node"], "n-own");
  EXPECT_EQ((*phased)["sessions"][1]["stage"], "review");
  EXPECT_EQ((*phased)["sessions"][1]["node"], "n-w");
}

TEST(Price, NoSessionsStillListsTheTopProcessesAndABrokenStoreFailsTheReport) {
  const std::vector<jiv::census::ProcRow> census = {fx::proc(5'000'001, 1, "/bin/a", 10)};
  auto empty = sc::price(price_home(), census);
  ASSERT_TRUE(empty) << empty.error();
  // The name is the last part of "/bin/a", and 10 KiB / 1024 is 0.009765625 MiB, which a double
  // holds exactly.
  EXPECT_EQ(empty->dump(), R"({"sessions":[],"unresolved":[],"top_rss":[{"name":"a","pid":5000001,)"
                           R"("rss_mb":0.009765625,"cpu_pct":0.0,"session_id":null}]})");

  // The same call that just succeeded must now fail with no partial report, though the top list
  // does not depend on the store.
  t::write_file(jiv::backlog::database_path(store_path()), std::string(4096, 'x'));
  auto failed = sc::price(price_home(), census);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind(store_path().string() + ": sqlite: ", 0), 0u) << failed.error();
}

// One writer process commits two open phases at a time and takes test-run
// claims while the report is read over and over: every read sees whole commits.
TEST(Price, ReadsWholeCommitsWhileAnotherProcessWrites) {
  const int rounds = 40;
  // Locks for all future rows are seeded before the writer starts. A row committed without its
  // claim would have no session, be skipped by open_phase_rows and make a whole commit look like
  // half of one.
  std::vector<jiv::claims::ClaimRecord> locks = {node_lock("seed-a", "s-w"), node_lock("seed-b", "s-w")};
  for (int i = 0; i < rounds; ++i)
    for (const char* half : {"a", "b"}) locks.push_back(node_lock("w" + std::to_string(i) + half, "s-w"));
  seed_claims(locks);
  jiv::graph_test::seed({phase_node("seed-a", open_phase("execute")), phase_node("seed-b", open_phase("review"))});
  pid_t writer = ::fork();
  if (writer == 0) {
    int code = 0;
    for (int i = 0; i < rounds; ++i) {
      // Both halves go into a single mutation; the even row count checked by the reader rests on
      // that.
      jiv::graph_store::Rows pair = {phase_node("w" + std::to_string(i) + "a", open_phase("execute")),
                                     phase_node("w" + std::to_string(i) + "b", open_phase("review"))};
      jiv::graph_store::apply_defaults(pair, false);
      // The step appends to the rows it is handed and answers write to have the change stored.
      jiv::graph_store::MutationStep step =
          [&](jiv::graph_store::Rows& rows) -> jiv::Result<jiv::graph_store::StepAnswer, jiv::graph_store::StoreError> {
        for (auto& r : pair) rows.push_back(r);
        return jiv::graph_store::StepAnswer::write;
      };
      if (!jiv::graph_store::mutate_rows(jiv::graph_test::graph(), std::chrono::seconds(30), std::nullopt, nullptr,
                                         step))
        code = 1;
      auto dir = jiv::claims_root::global_claims_dir();
      // The pids 1000 to 1039 differ by round, so the final set has one entry per round.
      if (!dir || !jiv::claims::testing::seed(
                      *dir, {jiv::claims::testing::ttl_claim("test:w" + std::to_string(i),
                                                             "test-run:" + std::to_string(1000 + i))}))
        code = 2;
    }
    ::_exit(code);
  }
  ASSERT_GT(writer, 0);
  int reads = 0, status = 0;
  bool done = false;
  std::size_t last_pairs = 0;
  while (!done) {
    // When this turns true the body still runs to its end, so the last read happens after the
    // writer has exited and must see its final commit.
    done = ::waitpid(writer, &status, WNOHANG) == writer;
    // A bound on reads instead of time; the writer is killed and reaped so that a hang leaves no
    // child behind.
    if (!done && reads > 200000) {
      ::kill(writer, SIGKILL);
      ::waitpid(writer, &status, 0);
      FAIL() << "the writer never finished";
    }
    // The empty census gives no processes to charge; the call checks that a full report succeeds
    // during writes.
    auto report = sc::price(price_home(), {});
    ASSERT_TRUE(report) << report.error();
    auto rows = sc::open_phase_rows(store_path());
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size() % 2, 0u) << "a commit seen in part";
    // Commits just add pairs, so a smaller count than before would mean a read of an older state.
    EXPECT_GE(rows->size() / 2, last_pairs);
    last_pairs = rows->size() / 2;
    ++reads;
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Forty rounds plus the seeded pair make 41.
  EXPECT_EQ(last_pairs, static_cast<std::size_t>(rounds + 1));
  EXPECT_EQ(sc::test_pids().size(), static_cast<std::size_t>(rounds));
  EXPECT_GT(reads, 0);
}
