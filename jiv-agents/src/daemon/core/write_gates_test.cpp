// The daemon's wiring puts the backlog's write gates on every node-row write it
// makes (its launch claims and claim rows take the single-row write): without
// it, every close of a node without evidence would pass.
#include <gtest/gtest.h>

#include "backlog/gates/testing/bare_close.h"
#include "daemon/core/entry.h"

namespace jiv::daemon {
namespace {

namespace gs = graph_store;

TEST(DaemonWiring, ABareCloseThroughTheSingleRowWriteIsRefused) {
  gates_testing::expect_bare_close_refused([](const gs::Json&) -> std::optional<std::string> {
    wire_process();
    auto closed = backlog::mutate_single_row(jiv::graph_test::graph(), "close",
                                             [](gs::Rows& rows) -> Result<bool, backlog::DbError> {
                                               (*gs::find_row(rows, "n-1"))["completed_at"] = "2026-02-02T00:00:00Z";
                                               return true;
                                             });
    gs::write_gates() = {};
    if (closed) return std::nullopt;
    return closed.error().message();
  });
}

}  // namespace
}  // namespace jiv::daemon
