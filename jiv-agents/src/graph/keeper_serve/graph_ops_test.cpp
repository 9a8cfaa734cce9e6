#include "graph/keeper_serve/graph_ops.h"

#include <gtest/gtest.h>

#include "graph/keeper_serve/dispatch.h"
#include "graph/keeper_serve/ready_board.h"

namespace gk = jiv::graph_keeper;
using gk::Json;

namespace {

gk::Rows rows_of(const char* text) { return Json::parse(text).get<gk::Rows>(); }

// One operation on a copy of the rows: (outcome or refusal, rows after).
std::pair<gk::Out<Json>, gk::Rows> run(const char* rows, const char* name, const char* params) {
  gk::Rows r = rows_of(rows);
  auto out = gk::apply_op_impl(r, name, Json::parse(params));
  return {std::move(out), std::move(r)};
}

const char* const kRows = R"([
  {"id":"A","title":"Alpha","status":"ready","mission_active":true,"pr_number":7,
   "encounters":[{"session_id":"s1","created_at":"2025-01-01T00:00:00Z"}]},
  {"id":"B","title":"Beta","status":"done","completed_at":"2025-01-02T00:00:00Z"},
  {"id":"C","title":"Gamma","status":"deferred","plan_path":"/plans/c.md"},
  "not a row"
])";

TEST(GraphOps, Refusals) {
  struct Case {
    const char* name;
    const char* params;
    std::string kind, message;
  } cases[] = {
      {"nope", "{}", "invalid", "unknown op \"nope\""},
      {"end_mission", "{}", "invalid", "node_id must be a string"},
      {"end_mission", R"({"node_id":"Z"})", "invalid", "no node resolves to 'Z'"},
      {"update_fields", R"({"node_id":"A"})", "invalid", "update_fields needs fields"},
      {"update_fields", R"({"node_id":"Z","fields":{}})", "invalid", "no node resolves to 'Z'"},
      {"update_fields", R"({"node_id":"A","fields":{"title":5}})", "empty_field_update",
       "a field update carries no value: refusing to write an empty value to 'title': pass real content; clearing a "
       "populated field is a separate explicit operation"},
      {"update_fields", R"({"node_id":"A","fields":{"details":{"clear":false}}})", "empty_field_update",
       "a field update carries no value: refusing to write an empty value to 'details': pass real content; clearing "
       "a populated field is a separate explicit operation"},
      {"find_for_pr", R"({"pr_number":7.0})", "invalid", "find_for_pr needs pr_number"},
      {"find_for_pr", R"({"pr_number":"7"})", "invalid", "find_for_pr needs pr_number"},
      {"find_for_pr", R"({"pr_number":18446744073709551615})", "invalid", "find_for_pr needs pr_number"},
      {"append_encounter", R"({"node_id":"A"})", "invalid", "append_encounter needs a record"},
      {"append_wave_note", R"({"node_id":"A"})", "invalid", "append_wave_note needs a note"},
      {"set_related", R"({"node_id":"A"})", "invalid", "set_related needs desired"},
      {"session_append", R"({"node_id":"A","phase":"think","harness":"claude"})", "invalid",
       "session_id must be a string"},
      {"session_reap_open", R"({"phase":"all","session_id":"s"})", "invalid", "harness must be a string"},
      {"defer", R"({"node_id":"A","reason":"  "})", "invalid",
       "refused: A deferred_reason cannot be blank. Supply it with: --reason <why>"},
  };
  for (const auto& c : cases) {
    auto [out, rows] = run(kRows, c.name, c.params);
    ASSERT_FALSE(out) << c.name << " " << c.params;
    EXPECT_EQ(out.error().kind, c.kind) << c.params;
    EXPECT_EQ(out.error().message, c.message) << c.params;
  }
}

TEST(GraphOps, Outcomes) {
  struct Case {
    const char* name;
    const char* params;
    const char* outcome;
  } cases[] = {
      {"end_mission", R"({"node_id":"A"})", R"({"mission_active":false})"},
      {"find_for_pr", R"({"pr_number":7})", R"({"ids":["A"]})"},
      {"find_for_pr", R"({"pr_number":-3})", R"({"ids":[]})"},
      {"update_fields", R"({"node_id":"A","fields":{"x":null,"y":null}})", R"({"applied":0})"},
      {"update_fields", R"({"node_id":"A","fields":{"title":{"clear":true},"k":{"clear":false}}})", R"({"applied":2})"},
      {"append_encounter", R"({"node_id":"Z","record":{"voter_key":"","session_id":"s9"}})",
       R"({"appended":false,"error":"an encounter with no voter key (session_id) is not readable back to a transcript","reason":"unidentified"})"},
      {"append_encounter", R"({"node_id":"Z","record":{"session_id":"s9"}})",
       R"({"appended":false,"error":"no node resolves to 'Z'","reason":"missing"})"},
      {"append_encounter", R"({"node_id":"A","record":{"voter_key":"s1"}})",
       R"({"appended":false,"error":"voter s1 already recorded an encounter on A at 2025-01-01T00:00:00Z","reason":"duplicate"})"},
      {"append_encounter", R"({"node_id":"A","record":{"session_id":"s2"}})",
       R"({"appended":true,"error":null,"reason":null})"},
      {"append_wave_note", R"({"node_id":"B","note":"n"})", R"({"found":false,"error":"wave target 'B' is terminal"})"},
      {"append_wave_note", R"({"node_id":"C","note":null})", R"({"found":true,"error":null})"},
      {"append_progress_note", R"({"node_id":"B"})", R"({"found":true,"plan_path":null})"},
      {"append_progress_note", R"({"node_id":"C","note":"n"})", R"({"found":true,"plan_path":"/plans/c.md"})"},
      {"append_progress_note", R"({"node_id":"Z"})", R"({"found":false,"plan_path":null})"},
      {"plan_path_owner_conflict", R"({"node_id":"A","plan_path":"/plans/./c.md"})", R"({"owner":"C"})"},
      {"plan_path_owner_conflict", R"({"node_id":"C","plan_path":"/plans/c.md"})", R"({"owner":null})"},
      {"session_append", R"({"node_id":"Z","phase":"think","harness":"claude","session_id":"s-1"})",
       R"({"found":false,"added":false})"},
      {"defer", R"({"node_id":"A","reason":"later please"})", R"({"deferred":true})"},
  };
  for (const auto& c : cases) {
    auto [out, rows] = run(kRows, c.name, c.params);
    ASSERT_TRUE(out) << c.name << " " << c.params << ": " << out.error().message;
    EXPECT_EQ(*out, Json::parse(c.outcome)) << c.name << " " << c.params;
    EXPECT_EQ(rows[3], "not a row");
  }
}

TEST(GraphOps, RowEffects) {
  auto [cleared, r1] = run(kRows, "update_fields", R"({"node_id":"A","fields":{"title":{"clear":true},"k":{"clear":false},"status":"idea"}})");
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(r1[0].contains("title"));
  EXPECT_EQ(r1[0]["k"], Json::parse(R"({"clear":false})"));
  std::vector<std::string> keys;
  for (auto& [k, v] : r1[0].items()) keys.push_back(k);
  EXPECT_EQ(keys.front(), "id");
  EXPECT_EQ(keys[1], "status");  // an existing key keeps its place
  EXPECT_EQ(keys.back(), "k");   // a new one goes last
  auto [deferred, r2] = run(kRows, "defer", R"j({"node_id":"A","reason":"stale-quarantine (guard)"})j");
  ASSERT_TRUE(deferred);
  EXPECT_EQ(r2[0]["deferred_kind"], "expired");
  EXPECT_TRUE(r2[0]["locked_by"].is_null());
  auto [plain, r3] = run(kRows, "defer", R"({"node_id":"A","reason":"stale-quarantine"})");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(r3[0].contains("deferred_kind"));
  auto [badkind, r4] = run(kRows, "defer", R"({"node_id":"A","reason":"r","kind":"soon"})");
  ASSERT_FALSE(badkind);
  EXPECT_EQ(badkind.error().message.rfind("deferred_kind must be one of junk, later, expired", 0), 0u);
  auto [linked, r5] = run(kRows, "set_related", R"({"node_id":"A","desired":["C",3]})");
  ASSERT_TRUE(linked) << linked.error().message;
  EXPECT_EQ(r5[0]["related"], Json::parse(R"(["C"])"));
  EXPECT_EQ(r5[2]["related"], Json::parse(R"(["A"])"));
  auto [note, r6] = run(kRows, "append_progress_note", R"({"node_id":"B"})");
  EXPECT_EQ(r6[1]["progress_notes"], Json::parse("[null]"));
}

TEST(GraphOps, PurePathTouchesOnlyTheRequestsRows) {
  Json req = Json::object();
  req["name"] = "canonicalize";
  req["entries"] = Json::parse(R"([{"title":"T","id":"A"},"x"])");
  auto out = gk::handle_pure_op(req);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ((*out)["op"], Json::parse(R"({"ok":true})"));
  EXPECT_EQ((*out)["entries"][0].begin().key(), "id");
  struct Case {
    const char* params;
    const char* message;
  } refused[] = {{R"({"entries":[]})", "pure_op needs a name"}, {R"({"name":"end_mission"})", "pure_op needs entries"}};
  for (const auto& c : refused) EXPECT_EQ(gk::handle_pure_op(Json::parse(c.params)).error().message, c.message);
  auto op = gk::handle_pure_op(Json::parse(R"({"name":"end_mission","params":{"node_id":"A"},"entries":[{"id":"A","mission_active":1},7]})"));
  ASSERT_TRUE(op);
  EXPECT_EQ((*op)["entries"], Json::parse(R"([{"id":"A"},7])"));
}

TEST(GraphOps, OutcomeJsonNamesReleasesOnlyForTheCanonicalStore) {
  jiv::graph_store::MutateOutcome o;
  o.rows = rows_of(R"([{"id":"A"}])");
  o.released = {{"A", "done"}};
  o.non_object_rows = 2;
  Json plain = gk::outcome_json(o);
  EXPECT_EQ(plain.dump(),
            R"({"entries":[{"id":"A"}],"dropped":2,"backup":null,"shadow_warning":null,"closure_releases":[],"is_canonical":false})");
  o.same_store = true;
  EXPECT_EQ(gk::outcome_json(o)["closure_releases"], Json::parse(R"([{"id":"A","rung":"done"}])"));
}

// A write's answer carries every row of the store; building it must hand the
// rows over, not copy them (a copy of a large graph costs more than the write).
TEST(GraphOps, OutcomeJsonTakesTheRowsOverWithoutCopyingThem) {
  jiv::graph_store::MutateOutcome o;
  o.rows = rows_of(R"([{"id":"A","title":"a title long enough to live on the heap, not inline"},{"id":"B"}])");
  const std::string* title = &o.rows[0]["title"].get_ref<const std::string&>();
  Json out = gk::outcome_json(std::move(o));
  EXPECT_EQ(&out["entries"][0]["title"].get_ref<const std::string&>(), title);
  EXPECT_EQ(out["entries"].size(), 2u);
}

TEST(PlanRungs, OnlyStringMembersInKeyOrder) {
  auto m = gk::plan_rung_map(Json::parse(R"({"plan_rungs":{"b":"x","a":"y","c":3}})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (jiv::graph_store::PlanRungs{{"a", "y"}, {"b", "x"}}));
  EXPECT_FALSE(gk::plan_rung_map(Json::parse(R"({"plan_rungs":[1]})")));
}

TEST(SettleEdges, EmptyAndMissing) {
  auto empty = gk::handle_settle_edges(Json::parse(R"({"entries":[]})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Json::parse(R"({"entries":[],"receipts":[],"blocked_by":{}})"));
  EXPECT_EQ(gk::handle_settle_edges(Json::parse("{}")).error().message, "settle_edges needs entries");
}

}  // namespace
