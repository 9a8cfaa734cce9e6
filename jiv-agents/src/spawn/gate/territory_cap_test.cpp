// The territory and blueprint caps over a backlog with one epic team and one
// project's unowned nodes, and the territory-verdict verb.
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "board/scope/scope.h"
#include "claims/store/claims.h"
#include "claims/store/claims_root.h"
#include "graph/store/testing/bench_graph.h"
#include "home/paths/paths.h"
#include "registry/row/registry_entry.h"
#include "os/machine/testing/proc_root.h"
#include "registry/state/update.h"
#include "spawn/gate/spawn_gate.h"

namespace jiv::spawn_gate::territory_cap_test {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// Resolved on each call, so the path follows the environment as it is at that moment.
fs::path registry() { return paths::AgentsHome::from_env().registry_json(); }

// An absent parent or project leaves its key out of the object altogether. That is how X1 comes to
// have no project and how L1 and L2 come to stand outside the epic.
Json node(const std::string& id, const std::string& type, std::optional<std::string> parent,
          std::optional<std::string> project) {
  Json n = Json::object();
  n["id"] = id;
  n["title"] = "node " + id;
  n["type"] = type;
  if (parent) n["parent"] = *parent;
  if (project) n["project"] = *project;
  return n;
}

// The session id is built from the name, so rows with different names never share one. No pid is
// set here: tests that go through the program or decide_gate add this process's own pid to the
// worker and planner rows they want counted.
state::RegistryEntry agent(const std::string& name, std::optional<std::string> at = std::nullopt) {
  state::RegistryEntry r;
  r.name = name;
  r.short_id = name;
  r.cwd = "/w";
  r.harness = "claude";
  r.harness_session_id = "s-" + name;
  r.status = state::AgentStatus::Live;
  r.node = std::move(at);
  return r;
}

// Epic E1 (T1..T5 under it) is led by a team; L1 and L2 are Alpha's unowned
// tasks; X1 has no project.
struct Backlog {
  t::EnvScope env;
  // config() runs while the initializer list is built, so the file is already on disk when
  // JIV_CONFIG starts to name it. The body then writes the graph first and the registry second.
  explicit Backlog(const std::string& agents_toml = "")
      : env({{"JIV_CONFIG", config(agents_toml).string()}, {"JIV_AGENT_SELF", std::nullopt}}) {
    std::vector<Json> nodes{node("E1", "epic", std::nullopt, "Alpha")};
    for (int i = 1; i <= 5; ++i) nodes.push_back(node("T" + std::to_string(i), "task", "E1", "Alpha"));
    nodes.push_back(node("L1", "task", std::nullopt, "Alpha"));
    nodes.push_back(node("L2", "task", std::nullopt, "Alpha"));
    nodes.push_back(node("X1", "task", std::nullopt, std::nullopt));
    graph_store::Rows rows(nodes.begin(), nodes.end());
    graph_store::apply_defaults(rows, false);
    auto err = graph_bench::write(org_board::scope::graph_json_path(), rows);
    // EXPECT rather than ASSERT, because the fatal macros return from the enclosing function and
    // cannot be used in a constructor.
    EXPECT_FALSE(err) << *err;
    auto lead = agent("epic-lead");
    // This scope makes E1 and everything under it a team's territory. The row has no node of its
    // own, so the lead is not one of the workers inside it.
    lead.role_scope = "E1";
    lead.role_level = 2;
    write_rows({lead});
  }
  // The path is the same on every call, so calling this again replaces the settings without
  // touching JIV_CONFIG. The gate test relies on that to change caps between cases. Empty text
  // leaves the [agents] table out, which puts the defaults to the test.
  static fs::path config(const std::string& agents_toml) {
    const fs::path file = t::tree() / "cfg" / "config.toml";
    t::write_file(file,
                  "[work.workspaces.main]\nprojects = [{name=\"Alpha\",path=\"/a\"}]\n" +
                      (agents_toml.empty() ? std::string() : "[agents]\n" + agents_toml + "\n"));
    return file;
  }
  // Replaces the whole agent list instead of adding to it, so a caller that still wants the E1
  // team must pass its lead again. The fatal assertion ends only this function; the calling test
  // goes on.
  static void write_rows(std::vector<state::RegistryEntry> rows) {
    auto done = state::update_registry(registry(), [&](state::Registry& reg) { reg.agents = rows; });
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }
};

// The claim lasts ten minutes (600000 ms) and carries this process's pid, so it stays live while
// the test runs. The owner is "worker-" plus the id, and whoever releases the claim has to give
// the same string.
void hold_node(const std::string& id) {
  claims::AcquireOpts o;
  o.ttl_ms = 600000;
  o.pid = static_cast<std::int32_t>(::getpid());
  o.root = claims_root::global_claims_root();
  ASSERT_TRUE(claims::acquire("node:" + id, "worker-" + id, o).acquired()) << id;
}

TEST(TerritoryOfNode, ATeamsNodesOrAProjectsUnownedOnes) {
  Backlog b;
  std::vector<std::string> notes;
  // T3 has no lead of its own; its parent E1 supplies the territory, and the epic itself belongs
  // to the node set along with its five tasks.
  auto team = territory_of_node(t::tree(), registry(), "T3", notes);
  ASSERT_TRUE(team);
  EXPECT_EQ(team->name, "E1");
  EXPECT_FALSE(team->leadless);
  EXPECT_EQ(team->nodes, (std::set<std::string>{"E1", "T1", "T2", "T3", "T4", "T5"}));
  auto loose = territory_of_node(t::tree(), registry(), "L2", notes);
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->name, "loose:Alpha");
  EXPECT_TRUE(loose->leadless);
  EXPECT_EQ(loose->nodes, (std::set<std::string>{"L1", "L2"}));
  // X1 is in the graph but has neither a team nor a project, while "nowhere" is not in the graph
  // at all. Both give no territory, and neither adds a note.
  EXPECT_FALSE(territory_of_node(t::tree(), registry(), "X1", notes));
  EXPECT_FALSE(territory_of_node(t::tree(), registry(), "nowhere", notes));
  EXPECT_TRUE(notes.empty());
  // One team that does not compile leaves every node without a territory.
  auto typo = agent("typo");
  typo.role_scope = "zz";
  typo.role_level = 1;
  auto lead = agent("epic-lead");
  lead.role_scope = "E1";
  lead.role_level = 2;
  // The valid lead is written again beside the broken one, so the missing territory below comes
  // from the broken team and not from the loss of E1's.
  Backlog::write_rows({lead, typo});
  EXPECT_FALSE(territory_of_node(t::tree(), registry(), "L1", notes));
  // The same vector was passed to every call above, so a size of one also shows that only this
  // last lookup added a note.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].starts_with("territory: team zz uncompilable: ")) << notes[0];
}

// The cap is reached when the existing count equals it, before the asking node is added. T5 holds
// no claim here: with three claims under a cap of 4 it passes, with four it is refused.
TEST(TerritoryCap, CountsTheLiveNodeClaimsInsideTheTerritory) {
  Backlog b;
  for (const char* id : {"T1", "T2", "T3"}) hold_node(id);
  hold_node("L1");  // another territory's claim does not count
  EXPECT_EQ(check_territory_cap(t::tree(), registry(), "T5", 4), std::nullopt);
  hold_node("T4");
  EXPECT_EQ(check_territory_cap(t::tree(), registry(), "T5", 4),
            R"({"status":"refused","reason":"territory_cap","territory":"E1","count":4,"current_count":4,"max_live_per_territory":4})");
  // L1's single claim, which did not count for E1, fills the loose territory once the cap is 1. A
  // node without a territory is refused as well, whatever the counts are, since there is nothing
  // to count against.
  EXPECT_EQ(check_territory_cap(t::tree(), registry(), "L2", 1),
            R"({"status":"refused","reason":"territory_cap","territory":"loose:Alpha","count":1,"current_count":1,"max_live_per_territory":1})");
  EXPECT_EQ(check_territory_cap(t::tree(), registry(), "X1", 4),
            R"({"status":"refused","reason":"territory_unknown","node":"X1","max_live_per_territory":4})");
}

// A line that parses is kept as the receipt unchanged, even if its reason is unusable; only an
// unparsable one is replaced by a default receipt. The event's reason falls back to the cap's name
// when it is missing or not a string, as with 7, but an empty string is kept as it is.
TEST(TerritoryCap, RefusalsFromAnswerLines) {
  struct Case {
    std::string line;
    Refusal (*make)(const std::string&);
    std::int32_t code;
    std::string receipt, event;
  };
  const Case cases[] = {
      {R"({"status":"refused","reason":"territory_unknown","node":"X1"})", territory_refusal, 86,
       R"({"status":"refused","reason":"territory_unknown","node":"X1"})",
       R"({"reason":"territory_unknown","axis":"territory"})"},
      {"not json", territory_refusal, 86, R"({"status":"refused","reason":"territory_cap"})",
       R"({"reason":"territory_cap","axis":"territory"})"},
      {R"({"reason":7})", territory_refusal, 86, R"({"reason":7})", R"({"reason":"territory_cap","axis":"territory"})"},
      {"not json", blueprint_refusal, 88, R"({"status":"refused","reason":"blueprint_cap"})",
       R"({"reason":"blueprint_cap","axis":"blueprint"})"},
      {R"({"reason":""})", blueprint_refusal, 88, R"({"reason":""})", R"({"reason":"","axis":"blueprint"})"},
  };
  for (const auto& c : cases) {
    const Refusal r = c.make(c.line);
    EXPECT_EQ(r.exit_code, c.code) << c.line;
    // Fatal, because the next check dereferences the receipt.
    ASSERT_TRUE(r.receipt) << c.line;
    EXPECT_EQ(json_text::compact_dumps(*r.receipt), c.receipt) << c.line;
    EXPECT_EQ(json_text::compact_dumps(r.event), c.event) << c.line;
  }
}

TEST(BlueprintCap, TheGlobalCapFirstThenOnePerTerritory) {
  Backlog b;
  std::vector<state::RegistryEntry> rows;
  for (const char* n : {"bp-1f2e3d4c-a", "bp-1f2e3d4d-b", "bp-1f2e3d4e-c", "bp-1f2e3d4f-d"})
    rows.push_back(agent(n));
  rows.push_back(agent("t-1f2e3d40-work", std::string("T1")));  // not a blueprint session
  const std::string name = "bp-1f2e3d41-plan";
  // Four live blueprints, none in a territory: the global cap of 5 passes.
  EXPECT_EQ(check_blueprint_cap(t::tree(), registry(), name, std::string("T2"), rows), std::nullopt);
  // The list now holds four blueprints without a node (0 to 3), the T1 worker (4) and this T1
  // blueprint (5). The slices from begin() + 4 keep just the last two, which brings the global
  // count down to 1 and lets the territory rule decide.
  rows.push_back(agent("bp-1f2e3d42-e", std::string("T1")));
  // One in T2's territory: the second there is refused, one in another territory passes.
  EXPECT_EQ(check_blueprint_cap(t::tree(), registry(), name, std::string("L1"), std::vector(rows.begin() + 4, rows.end())),
            std::nullopt);
  // T1 and T2 are both under E1, so the planner at T1 blocks one for T2. The worker at T1 is in
  // the slice too, yet neither the count nor the list of live blueprints includes it.
  EXPECT_EQ(
      check_blueprint_cap(t::tree(), registry(), name, std::string("T2"), std::vector(rows.begin() + 4, rows.end())),
      R"x({"status":"refused","reason":"blueprint_territory_cap","territory":"E1","count":1,"max_live_per_territory":1,"live_blueprints":["bp-1f2e3d42-e"],"remedy":"plan it in a native subagent: /jiv:blueprint subagent T2 (law d-94853e86)"})x");
  // Five live: the global form wins over the territory's.
  EXPECT_EQ(
      check_blueprint_cap(t::tree(), registry(), name, std::string("T2"), rows),
      R"x({"status":"refused","reason":"blueprint_cap","count":5,"max_live":5,"live_blueprints":["bp-1f2e3d4c-a","bp-1f2e3d4d-b","bp-1f2e3d4e-c","bp-1f2e3d4f-d","bp-1f2e3d42-e"],"remedy":"plan it in a native subagent: /jiv:blueprint subagent T2 (law d-94853e86)"})x");
  // The node label falls back to the name's node, then to "<node>".
  EXPECT_NE(check_blueprint_cap(t::tree(), registry(), name, std::nullopt, rows)->find("subagent 1f2e3d41 (law"),
            std::string::npos);
  // "bp-plan" has no node part between the prefix and the rest, unlike "bp-1f2e3d41-plan", so the
  // remedy has nothing to name and shows the placeholder.
  EXPECT_NE(check_blueprint_cap(t::tree(), registry(), "bp-plan", std::nullopt, rows)->find("subagent <node> (law"),
            std::string::npos);
  // Names that are not blueprint sessions pass whatever the count.
  for (const char* other : {"t-1f2e3d41-plan", "bpx-1f2e3d41-plan", "b-1f2e3d41-plan", "not a name"})
    EXPECT_EQ(check_blueprint_cap(t::tree(), registry(), other, std::string("T2"), rows), std::nullopt) << other;
  // A node with no territory refuses a blueprint below the global cap.
  EXPECT_EQ(check_blueprint_cap(t::tree(), registry(), name, std::string("X1"), std::vector(rows.begin(), rows.begin() + 1)),
            R"({"status":"refused","reason":"territory_unknown","node":"X1","max_live_per_territory":1})");
}

// A zero neither forbids blueprints nor lifts the limit: the answers show 1 per territory and 5
// overall, the same as with no settings.
TEST(BlueprintCap, ZeroSettingsMeanTheDefaults) {
  Backlog b("profiles.blueprint.max_live = 0\nprofiles.blueprint.max_live_per_territory = 0");
  std::vector<state::RegistryEntry> rows{agent("bp-1f2e3d42-e", std::string("T1"))};
  EXPECT_NE(check_blueprint_cap(t::tree(), registry(), "bp-1f2e3d41-plan", std::string("T2"), rows)
                ->find(R"("reason":"blueprint_territory_cap","territory":"E1","count":1,"max_live_per_territory":1,)"),
            std::string::npos);
  // Four more without a node make five with the one at T1, which reaches the global default. The
  // call below can then pass no node, as the global cap is decided before a territory is needed.
  for (int i = 0; i < 4; ++i) rows.push_back(agent("bp-1f2e3d5" + std::to_string(i) + "-x"));
  EXPECT_NE(check_blueprint_cap(t::tree(), registry(), "bp-1f2e3d41-plan", std::nullopt, rows)
                ->find(R"("count":5,"max_live":5,)"),
            std::string::npos);
}

// Runs the built program as a separate process, so the rows, graph and claims it is to see must be
// on disk before the call.
t::ProcResult verdict(std::vector<std::string> words) {
  std::vector<std::string> argv{t::bin("jiv-agents").string(), "territory-verdict"};
  argv.insert(argv.end(), words.begin(), words.end());
  t::RunOptions o;
  o.cwd = t::tree();
  return t::run(argv, o);
}

// The verb counts agents in the registry by their node, where check_territory_cap counts claims.
// Three workers give 3 although T4 is claimed too, and the lead, which has no node, adds nothing.
TEST(TerritoryVerdict, CountsTheLiveRowsInsideANodesTerritory) {
  Backlog b;
  auto lead = agent("epic-lead");
  lead.role_scope = "E1";
  lead.role_level = 2;
  std::vector<state::RegistryEntry> rows{lead};
  for (const char* id : {"T1", "T2", "T3"}) {
    auto r = agent(std::string("w-") + id, std::string(id));
    // Our own pid stands for a running worker, since this process is sure to be alive while the
    // verb looks.
    r.pid = static_cast<std::uint32_t>(::getpid());
    rows.push_back(r);
  }
  Backlog::write_rows(rows);
  hold_node("T4");  // a claim without a live agent counts for the gate only
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out, err;
  };
  // A --node without a value is treated like a missing one. Unknown words are skipped and the last
  // --node wins, so "nowhere" followed by L1 answers for L1. An unknown territory is an answer,
  // not a failure, and still exits with 0.
  const Case cases[] = {
      {{}, 2, "", "territory-verdict: --node is required\n"},
      {{"--node"}, 2, "", "territory-verdict: --node is required\n"},
      {{"--node", "T5"}, 0,
       R"({"verdict":"ok","territory":"E1","leadless":false,"current_count":3,"max_live_per_territory":4})"
       "\n",
       ""},
      {{"--node", "nowhere", "--extra", "--node", "L1"}, 0,
       R"({"verdict":"ok","territory":"loose:Alpha","leadless":true,"current_count":0,"max_live_per_territory":4})"
       "\n",
       ""},
      {{"--node", "X1"}, 0,
       R"({"verdict":"territory_unknown","reason":"territory_unknown","node":"X1","max_live_per_territory":4})"
       "\n",
       ""},
  };
  for (const auto& c : cases) {
    auto r = verdict(c.words);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // The fourth worker brings E1 to the default cap of 4, and asking for T1, which already has a
  // worker, gives the refusal for the whole territory.
  auto w = agent("w-T5", std::string("T5"));
  w.pid = static_cast<std::uint32_t>(::getpid());
  rows.push_back(w);
  Backlog::write_rows(rows);
  auto r = verdict({"--node", "T1"});
  EXPECT_EQ(r.out,
            R"({"verdict":"territory_cap","reason":"territory_cap","territory":"E1","leadless":false,"count":4,"current_count":4,"max_live_per_territory":4})"
            "\n");
}

// An idle machine with room to spare, so that only the caps decide.
struct QuietMachine {
  // Must stay declared before scope: members are initialized in order, and the lambda below reads
  // root to write the files.
  fs::path root = t::tree() / "proc";
  machine::testing::ProcRootScope scope{[this] {
    // 16777216 kB is 16 GiB available, and with no swap configured there is no swap use to
    // measure.
    t::write_file(root / "meminfo", "MemAvailable: 16777216 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
    t::write_file(root / "loadavg", "0.2 0.1 0.1 1/100 7\n");
    // Two processors, each mostly idle: 10 of the 12 ticks shown are in the idle column.
    t::write_file(root / "stat", "cpu 1 0 1 10 0 0 0 0 0 0\ncpu0 1 0 1 10 0\ncpu1 1 0 1 10 0\n");
    t::write_file(root / "vmstat", "pswpin 0\n");
    return root;
  }()};
};

// Four claims in E1 meet a default cap of 4, and force does not get past it. The blueprint case
// raises that cap to 5 so the claims pass, leaving the planner at T1 to trigger the limit of one
// per territory.
TEST(GateTerritory, QueuedAndForcedSpawnsMeetTheTerritoryAndBlueprintCaps) {
  QuietMachine m;
  struct Case {
    const char* what;
    std::string agents_toml;
    std::string name;
    bool force;
    int code;  // 0 admitted
    std::string reason;
  };
  const Case cases[] = {
      {"queued, territory full", "", "t-1f2e3d41-work", false, 86, "territory_cap"},
      {"forced, territory full", "", "t-1f2e3d41-work", true, 86, "territory_cap"},
      {"a cap of 0 is 4", "max_live_per_territory = 0", "t-1f2e3d41-work", false, 86, "territory_cap"},
      {"a cap of 5 admits", "max_live_per_territory = 5", "t-1f2e3d41-work", false, 0, ""},
      {"forced blueprint, one already there", "max_live_per_territory = 5", "bp-1f2e3d41-plan", true, 88,
       "blueprint_territory_cap"},
  };
  // One backlog serves all cases; each pass rewrites the configuration, the registry rows and the
  // claims.
  Backlog b;
  for (const auto& c : cases) {
    Backlog::config(c.agents_toml);
    // The input below carries no node, so T5, and through it E1, comes from JIV_NODE.
    // JIV_AGENT_SELF, which Backlog had unset, is set for this pass.
    t::EnvScope env({{"JIV_AGENT_SELF", "agent-1"}, {"JIV_NODE", "T5"}, {"CI", "1"}, {"JIV_ROUTE_PROVIDER", std::nullopt}});
    auto lead = agent("epic-lead");
    lead.role_scope = "E1";
    lead.role_level = 2;
    auto planner = agent("bp-1f2e3d42-e", std::string("T1"));
    planner.pid = static_cast<std::uint32_t>(::getpid());
    Backlog::write_rows({lead, planner});
    for (const char* id : {"T1", "T2", "T3", "T4"}) hold_node(id);
    GateInput in;
    in.name = c.name;
    in.substrate = "pane";
    in.force = c.force;
    in.no_wait = true;
    auto d = decide_gate(t::tree(), registry(), std::move(in));
    if (c.code == 0) {
      EXPECT_TRUE(std::holds_alternative<GateGuard>(d)) << c.what;
    } else {
      // An admitted spawn makes this null, so the assertion must come before the fields are read.
      const auto* r = std::get_if<Refusal>(&d);
      ASSERT_NE(r, nullptr) << c.what;
      EXPECT_EQ(r->exit_code, c.code) << c.what;
      EXPECT_EQ(r->event["reason"], c.reason) << c.what;
    }
    d = Refusal{};  // frees the guard before the claims go
    // The owners must match those hold_node used. Releasing here lets the next case take its own
    // four claims.
    for (const char* id : {"T1", "T2", "T3", "T4"})
      (void)claim_store::release("node:" + std::string(id), std::string("worker-") + id,
                                 claims_root::global_claims_root(), std::nullopt);
  }
}

}  // namespace
}  // namespace jiv::spawn_gate::territory_cap_test
