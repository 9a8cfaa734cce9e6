// Batched loading of node parts against a real graph.db: the statements each
// batch runs (counted through SQLite's statement trace), what assembly takes
// out of the parts, and how one unreadable base row fails the batch.

#include <sqlite3.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "graph/store/graph_db.h"
#include "graph/store/table_bridge.h"
#include "graph/store/testing/graph_test_util.h"

namespace bl = jiv::backlog;
using jiv::graph_store::Json;

namespace {

// The statements a connection runs, by their SQL text as prepared.
struct StatementLog {
  std::vector<std::string> sql;
  static int on_trace(unsigned, void* self, void* stmt, void*) {
    const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    static_cast<StatementLog*>(self)->sql.push_back(text ? text : "");
    return 0;
  }
  void attach(jiv::store_conn::Conn& conn) { sqlite3_trace_v2(conn.raw(), SQLITE_TRACE_STMT, on_trace, this); }
  // Placeholder counts of the statements that read `table` by an id list.
  std::vector<size_t> batches(std::string_view table) const {
    std::vector<size_t> out;
    for (const auto& s : sql)
      if (s.find(std::string("FROM ") + std::string(table) + " WHERE") != std::string::npos &&
          s.find(" IN (") != std::string::npos)
        out.push_back(static_cast<size_t>(std::count(s.begin(), s.end(), '?')));
    return out;
  }
};

std::string id_of(int i) { return fmt::format("np-{:04x}", i); }

void seed_nodes(int n) {
  jiv::graph_store::Rows rows;
  for (int i = 0; i < n; ++i) {
    Json r = Json::object();
    r["id"] = id_of(i);
    r["title"] = "t";
    rows.push_back(std::move(r));
  }
  rows[0]["dispatch_verb"] = "/work";
  jiv::graph_test::seed(rows);
}

TEST(NodeParts, BaseRowsAreReadNineHundredIdsAStatement) {
  seed_nodes(901);
  auto conn = bl::read_connection(jiv::graph_test::graph());
  ASSERT_OK(conn);
  std::vector<std::string> ids;
  for (int i = 0; i < 901; ++i) ids.push_back(id_of(i));
  for (size_t count : {size_t{900}, size_t{901}}) {
    StatementLog log;
    log.attach(*conn);
    std::vector<std::string> some(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(count));
    auto parts = bl::nodes::load_parts_many(*conn, some, std::vector<std::string>{});
    ASSERT_OK(parts);
    EXPECT_EQ(log.batches("nodes"), count == 900 ? (std::vector<size_t>{900}) : (std::vector<size_t>{900, 1}));
    // Empty requested keys read the base rows only.
    EXPECT_TRUE(log.batches("node_dispatch").empty());
    EXPECT_EQ(log.sql.size(), log.batches("nodes").size());
  }
  sqlite3_trace_v2(conn->raw(), 0, nullptr, nullptr);
}

TEST(NodeParts, RequestedKeysDecideWhichPartsAreReadAndAssembled) {
  seed_nodes(3);
  auto conn = bl::read_connection(jiv::graph_test::graph());
  ASSERT_OK(conn);
  const std::vector<std::string> ids{id_of(0), id_of(1), id_of(0), "np-none"};
  StatementLog log;
  log.attach(*conn);
  auto title_only = bl::nodes::load_parts_many(*conn, ids, std::vector<std::string>{"title"});
  ASSERT_OK(title_only);
  EXPECT_TRUE(log.batches("node_dispatch").empty());
  auto node =
      bl::nodes::load_from_parts(**title_only, id_of(0), bl::model::NodeClaim{}, std::vector<std::string>{"title"});
  ASSERT_OK(node);
  ASSERT_TRUE(*node);
  EXPECT_FALSE((*node)->to_json().contains("dispatch_verb"));
  // Taken out: the second assembly of the same id finds nothing, as does an id without a row.
  auto again =
      bl::nodes::load_from_parts(**title_only, id_of(0), bl::model::NodeClaim{}, std::vector<std::string>{"title"});
  ASSERT_OK(again);
  EXPECT_FALSE(*again);
  auto none = bl::nodes::load_from_parts(**title_only, "np-none", bl::model::NodeClaim{}, std::nullopt);
  ASSERT_OK(none);
  EXPECT_FALSE(*none);

  log.sql.clear();
  auto dispatch = bl::nodes::load_parts_many(*conn, ids, std::vector<std::string>{"dispatch_verb"});
  ASSERT_OK(dispatch);
  EXPECT_EQ(log.batches("node_dispatch"), std::vector<size_t>{4});
  auto with_verb = bl::nodes::load_from_parts(**dispatch, id_of(0), bl::model::NodeClaim{},
                                              std::vector<std::string>{"dispatch_verb"});
  ASSERT_OK(with_verb);
  ASSERT_TRUE(*with_verb);
  EXPECT_EQ((*with_verb)->to_json()["dispatch_verb"], "/work");
  sqlite3_trace_v2(conn->raw(), 0, nullptr, nullptr);
}

TEST(NodeParts, OneUnreadableBaseRowFailsTheBatch) {
  seed_nodes(3);
  {
    auto w = bl::open_connection(jiv::graph_test::graph());
    ASSERT_OK(w);
    // A status no writer would store, put there behind the store's back.
    char* err = nullptr;
    int rc =
        sqlite3_exec(w->raw(), fmt::format("UPDATE nodes SET status = 'sideways' WHERE id = '{}'", id_of(1)).c_str(),
                     nullptr, nullptr, &err);
    ASSERT_EQ(rc, SQLITE_OK) << (err ? err : "");
  }
  auto conn = bl::read_connection(jiv::graph_test::graph());
  ASSERT_OK(conn);
  auto parts = bl::nodes::load_parts_many(*conn, {id_of(0), id_of(1), id_of(2)}, std::nullopt);
  ASSERT_FALSE(parts);
  EXPECT_NE(parts.error().message().find("sideways"), std::string::npos) << parts.error().message();
  // With a list to report it in, the other rows are still read.
  bl::nodes::Unreadable unreadable;
  auto listed = bl::nodes::load_parts_many(*conn, {id_of(0), id_of(1), id_of(2)}, std::nullopt, &unreadable);
  ASSERT_OK(listed);
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0].id, id_of(1));
}

}  // namespace
