// Importing findings is safe to repeat: a finding already present anywhere, or
// already resolved, writes nothing.

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "graph/store/testing/graph_test_util.h"
#include "graph/writes/finding_import.h"

namespace finding_import_test {

namespace fi = jiv::backlog::findings;
namespace gs = jiv::graph_store;
using gs::Json;
using gs::Rows;
using jiv::graph_test::graph;

jiv::backlog::model::Finding finding(const char* id) {
  jiv::backlog::model::Finding f;
  f.finding_id = id;
  f.body = std::string("Body of ") + id;
  f.created_at = "2025-02-01T00:00:00Z";
  f.source_harness = "claude";
  return f;
}

Json findings_of(const char* id) {
  auto rows = gs::read_rows(graph());
  EXPECT_TRUE(rows);
  const Json* r = rows ? gs::find_row(*rows, id) : nullptr;
  return r && r->contains("findings") ? (*r)["findings"] : Json(nullptr);
}

void seed_two() {
  Rows rows;
  for (const char* id : {"n1", "n2"}) {
    Json r = Json::object();
    r["id"] = id;
    r["title"] = std::string("Node ") + id;
    rows.push_back(r);
  }
  jiv::graph_test::seed(rows);
}

TEST(FindingImport, OnceAcrossTheWholeStore) {
  seed_two();
  ASSERT_OK_AND_ASSIGN(bool first, fi::import_finding(graph(), "n1", finding("f-1")));
  EXPECT_TRUE(first);
  Json list = findings_of("n1");
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["finding_id"], "f-1");
  EXPECT_EQ(list[0]["body"], "Body of f-1");

  ASSERT_OK_AND_ASSIGN(bool again, fi::import_finding(graph(), "n1", finding("f-1")));
  EXPECT_FALSE(again);
  EXPECT_EQ(findings_of("n1"), list);
  // The id already sits on n1, so n2 gets nothing.
  ASSERT_OK_AND_ASSIGN(bool elsewhere, fi::import_finding(graph(), "n2", finding("f-1")));
  EXPECT_FALSE(elsewhere);
  EXPECT_TRUE(findings_of("n2").is_null() || findings_of("n2").empty());
}

TEST(FindingImport, NodeIdIsExact) {
  seed_two();
  auto r = fi::import_finding(graph(), "N1", finding("f-2"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "node N1 not found");
}

TEST(FindingResolve, FirstResolutionStandsAndASessionlessOneClears) {
  seed_two();
  auto f = finding("f-3");
  f.resolved_by_session_id = "older";
  ASSERT_OK(fi::import_finding(graph(), "n2", f));
  ASSERT_OK_AND_ASSIGN(bool unknown, fi::import_resolve(graph(), "f-none", "2025-03-01T00:00:00Z", std::nullopt));
  EXPECT_FALSE(unknown);
  ASSERT_OK_AND_ASSIGN(bool first, fi::import_resolve(graph(), "f-3", "2025-03-01T00:00:00Z", std::nullopt));
  EXPECT_TRUE(first);
  Json got = findings_of("n2")[0];
  EXPECT_EQ(got["resolved_at"], "2025-03-01T00:00:00Z");
  EXPECT_FALSE(got.contains("resolved_by_session_id") && !got["resolved_by_session_id"].is_null());
  ASSERT_OK_AND_ASSIGN(bool second, fi::import_resolve(graph(), "f-3", "2025-04-01T00:00:00Z", std::string("s")));
  EXPECT_FALSE(second);
  EXPECT_EQ(findings_of("n2")[0]["resolved_at"], "2025-03-01T00:00:00Z");
}

}  // namespace finding_import_test
