/*
 * Pins the graph row reads against seeded stores: one test reads through the agents home, the
 * other two fix when a GraphRowsReuse scope may answer from the rows it kept. Each of those reads
 * once inside a scope, then changes the database by a commit or by a file swap, and reads again.
 * The row ids tell which rows came back, and in the commit test the count of opened connections
 * tells whether the graph was really read.
 */
#include "gc/sweep/graph_rows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "graph/store/graph_db.h"
#include "graph/store/testing/graph_test_util.h"
#include "home/paths/paths.h"

namespace jiv::gc_sweep {
namespace {

// Before the seeding the read must succeed with no rows: a graph that holds nothing yet is not an
// error.
TEST(GraphRows, TheGraphBesideTheAgentsHome) {
  auto none = read_graph_rows(paths::AgentsHome::from_env());
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  graph_test::seed(
      {*json_text::parse(R"({"id":"n1","status":"ready"})"), *json_text::parse(R"({"id":"n2","status":"done"})")});
  // A fatal assertion inside the seeding helper leaves just that helper, so the test has to stop
  // itself here.
  if (HasFatalFailure()) return;
  auto rows = read_graph_rows(paths::AgentsHome::from_env());
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0]["id"], "n1");
  EXPECT_EQ((*rows)[1]["status"], "done");
}

// A failed read gives an empty list, so it shows up as a mismatch against the expected ids instead
// of touching an absent value.
std::vector<std::string> graph_row_ids(const Result<std::vector<json_text::Json>, std::string>& rows) {
  std::vector<std::string> ids;
  if (rows)
    for (const auto& r : *rows) ids.push_back(r.value("id", ""));
  return ids;
}

TEST(GraphRowsReuse, ARepeatedReadIsAnsweredOnlyWhileNothingCommitted) {
  const auto graph = sweep_graph_path(paths::AgentsHome::from_env());
  graph_test::seed_at(graph, {*json_text::parse(R"({"id":"n1","status":"ready"})")});
  if (HasFatalFailure()) return;
  auto reads = [] { return backlog::connections_opened(); };
  {
    GraphRowsReuse outer;
    EXPECT_EQ(graph_row_ids(graph_node_rows(graph)), std::vector<std::string>{"n1"});
    // Taken after the first read, so that what this read opened, the watching connection included,
    // is not counted against the repeats.
    const auto after_first = reads();
    {
      // The inner scope takes the depth from 1 to 2 and back to 1; the kept rows must outlive it,
      // as the read after the block shows.
      GraphRowsReuse inner;
      EXPECT_EQ(graph_row_ids(graph_node_rows(graph)), std::vector<std::string>{"n1"});
    }
    EXPECT_EQ(graph_row_ids(graph_node_rows(graph)), std::vector<std::string>{"n1"});
    EXPECT_EQ(reads(), after_first) << "nothing committed: no further read of the graph";

    // A commit in between (any writer's): the next read sees it.
    graph_test::seed_at(graph, {*json_text::parse(R"({"id":"n2","status":"ready"})")});
    if (HasFatalFailure()) return;
    // Counted after the seeding, so connections opened by the seeding itself cannot pass for the
    // fresh read.
    const auto before = reads();
    EXPECT_EQ(graph_row_ids(graph_node_rows(graph)), (std::vector<std::string>{"n1", "n2"}));
    EXPECT_GT(reads(), before);
  }
  // Outside a scope every call reads.
  const auto before = reads();
  EXPECT_EQ(graph_row_ids(graph_node_rows(graph)), (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(graph_row_ids(graph_node_rows(graph)), (std::vector<std::string>{"n1", "n2"}));
  EXPECT_GE(reads(), before + 2);
}

TEST(GraphRowsReuse, ADatabaseReplacedUnderThePathIsReadAfresh) {
  const auto graph = sweep_graph_path(paths::AgentsHome::from_env());
  graph_test::seed_at(graph, {*json_text::parse(R"({"id":"old","status":"ready"})")});
  if (HasFatalFailure()) return;
  GraphRowsReuse reuse;
  EXPECT_EQ(graph_row_ids(graph_node_rows(graph)), std::vector<std::string>{"old"});
  // A restore moves another database in under the same name: a new file, whose
  // wal-index header may well read as the old one's did.
  const auto db = backlog::database_path(graph);
  const auto other = testing::tree() / "other" / "graph.json";
  graph_test::seed_at(other, {*json_text::parse(R"({"id":"new","status":"ready"})")});
  if (HasFatalFailure()) return;
  backlog::close_kept();
  const auto other_db = backlog::database_path(other);
  // The side files move with the database, since in WAL mode commits may still lie in "-wal". The
  // old ones are removed first, or a leftover would sit beside a database it does not belong to.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    std::filesystem::remove(db.string() + suffix, ec);
    if (std::filesystem::exists(other_db.string() + suffix))
      std::filesystem::rename(other_db.string() + suffix, db.string() + suffix);
  }
  // The graph path is unchanged, so it is the device and inode comparison in header_now that drops
  // the kept rows.
  EXPECT_EQ(graph_row_ids(graph_node_rows(graph)), std::vector<std::string>{"new"});
}

}  // namespace
}  // namespace jiv::gc_sweep
