#pragma once
// Test fixture for the graph area: the default graph path of the test tree and
// the schema stopgap, as gtest assertions.

#include <filesystem>

#include <gtest/gtest.h>

#include "graph_get.h"
#include "graph_schema_stopgap.h"

namespace jiv::graph_test {

inline std::filesystem::path graph() { return graph_get::default_graph_path(); }

inline void ensure_schema() {
  auto err = ensure_missing_schema();
  ASSERT_EQ(err, "");
}

}  // namespace jiv::graph_test
