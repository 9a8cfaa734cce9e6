// Node reads under concurrent writers: real processes write one row's title and
// directory together while the test reads the row through the seed lookup and
// through graph-get; every read must see one write whole, never a mix of two.

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "graph/api/node_reading.h"
#include "graph/nodes/node_seed.h"
#include "graph/store/table_bridge.h"
#include "graph/store/testing/graph_test_util.h"

namespace gs = jiv::graph_store;
using gs::Json;
using gs::Rows;

namespace {

// Eight processes with 15 writes each give 120 competing changes to one row.
constexpr int kWriters = 8;
constexpr int kWritesEach = 15;

// The parent gets the child's pid back at once. The child does its writes, reports success through
// its exit code and never returns to the caller.
pid_t writer(int w) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int code = 0;
  try {
    for (int k = 1; k <= kWritesEach && code == 0; ++k) {
      // One tag goes into all three fields: w3-7 gives /nowhere/w3-7 and w3-7.md, so a mix of two
      // writes shows up as fields that disagree.
      const std::string tag = fmt::format("w{}-{}", w, k);
      auto r = jiv::backlog::mutate_single_row(jiv::graph_test::graph(), "reads_test",
                                               [&](Rows& rows) -> jiv::Result<bool, jiv::backlog::DbError> {
                                                 Json* row = gs::find_row(rows, "ab-12cd");
                                                 if (!row) return false;
                                                 (*row)["title"] = tag;
                                                 (*row)["cwd"] = "/nowhere/" + tag;
                                                 (*row)["plan_path"] = tag + ".md";
                                                 return true;
                                               });
      if (!r) code = 1;
    }
  } catch (...) {
    // An exception must not leave this function, or the child would go on running the parent's
    // test.
    code = 1;
  }
  // Skips exit handlers and static destructors, which belong to the test process the child was
  // copied from.
  _exit(code);
}

TEST(NodeReadsUnderWriters, EveryReadSeesOneWriteWhole) {
  // The starting row follows the same pattern, so reads made before the first write pass the same
  // comparison.
  jiv::graph_test::seed(
      {Json::parse(R"({"id":"ab-12cd","title":"w0-0","cwd":"/nowhere/w0-0","plan_path":"w0-0.md"})")});
  std::vector<pid_t> pids;
  for (int w = 1; w <= kWriters; ++w) pids.push_back(writer(w));

  int reads = 0, mixed = 0;
  std::set<std::string> seen;
  auto all_done = [&] {
    for (auto& p : pids)
      if (p > 0) {
        int status = 0;
        // WNOHANG keeps the reader from blocking. A finished child is marked -1 so it is not
        // waited for again.
        if (waitpid(p, &status, WNOHANG) == p) {
          EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer failed";
          p = -1;
        }
      }
    for (auto p : pids)
      if (p > 0) return false;
    return true;
  };
  bool last_round = false;
  while (!last_round) {
    // Asked before the read, so one more read follows the end of the last writer.
    last_round = all_done();
    Rows rows = jiv::node_seed::backlog_rows(jiv::graph_test::graph(), "ab-12cd", {"id", "title", "cwd", "plan_path"});
    ASSERT_EQ(rows.size(), 1u);
    jiv::node_reading::attach_reading(rows);
    const std::string title = rows[0]["title"].get<std::string>();
    ++reads;
    seen.insert(title);
    if (rows[0]["cwd"] != "/nowhere/" + title || rows[0]["plan_path"] != title + ".md") ++mixed;
    EXPECT_EQ(rows[0].begin().key(), "_reading");
  }
  EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
  EXPECT_GT(reads, 0);
  // Every write landed: the final row is some writer's last write.
  Rows final_rows = jiv::node_seed::backlog_rows(jiv::graph_test::graph(), "ab-12cd", {"id", "title"});
  ASSERT_EQ(final_rows.size(), 1u);
  // Cuts the writer's number off: w3-15 becomes -15, whichever writer came last.
  EXPECT_EQ(final_rows[0]["title"].get<std::string>().substr(final_rows[0]["title"].get<std::string>().find('-')),
            fmt::format("-{}", kWritesEach));
}

}  // namespace
