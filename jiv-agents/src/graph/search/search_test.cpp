#include "graph/search/search.h"

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "graph/db/search_index.h"
#include "graph/store/graph_db.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::backlog {
namespace {

using Ids = std::vector<std::string>;

Json node(const char* id, const char* title, const char* details) {
  return Json{{"id", id}, {"title", title}, {"details", details}, {"type", "task"}, {"priority", "p2"}};
}

void seed_backlog() {
  graph_test::seed({node("ab-0001", "Parser rewrite", "tokenizer speedup for large files"),
                    node("ab-0002", "Socket flake", "the parser test fails under load"),
                    node("ab-0003", "Docs", "nothing to see")});
  auto c = open(graph_test::graph());
  ASSERT_OK(c);
  // Rows the node model could not take are kept whole and searched as text.
  ASSERT_OK(
      c->exec("INSERT INTO nodes_raw (id, ordinal, body) VALUES\n"
              "  ('ab-0090', 90, '{\"id\":\"ab-0090\",\"title\":\"O''Brien parser notes\",\"weird\":1}'),\n"
              "  ('ab-0091', 91, '{\"id\":\"ab-0091\",\"title\":\"100% parser\"}'),\n"
              "  ('ab-0001', 99, '{\"id\":\"ab-0001\",\"title\":\"Parser twin\"}');"));
}

Ids find(std::string_view q, std::optional<std::int64_t> limit = std::nullopt) {
  auto r = search::search(graph_test::graph(), q, limit);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : Ids{};
}

TEST(Search, FindsWordsOfTitleAndDetailsThenRawRows) {
  seed_backlog();
  const std::pair<const char*, Ids> cases[] = {
      {"tokenizer", {"ab-0001"}},
      {"  SOCKET  ", {"ab-0002"}},
      {"parser load", {"ab-0002"}},                  // every term is required
      {"parse", {"ab-0090", "ab-0091", "ab-0001"}},  // whole words in the index, substrings in raw rows
      {"O'Brien", {"ab-0090"}},                      // a quote is literal in the raw-row query
      {"say \"hi", {}},                              // a double quote is part of the term, never FTS syntax
      {"weird", {"ab-0090"}},                        // raw bodies match keys too
      {"   \t ", {}},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(find(q), want) << q;
  // Index hits come first; a raw twin of an indexed node is listed once; raw
  // rows follow in ordinal order.
  Ids all = find("parser");
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(Ids(all.begin() + 2, all.end()), (Ids{"ab-0090", "ab-0091"}));
  EXPECT_EQ(Ids(all.begin(), all.begin() + 2) == (Ids{"ab-0001", "ab-0002"}) ||
                Ids(all.begin(), all.begin() + 2) == (Ids{"ab-0002", "ab-0001"}),
            true);
}

TEST(Search, EachReadTakesTheWholeLimit) {
  seed_backlog();
  EXPECT_EQ(find("parser", 1).size(), 2u);
  EXPECT_EQ(find("parser", 0).size(), 0u);
  EXPECT_EQ(find("parser", -3).size(), 4u);
  EXPECT_EQ(search::raw_query({"a", "b"}, std::nullopt),
            "SELECT id FROM nodes_raw WHERE 1=1 AND body LIKE '%' || ?1 || '%' AND body LIKE '%' || ?2 || '%' "
            "ORDER BY ordinal, id");
  EXPECT_EQ(search::raw_query({"a"}, -1),
            "SELECT id FROM nodes_raw WHERE 1=1 AND body LIKE '%' || ?1 || '%' "
            "ORDER BY ordinal, id");
  EXPECT_EQ(search::raw_query({"a"}, 5).substr(search::raw_query({"a"}, 5).size() - 8), " LIMIT 5");
  EXPECT_EQ(search::match_expression({"say", "\"hi"}), "\"say\" \"\"\"hi\"");
}

TEST(Search, TheIndexFollowsEditsAndDeletes) {
  seed_backlog();
  auto c = open(graph_test::graph());
  ASSERT_OK(c);
  ASSERT_OK(c->exec("UPDATE nodes SET title = 'Lexer rewrite', description = 'grammar work' WHERE id = 'ab-0001'"));
  EXPECT_EQ(find("lexer"), Ids{"ab-0001"});
  EXPECT_EQ(find("tokenizer"), Ids{});
  ASSERT_OK(c->exec("DELETE FROM nodes WHERE id = 'ab-0003'"));
  EXPECT_EQ(find("docs"), Ids{});
  // A rebuild gives the same answers as the triggers kept.
  ASSERT_OK(search_index::rebuild(*c));
  EXPECT_EQ(find("lexer"), Ids{"ab-0001"});
}

// A database whose index went missing gets it back, filled, on its next open.
TEST(Search, AMissingIndexIsRestoredByTheNextOpen) {
  seed_backlog();
  {
    auto c = open(graph_test::graph());
    ASSERT_OK(c);
    ASSERT_OK(c->exec("DROP TABLE nodes_fts"));
  }
  EXPECT_EQ(find("tokenizer"), Ids{"ab-0001"});
}

// An index that cannot answer fails the search; the raw rows are no fallback.
TEST(Search, AFailingIndexQueryFailsTheWholeSearch) {
  seed_backlog();
  {
    auto c = open(graph_test::graph());
    ASSERT_OK(c);
    ASSERT_OK(c->exec("DROP TABLE nodes_fts; CREATE VIRTUAL TABLE nodes_fts USING fts5(title)"));
  }
  auto r = search::search(graph_test::graph(), "O'Brien");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("no such column: id"), std::string::npos) << r.error().message();
}

TEST(Search, ANewIndexIsFilledAndAnExistingOneLeftAlone) {
  seed_backlog();
  auto c = open(graph_test::graph());
  ASSERT_OK(c);
  ASSERT_OK(
      c->exec("DROP TABLE nodes_fts; DROP TRIGGER nodes_fts_ai; DROP TRIGGER nodes_fts_ad; "
              "DROP TRIGGER nodes_fts_au;"));
  ASSERT_OK(search_index::ensure_table(*c));
  EXPECT_EQ(find("tokenizer"), Ids{"ab-0001"});
  // An existing index is not rebuilt: an entry removed behind its back stays removed.
  ASSERT_OK(
      c->exec("INSERT INTO nodes_fts(nodes_fts, rowid, id, title, slug, description) SELECT 'delete', rowid, "
              "id, title, slug, description FROM nodes WHERE id = 'ab-0001'"));
  ASSERT_OK(search_index::ensure_table(*c));
  EXPECT_EQ(find("tokenizer"), Ids{});
}

}  // namespace
}  // namespace jiv::backlog
