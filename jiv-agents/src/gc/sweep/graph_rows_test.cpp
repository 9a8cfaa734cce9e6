#include "gc/sweep/graph_rows.h"

#include <gtest/gtest.h>

#include "graph/store/testing/graph_test_util.h"
#include "home/paths/paths.h"

namespace jiv::gc_sweep {
namespace {

TEST(GraphRows, TheGraphBesideTheAgentsHome) {
  auto none = read_graph_rows(paths::AgentsHome::from_env());
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  graph_test::seed(
      {*json_text::parse(R"({"id":"n1","status":"ready"})"), *json_text::parse(R"({"id":"n2","status":"done"})")});
  if (HasFatalFailure()) return;
  auto rows = read_graph_rows(paths::AgentsHome::from_env());
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0]["id"], "n1");
  EXPECT_EQ((*rows)[1]["status"], "done");
}

}  // namespace
}  // namespace jiv::gc_sweep
