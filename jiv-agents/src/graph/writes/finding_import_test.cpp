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

// The step alone, over rows where the holder of the id comes after the node
// imported into, or where the node is missing: a held id writes nothing either way.
TEST(FindingImport, AnIdHeldByAnyRowWritesNothingWhereverTheRowsSit) {
  auto row = [](const char* id, std::vector<const char*> held) {
    Json r = Json::object();
    r["id"] = id;
    r["title"] = std::string("Node ") + id;
    if (!held.empty()) {
      Json list = Json::array();
      for (const char* f : held) list.push_back(Json{{"finding_id", f}, {"body", "held"}});
      r["findings"] = list;
    }
    return r;
  };
  struct Case {
    const char* node;
    const char* finding;
    bool refused;
    bool written;
  };
  const Case cases[] = {
      {"n1", "f-9", false, false},     // held by n3, after n1
      {"n2", "f-9", false, false},     // held by n3, after n2
      {"n3", "f-9", false, false},     // held by n3 itself
      {"gone", "f-9", false, false},   // held, so the missing node is not looked for
      {"gone", "f-new", true, false},  // not held: the missing node is refused
      {"n2", "f-new", false, true},    // written onto n2 alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.node) + " " + c.finding);
    Rows rows{row("n1", {}), row("n2", {"f-1"}), row("n3", {"f-2", "f-9"})};
    gs::apply_defaults(rows, false);  // as the write frame hands them to the step
    gs::ensure_slugs(rows);
    const Rows before = rows;
    auto answer = fi::import_finding_step(c.node, finding(c.finding))(rows);
    if (c.refused) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message(), std::string("node ") + c.node + " not found");
      continue;
    }
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer == gs::StepAnswer::write, c.written);
    for (size_t i = 0; i < rows.size(); ++i) {
      if (c.written && rows[i]["id"] == c.node) {
        ASSERT_EQ(rows[i]["findings"].size(), before[i]["findings"].size() + 1);
        EXPECT_EQ(rows[i]["findings"].back()["finding_id"], c.finding);
      } else {
        EXPECT_EQ(rows[i], before[i]);
      }
    }
  }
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

// The resolution goes to the first node that decodes and holds the id; a row
// that names it but does not decode, or names it only in another field, is
// passed over.
TEST(FindingResolve, FirstDecodableHolderTakesTheResolution) {
  auto node = [](const char* id, Json findings) {
    Json r = Json::object();
    r["id"] = id;
    r["title"] = std::string("Node ") + id;
    if (!findings.is_null()) r["findings"] = std::move(findings);
    return r;
  };
  auto item = [](const char* fid) { return Json::object({{"finding_id", fid}, {"body", "b"}}); };
  struct Case {
    const char* name;
    std::vector<Json> rows;
    bool written;
    const char* resolved_on;  // the node whose f-9 carries the resolution
  };
  Json broken = node("bad", Json::array({item("f-9")}));
  Json elsewhere = node("other", Json::array({item("f-1")}));
  elsewhere["note"] = "f-9";
  const Case cases[] = {
      {"undecodable first holder", {broken, node("good", Json::array({item("f-9")}))}, true, "good"},
      {"two holders, first wins",
       {node("a", Json::array({item("f-1"), item("f-9")})), node("b", Json::array({item("f-9")}))},
       true,
       "a"},
      {"id only outside the list", {elsewhere}, false, nullptr},
      {"only an undecodable holder", {broken}, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rows rows = c.rows;
    gs::apply_defaults(rows, false);
    gs::ensure_slugs(rows);  // stored rows carry their slugs
    for (auto& r : rows)
      if (r["id"] == "bad") r["status"] = 42;  // not representable as the typed model
    Rows before = rows;
    ASSERT_OK_AND_ASSIGN(gs::StepAnswer answer,
                         fi::import_resolve_step("f-9", "2025-03-01T00:00:00Z", std::string("s-1"))(rows));
    EXPECT_EQ(answer == gs::StepAnswer::write, c.written);
    for (size_t i = 0; i < rows.size(); ++i) {
      const Json& r = rows[i];
      if (c.resolved_on && r["id"] == c.resolved_on) {
        bool marked = false;
        for (const auto& f : r["findings"])
          if (f["finding_id"] == "f-9") marked = f.value("resolved_at", Json()) == "2025-03-01T00:00:00Z";
        EXPECT_TRUE(marked) << r.dump();
      } else {
        EXPECT_EQ(r, before[i]) << r.dump();
      }
    }
  }
}

}  // namespace finding_import_test
