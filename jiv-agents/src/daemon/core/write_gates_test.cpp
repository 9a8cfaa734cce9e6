// The daemon's wiring puts the backlog's write gates on every node-row write it
// makes (its launch claims and claim rows take the single-row write): without
// it, every close of a node without evidence would pass.
#include <gtest/gtest.h>

#include "daemon/core/entry.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::daemon {
namespace {

namespace gs = graph_store;

TEST(DaemonWiring, ABareCloseThroughTheSingleRowWriteIsRefused) {
  jiv::graph_test::seed({gs::Json{{"id", "n-1"}, {"title", "An open node"}}});
  wire_process();
  auto closed = backlog::mutate_single_row(jiv::graph_test::graph(), "close", [](gs::Rows& rows) -> Result<bool, backlog::DbError> {
    (*gs::find_row(rows, "n-1"))["completed_at"] = "2026-02-02T00:00:00Z";
    return true;
  });
  gs::write_gates() = {};
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message().rfind("refused: n-1 would close done with no record of why.", 0), 0u)
      << closed.error().message();
  auto rows = gs::read_rows(jiv::graph_test::graph());
  ASSERT_TRUE(rows);
  EXPECT_TRUE((*gs::find_row(*rows, "n-1"))["completed_at"].is_null());
}

}  // namespace
}  // namespace jiv::daemon
