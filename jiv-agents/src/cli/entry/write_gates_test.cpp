// The program's wiring puts the backlog's write gates on every node-row write:
// without it, every close of a node without evidence would pass.
#include <gtest/gtest.h>

#include "cli/entry/entry.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::entry {
namespace {

namespace gs = graph_store;

TEST(EntryWiring, ABareCloseThroughTheStoreIsRefused) {
  jiv::graph_test::seed({gs::Json{{"id", "n-1"}, {"title", "An open node"}}});
  wire_process();
  auto closed = gs::mutate_rows(jiv::graph_test::graph(), std::chrono::seconds(5), std::nullopt, nullptr,
                                [](gs::Rows& rows) -> Result<gs::StepAnswer, gs::StoreError> {
                                  (*gs::find_row(rows, "n-1"))["completed_at"] = "2026-02-02T00:00:00Z";
                                  return gs::StepAnswer::write;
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
}  // namespace jiv::entry
