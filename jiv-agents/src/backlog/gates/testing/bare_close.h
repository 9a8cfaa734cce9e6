#pragma once
// The check each program's wiring test makes: a node closed without evidence
// through the program's own write path is refused with the done-evidence
// gate's text, and the node is still open afterwards.

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "graph/store/graph_store.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::gates_testing {

/// The start of the refusal of a bare close of `id`.
inline std::string bare_close_refusal(const std::string& id) {
  return "refused: " + id + " would close done with no record of why.";
}

/// Seeds an open node "n-1" into the test graph, has `close` close it through
/// a program's write path (answering the refusal text, or none when it wrote),
/// and checks that the close was refused and nothing written.
inline void expect_bare_close_refused(
    const std::function<std::optional<std::string>(const graph_store::Json& open_row)>& close) {
  namespace gs = graph_store;
  jiv::graph_test::seed({gs::Json{{"id", "n-1"}, {"title", "An open node"}}});
  auto rows = gs::read_rows(jiv::graph_test::graph());
  ASSERT_TRUE(rows) << rows.error().message();
  auto refusal = close(*gs::find_row(*rows, "n-1"));
  ASSERT_TRUE(refusal) << "the close was written";
  EXPECT_EQ(refusal->rfind(bare_close_refusal("n-1"), 0), 0u) << *refusal;
  auto after = gs::read_rows(jiv::graph_test::graph());
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_TRUE((*gs::find_row(*after, "n-1"))["completed_at"].is_null());
}

}  // namespace jiv::gates_testing
