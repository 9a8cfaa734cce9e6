// Eight writer processes on one store: every named write lands exactly once,
// none is lost to another writer's version, and a contested supersession has
// one winner.

#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "graph/store/testing/graph_test_util.h"
#include "graph/writes/finding_import.h"
#include "graph/writes/maintenance_writes.h"
#include "graph/writes/workflows.h"

namespace concurrent_writes_test {

namespace gs = jiv::graph_store;
namespace wf = jiv::backlog::workflows;
using gs::Json;
using gs::Rows;
using jiv::graph_test::graph;

// Together these give 8 * 3 = 24 findings on the shared node.
constexpr int kWriters = 8;
constexpr int kEach = 3;

// Runs `body(i)` in `kWriters` child processes at once; their exit codes.
template <typename F>
std::vector<int> in_processes(F body) {
  // The pipe is a starting gate and never carries data. Children block in `read` until no process
  // holds the write end, and then all of them see end of file together.
  int go[2];
  EXPECT_EQ(pipe(go), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < kWriters; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      // A child inherits the write end as well. If it kept its copy open, the end of file would
      // never come and all the children would wait forever.
      close(go[1]);
      char c;
      // All start together once the parent closes its end.
      (void)!read(go[0], &c, 1);
      // `_exit` ends the child without running the exit handlers or flushing the buffers it copied
      // from the test process.
      _exit(body(i));
    }
    pids.push_back(pid);
  }
  close(go[0]);
  // This opens the gate, so it must come before the waiting below: the parent would otherwise wait
  // for children that are still waiting for it.
  close(go[1]);
  std::vector<int> codes;
  for (pid_t p : pids) {
    int st = 0;
    waitpid(p, &st, 0);
    // A child killed by a signal gets a code that no body returns, for example 128 + 9 = 137, so a
    // crash is not taken for a result.
    codes.push_back(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
  }
  return codes;
}

// The writers contend on "hub", where each adds its own findings, and then write to a row of their
// own. A write that replaced the list from an old read would drop another writer's findings.
TEST(ConcurrentWrites, NoUpdateIsLostOnAContestedRow) {
  Rows seed;
  seed.push_back(Json::parse(R"({"id":"hub","title":"Shared node"})"));
  for (int i = 0; i < kWriters; ++i)
    seed.push_back(Json::parse(fmt::format(R"({{"id":"w{}","title":"Writer {}"}})", i, i)));
  jiv::graph_test::seed(seed);

  // Assertions in a child would not reach the parent's test result, so each step reports by its
  // own exit code: 10 to 12 name the failed finding, 20 the queueing and 30 the mission flag.
  auto codes = in_processes([](int i) {
    for (int k = 0; k < kEach; ++k) {
      jiv::backlog::model::Finding f;
      f.finding_id = fmt::format("f-{}-{}", i, k);
      f.body = "found";
      auto r = jiv::backlog::findings::import_finding(graph(), "hub", f);
      // A write that succeeds but reports no change also counts as a failure, since each finding
      // id is new.
      if (!r || !*r) return 10 + k;
    }
    if (!wf::queue_nodes(graph(), {fmt::format("w{}", i)}, std::string("busy"))) return 20;
    auto m = jiv::backlog::advance_cli::mission_active_at(graph(), fmt::format("w{}", i), true);
    if (!m || !*m) return 30;
    return 0;
  });
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(codes[i], 0) << "writer " << i;

  ASSERT_OK_AND_ASSIGN(Rows rows, gs::read_rows(graph()));
  const Json& hub = *gs::find_row(rows, "hub");
  ASSERT_TRUE(hub["findings"].is_array());
  std::set<std::string> ids;
  for (const auto& f : hub["findings"]) ids.insert(f["finding_id"].get<std::string>());
  // The set shows that all 24 ids arrived. The list size on the next line shows that none was
  // written twice, which the set alone would hide.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kWriters * kEach));
  EXPECT_EQ(hub["findings"].size(), static_cast<size_t>(kWriters * kEach));
  for (int i = 0; i < kWriters; ++i) {
    const Json& w = *gs::find_row(rows, fmt::format("w{}", i));
    EXPECT_TRUE(w["queued_at"].is_string()) << i;
    EXPECT_EQ(w["mission_active"], true) << i;
  }
}

// All the writers name the same old node, each with a different successor. The check then looks at
// both ends of the link, so a loser that left a half-written link on its own row would be found.
TEST(ConcurrentWrites, RacingSupersessionsOfOneNodeHaveOneWinner) {
  Rows seed;
  seed.push_back(Json::parse(R"({"id":"old","title":"Old node"})"));
  for (int i = 0; i < kWriters; ++i)
    seed.push_back(Json::parse(fmt::format(R"({{"id":"new{}","title":"New {}"}})", i, i)));
  jiv::graph_test::seed(seed);

  auto codes = in_processes([](int i) {
    std::ostringstream err;
    wf::SupersedeState state;
    state.err = &err;
    auto run = wf::supersede_node(graph(), {fmt::format("new{}", i), "old", "replaced", {"src"}, {}, false}, state);
    // Exit code 1 counts as losing the race only with this message. Another refusal becomes 9,
    // which is neither winner nor loser and makes the counts below fail.
    if (run.exit_code == 1 && err.str().find("it is already superseded by new") == std::string::npos) return 9;
    return run.exit_code;
  });
  int winners = 0, losers = 0;
  for (int c : codes) {
    if (c == 0) ++winners;
    if (c == 1) ++losers;
  }
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(losers, kWriters - 1);
  ASSERT_OK_AND_ASSIGN(Rows rows, gs::read_rows(graph()));
  std::string successor = (*gs::find_row(rows, "old"))["superseded_by"];
  // Exactly one new node may point back at the old one, and it must be the one the old node names.
  int linked = 0;
  for (int i = 0; i < kWriters; ++i) {
    const Json& n = *gs::find_row(rows, fmt::format("new{}", i));
    if (n.contains("supersedes") && n["supersedes"].is_array() && !n["supersedes"].empty()) {
      ++linked;
      EXPECT_EQ(fmt::format("new{}", i), successor);
    }
  }
  EXPECT_EQ(linked, 1);
}

}  // namespace concurrent_writes_test
