// The program's wiring puts the backlog's write gates on every node-row write:
// without it, every close of a node without evidence would pass.
#include <gtest/gtest.h>

#include "backlog/gates/testing/bare_close.h"
#include "cli/entry/entry.h"

namespace jiv::entry {
namespace {

namespace gs = graph_store;

TEST(EntryWiring, ABareCloseThroughTheStoreIsRefused) {
  gates_testing::expect_bare_close_refused([](const gs::Json&) -> std::optional<std::string> {
    wire_process();
    auto closed = gs::mutate_rows(jiv::graph_test::graph(), std::chrono::seconds(5), std::nullopt, nullptr,
                                  [](gs::Rows& rows) -> Result<gs::StepAnswer, gs::StoreError> {
                                    (*gs::find_row(rows, "n-1"))["completed_at"] = "2026-02-02T00:00:00Z";
                                    return gs::StepAnswer::write;
                                  });
    gs::write_gates() = {};
    if (closed) return std::nullopt;
    return closed.error().message();
  });
}

}  // namespace
}  // namespace jiv::entry
