// Planner reuse: which finished planner a planning dispatch goes to, and what
// each answer of the retask does with the claims and the launch record.
#include "backlog/dispatch/reuse.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "backlog/advance_base/testing/seams.h"
#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "claims/store/lease.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"
#include "journal/event_store/query.h"
#include "registry/row/registry_doc.h"
#include "registry/state/decode.h"

namespace jiv::backlog::advance_dispatch {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const Json kPlanned = Json::array({Json{{"phase", "blueprint"}, {"ended_at", "2026-01-02T00:00:00Z"}}});

Json node_row(const std::string& id, const Json& parent, const Json& sessions = Json::array()) {
  return Json{{"id", id},          {"title", "Node " + id}, {"status", "ready"},    {"type", "task"},
              {"parent", parent},  {"sessions", sessions},  {"created_at", time_text::now_rfc3339_ms()}};
}

Json planner(const std::string& name, const std::string& cwd, Json extra = Json::object()) {
  Json row{{"name", name},
           {"status", "live"},
           {"cwd", cwd},
           {"log_path", nullptr},
           {"created_at", "2026-01-01T00:00:00Z"},
           {"substrate", "thread"},
           {"node", "ab-1111"},
           {"harness_session_id", "hs-" + name},
           {"inside_leg", Json{{"state", "done"}, {"seq", 1}, {"received_at", "2026-01-03T00:00:00Z"}}}};
  for (auto& [k, v] : extra.items()) row[k] = v;
  return row;
}

struct ReuseWorld {
  fs::path work = t::tree() / "work";
  fs::path journal = t::tree() / "j" / "events.jsonl";
  t::JivStandIn jiv{{{"FAKE_JIV_RETASK_GARBAGE", std::nullopt}, {"FAKE_JIV_RM_EXIT", std::nullopt}}};
  t::EnvScope cfg{"JIV_CONFIG", (t::tree() / "none.toml").string()};
  // This program's own verbs (the territory verdict of a cold launch) answered by a script.
  advance::testing::OwnProgramScope own{[] {
    fs::path p = t::tree() / "own.sh";
    t::write_file(p, "#!/bin/sh\necho '{\"territory\":null,\"leadless\":false}'\n");
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }()};

  ReuseWorld() { fs::create_directories(work); }
  void nodes(const std::vector<Json>& rows) {
    graph_store::Rows fresh(rows.begin(), rows.end());
    graph_store::apply_defaults(fresh, false);
    graph_store::MutationStep step =
        [&](graph_store::Rows& all) -> Result<graph_store::StepAnswer, graph_store::StoreError> {
      all = fresh;  // each case its own graph
      return graph_store::StepAnswer::write;
    };
    auto out = graph_store::mutate_rows(settings::graph_path(), std::chrono::seconds(10), std::nullopt, nullptr, step);
    ASSERT_TRUE(out) << out.error().message();
  }
  void registry(const Json& agents) {
    t::write_file(t::tree() / "home/.jiv/agents/registry.json",
                  json_text::compact_dumps(Json{{"schema_version", 40}, {"agents", agents}}));
  }
  void retask_answers(const std::string& text) { t::write_file(t::tree() / "fake/answers/retask.json", text); }
  NodeSpawnArgs args() const {
    NodeSpawnArgs a;
    a.node_id = "ab-2222";
    a.cwd = work.string();
    a.verb = "/blueprint";
    return a;
  }
  std::vector<Json> jiv_calls() const {
    std::vector<Json> out;
    const std::string text = t::read_file(t::tree() / "fake/calls.jsonl");
    std::size_t s = 0;
    while (s < text.size()) {
      auto nl = text.find('\n', s);
      if (auto j = json_text::parse(text.substr(s, nl - s))) out.push_back(*j);
      if (nl == std::string::npos) break;
      s = nl + 1;
    }
    return out;
  }
};

std::optional<std::string> claim_holder(const std::string& key) {
  auto rec = claims::status(key, std::nullopt).second;
  return rec ? std::optional<std::string>(rec->holder) : std::nullopt;
}

TEST(BaseProjectId, SettingElseLastComponent) {
  const fs::path cfg = t::tree() / "cfg.toml";
  t::EnvScope env("JIV_CONFIG", cfg.string());
  const struct {
    std::string file;
    fs::path dir;
    std::string want;
  } cases[] = {
      {"", "/a/b/proj", "proj"},
      {"[project]\nid = \"  core  \"\n", "/a/b/proj", "core"},
      {"[project]\nid = \"   \"\n", "/a/b/proj", "proj"},
      {"[project]\nid = 3\n", "/a/b/proj", "proj"},
      {"", "/", ""},
  };
  for (const auto& c : cases) {
    t::write_file(cfg, c.file);
    EXPECT_EQ(base_project_id(c.dir), c.want) << c.file << " " << c.dir;
  }
}

TEST(FinishedPlanner, OnlyALiveDonePlannerOfAPlannedSiblingInTheProject) {
  ReuseWorld w;
  const std::string here = w.work.string();
  const std::vector<Json> rows = {node_row("ab-2222", "ep-1"), node_row("ab-1111", "ep-1", kPlanned),
                                  node_row("ab-3333", "ep-1"), node_row("ab-4444", "ep-9", kPlanned)};
  struct Case {
    const char* name;
    Json agents;
    std::optional<std::string> want;
  };
  const Json early = Json{{"state", "done"}, {"seq", 1}, {"received_at", "2026-01-01T00:00:00Z"}};
  const std::vector<Case> cases = {
      {"a fitting planner", Json::array({planner("p1", here)}), "p1"},
      {"another project", Json::array({planner("p1", "/elsewhere/other")}), std::nullopt},
      {"not live", Json::array({planner("p1", here, {{"status", "exited"}})}), std::nullopt},
      {"headless", Json::array({planner("p1", here, {{"substrate", "headless"}})}), std::nullopt},
      {"still working",
       Json::array({planner("p1", here, {{"inside_leg", Json{{"state", "working"}, {"seq", 1}, {"received_at", "x"}}}})}),
       std::nullopt},
      {"no inside leg", Json::array({[&] {
         Json p = planner("p1", here);
         p.erase("inside_leg");
         return p;
       }()}),
       std::nullopt},
      {"on the dispatched node", Json::array({planner("p1", here, {{"node", "ab-2222"}})}), std::nullopt},
      {"sibling never planned", Json::array({planner("p1", here, {{"node", "ab-3333"}})}), std::nullopt},
      {"planned node of another parent", Json::array({planner("p1", here, {{"node", "ab-4444"}})}), std::nullopt},
      {"node read from the name", Json::array({[&] {
         Json p = planner("bp-ab-1111", here);
         p.erase("node");
         return p;
       }()}),
       "bp-ab-1111"},
      {"the earlier report wins", Json::array({planner("p1", here), planner("p2", here, {{"inside_leg", early}})}),
       "p2"},
      {"equal keys: the earlier row", Json::array({planner("p1", here), planner("p2", here)}), "p1"},
  };
  for (const auto& c : cases) {
    auto reg = state::decode_registry_value(t::tree() / "registry.json", Json{{"schema_version", 40}, {"agents", c.agents}});
    ASSERT_TRUE(reg) << c.name << ": " << reg.error().message();
    auto got = finished_planner(rows, reg->registry, "ab-2222", "ep-1", "work");
    EXPECT_EQ(got ? std::optional<std::string>(got->name) : std::nullopt, c.want) << c.name;
  }
}

TEST(ReusePlanner, ASuccessfulRetaskKeepsBothClaimsAndJournalsTheReuse) {
  ReuseWorld w;
  w.nodes({node_row("ab-2222", "ep-1"), node_row("ab-1111", "ep-1", kPlanned)});
  w.registry(Json::array({planner("p1", w.work.string())}));
  claims::AcquireOpts o;
  o.ttl_ms = 120000;
  ASSERT_TRUE(claims::acquire("dispatch:ab-2222", "advance:1", o).acquired());
  Json record{{"node_id", "ab-2222"}, {"short_id", ""}, {"agent_name", "x"}, {"substrate", "headless"}};
  auto answer = reuse_planner("ab-2222", w.args(), record, std::make_pair("dispatch:ab-2222", "advance:1"), w.journal);
  ASSERT_TRUE(std::holds_alternative<Reused>(answer));
  EXPECT_EQ(std::get<Reused>(answer).session_id, "5f0c1d2e-0000-4000-8000-00000000a11c");
  EXPECT_EQ(record, (Json{{"node_id", "ab-2222"},
                          {"short_id", "5f0c1d2e-0000-4000-8000-00000000a11c"},
                          {"agent_name", "p1"},
                          {"substrate", "thread"},
                          {"retask", "retasked"},
                          {"reused_worker", "p1"}}));
  EXPECT_EQ(claim_holder("dispatch:ab-2222"), "retask:" + std::to_string(::getpid()));
  EXPECT_EQ(claim_holder("node:ab-2222").value_or("").rfind("spawn-handover:", 0), 0u);
  auto calls = w.jiv_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"], Json::array({"agents", "retask", "p1", "--node", "ab-2222", "--json"}));
  auto rows = event_store::query_events(w.journal, event_store::EventQuery::of_types({"dispatch_spawned"}));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(Json::parse((*rows)[0].line)["data"], record);
}

TEST(ReusePlanner, AnswersThatDoNotReuse) {
  struct Case {
    const char* name;
    std::string answer;  ///< the retask's JSON; empty: text that is not JSON
    std::optional<std::string> rm_exit;
    std::string fallthrough;  ///< declined with this retask_fallthrough
    std::string failure;      ///< else this failure
    bool claims_stay;
  };
  const std::vector<Case> cases = {
      {"refused with a reason", R"({"status":"refused","reason":"busy"})", std::nullopt, "p1: busy", "", false},
      {"refused, empty reason", R"({"status":"refused","reason":""})", std::nullopt, "p1: ", "", false},
      {"cleared and removed", R"({"status":"cleared-out","cleared":true})", std::nullopt, "p1: cleared-out", "",
       false},
      {"cleared, removal failing", R"({"status":"gone","cleared":true,"registry_name":"p1-renamed"})", "1", "",
       "retask of p1-renamed onto ab-2222 refused after clear: gone; reap failed; resume handle hs-p1; run jiv agents "
       "rm p1-renamed --force",
       false},
      {"not JSON", "", std::nullopt, "",
       "retask of p1 onto ab-2222 has no outcome receipt; inspect it before cold-spawning", false},
      {"success without a session", R"({"status":"retasked"})", std::nullopt, "",
       "retask of p1 onto ab-2222 reported success without session identity; inspect it before another launch", true},
  };
  for (const auto& c : cases) {
    fs::remove_all(t::tree() / "fake");
    ReuseWorld w;
    w.nodes({node_row("ab-2222", "ep-1"), node_row("ab-1111", "ep-1", kPlanned)});
    w.registry(Json::array({planner("p1", w.work.string())}));
    t::EnvScope knobs{{{"FAKE_JIV_RETASK_GARBAGE", c.answer.empty() ? std::optional<std::string>("1") : std::nullopt},
                       {"FAKE_JIV_RM_EXIT", c.rm_exit}}};
    if (!c.answer.empty()) w.retask_answers(c.answer);
    Json record = Json::object();
    auto answer = reuse_planner("ab-2222", w.args(), record, std::nullopt, w.journal);
    if (!c.fallthrough.empty()) {
      ASSERT_TRUE(std::holds_alternative<Declined>(answer)) << c.name;
      EXPECT_EQ(record["retask_fallthrough"], c.fallthrough) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<SpawnOutcome>(answer)) << c.name;
      const auto& outcome = std::get<SpawnOutcome>(answer);
      ASSERT_TRUE(std::holds_alternative<advance::SpawnFailure>(outcome)) << c.name;
      EXPECT_EQ(std::get<advance::SpawnFailure>(outcome).message, c.failure) << c.name;
    }
    EXPECT_EQ(claim_holder("dispatch:ab-2222").has_value(), c.claims_stay) << c.name;
    EXPECT_EQ(claim_holder("node:ab-2222").has_value(), c.claims_stay) << c.name;
    const bool removal = c.answer.find("\"cleared\":true") != std::string::npos;
    EXPECT_EQ(w.jiv_calls().size(), removal ? 2u : 1u) << c.name;
    for (const char* key : {"dispatch:ab-2222", "node:ab-2222"})
      if (auto h = claim_holder(key)) (void)claims::release(key, *h, std::nullopt, std::nullopt);
  }
}

TEST(ReusePlanner, OnlyAPlanningLaunchThatIsNoReconcileTriesIt) {
  for (const bool reconcile : {false, true}) {
    fs::remove_all(t::tree() / "fake");
    ReuseWorld w;
    w.nodes({node_row("ab-2222", "ep-1"), node_row("ab-1111", "ep-1", kPlanned)});
    w.registry(Json::array({planner("p1", w.work.string())}));
    t::write_file(t::tree() / "fake/answers/agents-spawn", "{\"short_id\":\"beef01\"}\n");
    NodeSpawnArgs a = w.args();
    a.harness = a.cli = "claude";
    a.substrate = "thread";
    a.command = "/blueprint ab-2222";
    a.agent_name = "bp-ab-2222";
    a.reconcile = reconcile;
    a.env = {{"JIV_FAKE_DIR", (t::tree() / "fake").string()}};
    auto r = launch_resolved("ab-2222", Json::object(), a, std::nullopt, "advance", std::nullopt, w.journal);
    ASSERT_TRUE(r) << reconcile;
    auto calls = w.jiv_calls();
    ASSERT_EQ(calls.size(), 1u) << reconcile;
    EXPECT_EQ(calls[0]["argv"][1], reconcile ? "spawn" : "retask");
    EXPECT_EQ(r->short_id, reconcile ? "beef01" : "5f0c1d2e-0000-4000-8000-00000000a11c");
    for (const char* key : {"dispatch:ab-2222", "node:ab-2222"})
      if (auto h = claim_holder(key)) (void)claims::release(key, *h, std::nullopt, std::nullopt);
  }
}

TEST(ReusePlanner, DeclinedWithoutAParentOrACandidate) {
  ReuseWorld w;
  w.nodes({node_row("ab-2222", ""), node_row("ab-1111", "ep-1", kPlanned)});
  w.registry(Json::array({planner("p1", w.work.string())}));
  Json record = Json::object();
  ::testing::internal::CaptureStderr();
  auto answer = reuse_planner("ab-2222", w.args(), record, std::nullopt, w.journal);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(std::holds_alternative<Declined>(answer));
  EXPECT_EQ(record, Json::object());
  EXPECT_TRUE(w.jiv_calls().empty());
  // A registry that cannot be read warns and cold-spawns.
  ReuseWorld w2;
  t::write_file(t::tree() / "home/.jiv/agents/registry.json", "{not json");
  ::testing::internal::CaptureStderr();
  Json r2 = Json::object();
  EXPECT_TRUE(std::holds_alternative<Declined>(reuse_planner("ab-1111", w2.args(), r2, std::nullopt, w2.journal)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("advance: WARNING: reuse read failed, cold-spawning ab-1111: ",
                                                            0),
            0u);
}

}  // namespace
}  // namespace jiv::backlog::advance_dispatch
