// The explain report: its single and lane-fill forms over a real graph, the
// asked section, the gates and routing without a head, and its text byte for byte.
#include "backlog/advance/explain.h"

#include <gtest/gtest.h>

#include "backlog/advance/testing/seams.h"
#include "backlog/advance/testing/world.h"
#include "backlog/advance_base/testing/seams.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "claims/store/lease.h"
#include "graph/model/settings.h"
#include "graph/store/testing/graph_test_util.h"
#include "journal/event_store/query.h"

namespace jiv::backlog::advance_explain {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;
namespace at = advance::testing;
using V = std::vector<std::string>;

struct World : advance_verb::testing::World {
  World() : advance_verb::testing::World(false) {}
  advance_verb::testing::DrainBudgetScope budget{advance_verb::Budget{std::nullopt, 10, {}, {}}};
};

Json node(const std::string& id, const std::optional<std::string>& parent, const std::optional<std::string>& project) {
  const std::string now = time_text::rfc3339_seconds(time_text::now());
  Json row{{"id", id}, {"title", "T " + id}, {"status", "ready"}, {"difficulty", "low"}, {"created_at", now},
           {"touched_at", now}};
  if (parent) row["parent"] = *parent;
  if (project) row["project"] = *project;
  return row;
}

V keys_of(const Json& o) {
  V out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

V ids_of(const Json& list) {
  V out;
  for (const auto& r : list) out.push_back(r["id"].is_string() ? r["id"].get<std::string>() : "?");
  return out;
}

TEST(ExplainBuild, TheSingleFormWithNothingReady) {
  World w;
  advance_verb::Args a;
  a.explain = true;
  a.explain_node = "ab-nope";
  auto r = build(a);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(keys_of(*r), (V{"selection", "asked", "gates", "routing", "decision"}));
  const Json& s = (*r)["selection"];
  EXPECT_EQ(keys_of(s), (V{"pool", "drops", "survivors", "head", "why"}));
  ASSERT_EQ(s["drops"].size(), 9u);
  EXPECT_EQ(s["drops"][0].dump(), R"({"filter":"roadmap","dropped":0})");
  EXPECT_EQ(s["head"], Json::array());
  EXPECT_EQ((*r)["asked"].dump(), R"({"id":"ab-nope","known":false,"dropped_by":null,"drop_reason":null,"rank":null,)"
                                  R"("never_a_candidate":false,"status":null})");
  EXPECT_EQ((*r)["gates"][0]["name"], "walker-claim");
  for (const auto& g : (*r)["gates"]) EXPECT_NE(g["name"], "node-claim") << "no head, no node-claim gate";
  EXPECT_EQ((*r)["routing"].dump(), R"({"chain":[],"candidate":null,"inputs":{},"routing":"unarmed","skipped":[]})");
  EXPECT_EQ((*r)["decision"]["would_dispatch"], nullptr);
  EXPECT_EQ((*r)["decision"]["armed"], false);
  EXPECT_EQ((*r)["decision"]["note"].get<std::string>().rfind("advance is DISARMED", 0), 0u);
}

TEST(ExplainBuild, TheLaneFillFormCutsAtMaxAndTakesNothing) {
  World w;
  std::vector<Json> rows{Json{{"id", "ab-e1"}, {"title", "Epic"}, {"status", "ready"}, {"type", "epic"}}};
  for (const char* id : {"ab-c1", "ab-c2", "ab-c3", "ab-c4", "ab-c5"}) rows.push_back(node(id, "ab-e1", "app"));
  rows.push_back(node("ab-c6", "ab-e1", std::nullopt));
  rows.push_back(node("ab-c7", "ab-e1", "elsewhere"));
  graph_test::seed_at(settings::graph_path(), rows);
  advance_verb::Args a;
  a.explain = true;
  a.epic = "ab-e1";
  a.max = 2;
  a.explain_top = 1;
  a.explain_node = "ab-c6";
  auto r = build(a);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(keys_of(*r), (V{"selection", "asked", "gates", "routing", "decision", "mode", "epic"}));
  const Json& s = (*r)["selection"];
  EXPECT_EQ(keys_of(s), (V{"width", "pool", "drops", "would_fill", "stop", "excluded"}));
  EXPECT_EQ(s["width"], 10);
  EXPECT_EQ(s["stop"], "max-dispatch");
  EXPECT_EQ(ids_of(s["would_fill"]), (V{"ab-c1"})) << "explain_top limits what is shown";
  V excluded;
  for (const auto& e : s["excluded"]) excluded.push_back(e["id"].get<std::string>() + ":" + e["reason"].get<std::string>());
  EXPECT_EQ(excluded, (V{"ab-c6:no-project", "ab-c7:unmapped-project", "ab-c3:max-dispatch", "ab-c4:max-dispatch",
                         "ab-c5:max-dispatch"}));
  EXPECT_EQ(s["excluded"][0].dump(), R"({"id":"ab-c6","reason":"no-project","lane":null})");
  EXPECT_EQ(s["excluded"][2].dump(), R"({"id":"ab-c3","reason":"max-dispatch"})");
  EXPECT_EQ(s["drops"][0].dump(), R"({"filter":"no-project","dropped":1})");
  EXPECT_EQ(s["drops"][4].dump(), R"({"filter":"max-dispatch","dropped":3})");
  EXPECT_EQ((*r)["decision"]["would_dispatch"], (Json::array({"ab-c1", "ab-c2"})));
  EXPECT_EQ((*r)["decision"]["max_dispatch"], 2);
  EXPECT_EQ((*r)["asked"]["dropped_by"], "no-project");
  EXPECT_EQ((*r)["asked"]["never_a_candidate"], false);
  V gates;
  for (const auto& g : (*r)["gates"]) gates.push_back(g["name"].is_string() ? g["name"].get<std::string>() : "");
  ASSERT_GE(gates.size(), 2u);
  EXPECT_EQ(V(gates.begin(), gates.begin() + 2), (V{"walker-claim", "node-claim"}));
  EXPECT_EQ((*r)["routing"]["inputs"]["role"], "planning") << "a head without a plan routes as planning";
  // Nothing taken, switched or journaled.
  for (const char* id : {"ab-c1", "ab-c2", "ab-c3"})
    EXPECT_FALSE(claims::status(std::string("dispatch:") + id, std::nullopt).second) << id;
  EXPECT_FALSE(fs::exists(w.journal));
  a.max = 0;
  auto none = build(a);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["decision"]["would_dispatch"], Json::array()) << "a max of 0 cuts every passing row";
  a.epic = "ab-nothing";
  auto unknown = build(a);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "ab-nothing");
}

std::string text(const Json& report) {
  std::string out;
  for (const auto& l : render(report)) out += l + "\n";
  return out;
}

TEST(ExplainRender, TheRankedFormByteForByte) {
  const Json report = Json::parse(R"({
    "selection": {"pool": 7, "survivors": 2,
      "drops": [{"filter": "project", "dropped": 3}, {"filter": "container", "dropped": 0}],
      "why": {"project": "belongs elsewhere", "container": "an epic"},
      "head": [{"id": "ab-1", "priority": "p1", "difficulty": "high",
                "title": "0123456789012345678901234567890123456789012345678901234567890123456789012345678X"},
               {"id": "ab-2", "title": "short"}]},
    "asked": {"id": "ab-2", "known": true, "dropped_by": null, "rank": 0},
    "gates": [{"name": "walker-claim", "measured": "live", "threshold": "free", "verdict": "refuse", "key": null,
               "note": "a live walk"},
              {"name": "fleet", "measured": 3, "verdict": "pass", "key": "k1"}],
    "routing": {"chain": ["slot a", "slot skip b"], "candidate": {"harness": "claude", "model": "opus"}, "routing": "ok"},
    "decision": {"would_dispatch": "ab-1", "armed": "yes", "armed_rank": "env", "note": null}})");
  EXPECT_EQ(text(report),
            "SELECTION  7 candidates -> 2 eligible\n"
            "  -3     project            belongs elsewhere\n"
            "  -0     container         \n"
            "  ranked head:\n"
            "   -> 1. ab-1  p1  high    012345678901234567890123456789012345678901234567890123456789\n"
            "      2. ab-2  -   -       short\n"
            "\n"
            "ASKED  ab-2: eligible, ranked 1\n"
            "\nGATES\n"
            "  walker-claim                   live / free         refuse\n"
            "                         a live walk\n"
            "  fleet                             3 / -            pass  [k1]\n"
            "\nROUTING\n"
            "  slot a\n"
            "  slot skip b\n"
            "  -> claude opus\n"
            "  routing=ok\n"
            "\nDECISION\n"
            "  would dispatch: ab-1\n"
            "  armed: False (rank=env)\n");
}

TEST(ExplainRender, TheLaneFillFormAndTheFallbacks) {
  const Json report = Json::parse(R"({"mode": "lane-fill", "epic": "E",
    "selection": {"width": 2, "pool": 7, "would_fill": [{"id": "a"}, {"id": "b"}, {"id": "c"}],
      "drops": [{"filter": "lane-cap", "dropped": 1}], "stop": null,
      "excluded": [{"id": "x", "reason": "lane-cap"}]},
    "asked": {"id": "x", "dropped_by": "selection-guard", "drop_reason": "dead-ancestor:e"},
    "routing": {},
    "decision": {"would_dispatch": [], "max_dispatch": 2, "armed": true, "armed_rank": "config",
                 "note": "n"}})");
  EXPECT_EQ(text(report),
            "SELECTION  lane fill (epic E)  width 2  7 ready -> 3 would fill\n"
            "  -1     lane-cap\n"
            "  stop: None\n"
            "    excluded x: lane-cap\n"
            "  would fill:\n"
            "   -> 1. a  -   -       \n"
            "      2. b  -   -       \n"
            "      3. c  -   -       \n"
            "\n"
            "ASKED  x: dropped by dead-ancestor:e\n"
            "\nGATES\n"
            "\nROUTING\n"
            "  (no chain: nothing to route)\n"
            "  -> grid declined; the spawn falls back to caller defaults\n"
            "  routing=\n"
            "\nDECISION\n"
            "  would dispatch: nothing (fill selected no node)\n"
            "  overall --max 2 honored\n"
            "  armed: True (rank=config)\n"
            "  n\n");
  EXPECT_EQ(text(Json::parse(R"({"asked": {}, "decision": {"would_dispatch": ["a", 3]}})")),
            "SELECTION  null candidates -> null eligible\n"
            "\nGATES\n"
            "\nROUTING\n"
            "  (no chain: nothing to route)\n"
            "  -> grid declined; the spawn falls back to caller defaults\n"
            "  routing=\n"
            "\nDECISION\n"
            "  would dispatch: nothing (no eligible node)\n"
            "  armed: False (rank=)\n");
  EXPECT_EQ(render(Json::parse(R"({"asked": {"id": "q", "known": false}})"))[1], "");
  EXPECT_EQ(render(Json::parse(R"({"asked": {"id": "q", "known": false}})"))[2], "ASKED  q: no such node");
  EXPECT_EQ(render(Json::parse(R"({"asked": {"id": "q", "never_a_candidate": true, "status": "idea"}})"))[2],
            "ASKED  q: never a candidate (status idea, not ready and not cold-dispatchable)");
}

}  // namespace
}  // namespace jiv::backlog::advance_explain
