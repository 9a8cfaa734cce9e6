/*
 * Checks two things read from the stored graph: a counter for each row that moves when the row
 * changes, and the stamp of the rendered version. Both tests seed the store, write to it and
 * compare what the readers return before and after.
 */
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "graph/store/graph_db.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::backlog {
namespace {

namespace fs = std::filesystem;
using Versions = std::map<std::string, std::int64_t>;

TEST(RowVersions, EachRowsOwnCounterByIdsInChunks) {
  graph_store::Rows rows;
  for (int i = 0; i < 905; ++i)
    rows.push_back(json_text::Json::parse(fmt::format(R"({{"id":"n-{:04d}","title":"T{}"}})", i, i)));
  graph_test::seed(rows);
  const fs::path graph = graph_test::graph();
  auto all = row_versions(graph, std::nullopt);
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 905u);
  // One row written again: only its counter moves.
  const std::int64_t before = all->at("n-0003");
  // The callback walks all rows but alters one title, so the equal counter of n-0004 below shows
  // that a mutation over the whole graph leaves an unchanged row's counter alone.
  ASSERT_TRUE(graph_test::whole_mutation(graph, std::nullopt, [](graph_store::Rows& rs) {
    for (auto& r : rs)
      if (r.value("id", "") == "n-0003") r["title"] = "Changed";
  }));
  auto after = row_versions(graph, std::nullopt);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->at("n-0003"), before + 1);
  EXPECT_EQ(after->at("n-0004"), all->at("n-0004"));
  // 901 ids asked, across two statements per table; an unknown id and an id in
  // other letter case are simply absent.
  std::vector<std::string> ids;
  for (int i = 0; i < 899; ++i) ids.push_back(fmt::format("n-{:04d}", i));
  ids.push_back("n-9999");
  ids.push_back("N-0904");
  ids.push_back("n-0904");
  auto some = row_versions(graph, ids);
  ASSERT_TRUE(some) << some.error();
  // n-0000 to n-0898 are 899 ids and n-0904 makes 900; the other two match no row.
  EXPECT_EQ(some->size(), 900u);
  EXPECT_TRUE(some->contains("n-0904"));
  EXPECT_FALSE(some->contains("n-9999"));
  // This row exists but was not asked for.
  EXPECT_FALSE(some->contains("n-0900"));
  // An empty list asks for no rows, unlike nullopt, which asks for all of them.
  auto none = row_versions(graph, std::vector<std::string>{});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Versions{});
}

TEST(RowVersions, TheRenderedVersion) {
  const fs::path graph = graph_test::graph();
  auto absent = rendered_version(graph);
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_EQ(*absent, std::nullopt);
  // Has to stand before the seeding, which creates the database: merely asking for the version
  // must not create one.
  EXPECT_FALSE(fs::exists(database_path(graph)));
  graph_test::seed({json_text::Json::parse(R"({"id":"n-1","title":"T"})")});
  auto unset = rendered_version(graph);
  ASSERT_TRUE(unset) << unset.error();
  // The database exists now but carries no stamp, which reads the same as a missing database.
  EXPECT_EQ(*unset, std::nullopt);
  auto conn = open_connection(graph);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(stamp_meta(*conn, "rendered_version", "v-7"));
  EXPECT_EQ(*rendered_version(graph), std::optional<std::string>("v-7"));
}

}  // namespace
}  // namespace jiv::backlog
