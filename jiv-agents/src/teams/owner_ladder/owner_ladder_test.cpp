// The owner ladder: the rung each kind of question lands on, the least loaded
// choice among fresh teams, the world read from the stores, and the role a
// session plays.
#include "teams/owner_ladder/owner_ladder.h"


#include <gtest/gtest.h>

#include <unistd.h>

#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "board/scope/scope.h"
#include "claims/store/claims.h"
#include "claims/store/claims_root.h"
#include "graph/store/testing/bench_graph.h"
#include "home/paths/paths.h"
#include "registry/state/update.h"

namespace jiv::owner_ladder {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using territory::Team;

// This second is 2023-11-14T22:13:20Z, which fixes the expected ages of the beats written further
// down.
constexpr std::int64_t kNow = 1'700'000'000;

// The lead name is derived from the scope, so an expected string such as `2:a:lead-a:s-a` can be
// read straight off the team list.
Team team(const std::string& scope, std::uint8_t level, std::optional<std::string> session) {
  return Team{scope, "lead-" + scope, std::move(session), level};
}

// Flattens an owner to rung, scope, name and session, with a dash for an absent part. One string
// comparison then checks all four fields, and the operator reads `3:-:-:-`.
std::string who(const Owner& o) {
  return std::to_string(o.rung) + ":" + o.scope.value_or("-") + ":" + o.name.value_or("-") + ":" +
         o.session.value_or("-");
}

// The teams and the clock stay fixed while each case swaps in its own beats and loads. The window
// is checked on both edges: an age of 7200 seconds qualifies, 7201 does not, and one second ahead
// of now does not.
TEST(LeastLoaded, FreshTeamsOnlyLeastLoadThenLatestSeenThenFirst) {
  World w;
  w.now = kNow;
  // Team c has no session, which lets the cases show that such a team can be chosen and is never
  // taken for the asker.
  w.teams = {team("a", 1, "s-a"), team("b", 1, "s-b"), team("c", 1, std::nullopt)};
  const struct {
    std::string name;
    std::map<std::string, std::optional<std::int64_t>> seen;
    std::map<std::string, std::uint32_t> load;
    std::optional<std::string> asker;
    std::string want;
  } cases[] = {
      {"no beats: the operator", {}, {}, std::nullopt, "3:-:-:-"},
      {"absent times", {{"a", std::nullopt}}, {}, std::nullopt, "3:-:-:-"},
      {"exactly two hours old qualifies", {{"a", kNow - 7200}}, {}, std::nullopt, "2:a:lead-a:s-a"},
      {"a second more does not", {{"a", kNow - 7201}}, {}, std::nullopt, "3:-:-:-"},
      {"a beat in the future does not", {{"a", kNow + 1}}, {}, std::nullopt, "3:-:-:-"},
      {"the lighter load wins though seen earlier", {{"a", kNow - 10}, {"b", kNow - 900}}, {{"a", 2}, {"b", 1}},
       std::nullopt, "2:b:lead-b:s-b"},
      {"equal loads: the later seen", {{"a", kNow - 10}, {"b", kNow - 900}}, {{"a", 1}, {"b", 1}}, std::nullopt,
       "2:a:lead-a:s-a"},
      {"an absent load is 0", {{"a", kNow - 10}, {"c", kNow - 900}}, {{"a", 1}}, std::nullopt, "2:c:lead-c:-"},
      {"equal times: the first", {{"b", kNow - 5}, {"a", kNow - 5}}, {}, std::nullopt, "2:a:lead-a:s-a"},
      {"the asker's own team is skipped", {{"a", kNow - 5}, {"b", kNow - 50}}, {}, " s-a ", "2:b:lead-b:s-b"},
      {"a blank asker is nobody", {{"a", kNow - 5}}, {}, " ", "2:a:lead-a:s-a"},
      {"a team without a session is never the asker", {{"c", kNow - 5}}, {}, "s-c", "2:c:lead-c:-"},
  };
  for (const auto& c : cases) {
    // Both maps are replaced whole, so nothing carries over from the case before.
    w.last_seen = c.seen;
    w.load = c.load;
    EXPECT_EQ(who(least_loaded(c.asker, w)), c.want) << c.name;
    // The same question goes through `resolve`, which must hand it on with the asker intact and
    // give the same owner.
    EXPECT_EQ(who(resolve({std::nullopt, c.asker, Kind::LeastLoaded}, w)), c.want) << c.name;
  }
}

// A root node gets an explicit null parent rather than no key.
json_text::Json node(const std::string& id, const std::string& type, std::optional<std::string> parent,
                     const std::string& project = "Alpha") {
  json_text::Json n = json_text::Json::object();
  n["id"] = id;
  n["type"] = type;
  n["parent"] = parent ? json_text::Json(*parent) : json_text::Json(nullptr);
  n["project"] = project;
  n["status"] = "open";
  return n;
}

// Runs every kind of question against one small backlog, including the falls from one rung to the
// next when a lead is missing or is the asker.
TEST(Resolve, EachKindByRung) {
  World w;
  w.now = kNow;
  // T1 sits under the epic E1 in Alpha, so both scopes reach it and the expected lead is the
  // nearer one, E1. T2 has no parent and belongs to Beta directly.
  w.entries = {node("E1", "epic", std::nullopt), node("T1", "task", "E1"), node("T2", "task", std::nullopt, "Beta")};
  w.projects = std::map<std::string, std::string>{{"Alpha", "Alpha"}, {"Beta", "Beta"}};
  // E1 leads T1 at level 2, Alpha one level up; Beta leads T2 from the top
  // level; Fresh, far down, is the one team seen lately.
  w.teams = {team("Alpha", 1, "s-alpha"), team("Beta", 0, "s-beta"), team("E1", 2, "s-e1"), team("Fresh", 5, "s-fresh")};
  // With one fresh team, every fall past rung 1 has to land on Fresh. A result of rung 3 would
  // mean the least loaded step was skipped.
  w.last_seen = {{"Fresh", kNow - 60}};
  const std::string fresh = "2:Fresh:lead-Fresh:s-fresh";
  const struct {
    std::string name;
    Subject s;
    std::string want;
  } cases[] = {
      {"the node's lead", {"T1", "s-other", Kind::NodeChain}, "0:E1:lead-E1:s-e1"},
      {"no asker", {"T1", std::nullopt, Kind::NodeChain}, "0:E1:lead-E1:s-e1"},
      {"the lead asks: one level up", {"T1", " s-e1", Kind::NodeChain}, "1:Alpha:lead-Alpha:s-alpha"},
      {"rung up skips the lead", {"T1", std::nullopt, Kind::RungUp}, "1:Alpha:lead-Alpha:s-alpha"},
      {"rung up asked by the team above: the least loaded", {"T1", "s-alpha", Kind::RungUp}, fresh},
      {"a top-level lead asks: the least loaded", {"T2", "s-beta", Kind::NodeChain}, fresh},
      {"a top-level team has nobody above", {"T2", std::nullopt, Kind::RungUp}, fresh},
      {"a node no team leads", {"T9", std::nullopt, Kind::NodeChain}, fresh},
      {"no node", {std::nullopt, std::nullopt, Kind::RungUp}, fresh},
      {"the operator", {"T1", std::nullopt, Kind::Operator}, "3:-:-:-"},
  };
  for (const auto& c : cases) EXPECT_EQ(who(resolve(c.s, w)), c.want) << c.name;
  // Asserted rather than expected, because the next line dereferences the pointer.
  ASSERT_NE(node_lead("T1", w), nullptr);
  EXPECT_EQ(node_lead("T1", w)->scope, "E1");
  EXPECT_EQ(node_lead("nope", w), nullptr);

  // A blank asking session is nobody, even when the lead's session is that blank.
  w.teams[2].harness_session_id = "  ";
  // Trimmed, both sessions are empty and would compare equal. `not_the_asker` tests for an empty
  // asker first, so the answer stays at rung 0 instead of moving up to Alpha.
  EXPECT_EQ(who(resolve({"T1", "  ", Kind::NodeChain}, w)), "0:E1:lead-E1:  ");
}

TEST(Role, WordsAndTheSessionsRoleNow) {
  const std::pair<const char*, Role> words[] = {{" Lead ", Role::Lead}, {"WORKER", Role::Worker}, {"leader", Role::Other},
                                                {"", Role::Other}};
  for (const auto& [word, role] : words) EXPECT_EQ(parse_role(word), role) << word;

  const auto home = paths::AgentsHome::from_env();
  // With no registry written yet, the role must fall back to Other rather than fail.
  EXPECT_EQ(role_now("s-lead", home), Role::Other);  // no registry yet
  // Builds live rows from session, scope and node, leaving everything else the same so that only
  // those three can change the role.
  auto rows = [](std::vector<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>> wanted) {
    std::vector<state::RegistryEntry> out;
    for (auto& [session, scope, node] : wanted) {
      state::RegistryEntry r;
      r.name = r.short_id = "row-" + session;
      r.cwd = "/w";
      r.harness = "claude";
      r.harness_session_id = session;
      r.status = state::AgentStatus::Live;
      r.role_scope = scope;
      r.node = node;
      out.push_back(std::move(r));
    }
    return out;
  };
  auto written = state::update_registry(home.registry_json(), [&](state::Registry& reg) {
    // `s-lead` has both a scope and a node and must still come out as Lead. The node of `s-blank`
    // is only whitespace, which trims to nothing and so does not make a Worker.
    reg.agents = rows({{"s-lead", "api", "n-1"}, {"s-work", std::nullopt, "n-2"}, {"s-blank", std::nullopt, " \t"},
                       {"s-idle", std::nullopt, std::nullopt}});
  });
  ASSERT_TRUE(written.has_value()) << written.error().message();
  const std::pair<const char*, Role> sessions[] = {{"s-lead", Role::Lead},   {"s-work", Role::Worker},
                                                   {"s-blank", Role::Other}, {"s-idle", Role::Other},
                                                   {"s-none", Role::Other},  {" ", Role::Other}};
  for (const auto& [session, role] : sessions) EXPECT_EQ(role_now(session, home), role) << session;
}

// Builds real stores for two teams and checks the whole snapshot, then that `least_loaded` and
// `resolve` work from it.
TEST(World, TeamsWithTheirBeatsAndLoad) {
  // Pins the clock for the rest of the test. `world` reads now from it, and without it the beat
  // from 2023 would be far outside the window.
  time_text::testing::FixedClock clock{time_text::Clock::time_point(std::chrono::seconds(kNow))};
  const auto home = paths::AgentsHome::from_env();
  auto written = state::update_registry(home.registry_json(), [&](state::Registry& reg) {
    for (const auto& [scope, session] : {std::pair{"api", "s-api"}, std::pair{"web", "s-web"}}) {
      state::RegistryEntry r;
      r.name = r.short_id = std::string("lead-") + scope;
      r.cwd = "/w";
      r.harness = "claude";
      r.harness_session_id = session;
      r.status = state::AgentStatus::Live;
      r.role_scope = scope;
      r.role_level = 2;
      reg.agents.push_back(std::move(r));
    }
  });
  ASSERT_TRUE(written.has_value()) << written.error().message();
  // A beat of the api lead in the home's journal, and one with a time that
  // does not parse for web in the journal above it.
  t::write_file(home.events_jsonl(),
                R"({"ts":"2023-11-14T22:11:40Z","v":1,"type":"lead_checkin","source":"loop","data":{"scope":"api","change":"c","holder_session":"s-api"}})"
                "\n");
  t::write_file(home.path().parent_path() / "events.jsonl",
                R"({"ts":"yesterday","v":1,"type":"lead_checkin","source":"loop","data":{"scope":"web","change":"c"}})"
                "\n");
  // Two entries for api feed its load. The web entry, with a `ts` of 1, is expected to leave web
  // at 0.
  t::write_file(home.path().parent_path() / "notice-route" / "sent.json",
                R"({"k1":{"scope":"api","ts":1700000000},"k2":{"scope":"api","ts":1699999000},"k3":{"scope":"web","ts":1}})");
  // A claimed node of the api epic adds to its load; an unclaimed one does not.
  t::write_file(t::tree() / "cfg" / "config.toml", "[work.workspaces.main]\nprojects = [{name=\"Alpha\",path=\"/a\"}]\n");
  // The variable is set for as long as this object lives, so it has to stay in scope through the
  // calls to `world`.
  t::EnvScope config{"JIV_CONFIG", (t::tree() / "cfg" / "config.toml").string()};
  // T1 and T2 both sit under api, but only T1 is claimed below, so the load shows whether claims
  // or mere membership are counted.
  graph_store::Rows nodes{node("api", "epic", std::nullopt), node("T1", "task", "api"), node("T2", "task", "api")};
  graph_store::apply_defaults(nodes, false);
  ASSERT_FALSE(graph_bench::write(org_board::scope::graph_json_path(), nodes));
  claims::AcquireOpts hold;
  // Ten minutes, well past the length of the test, so the claim does not lapse before it is read.
  hold.ttl_ms = 600000;
  // The claim names this very process, which is alive for the whole test.
  hold.pid = static_cast<std::int32_t>(::getpid());
  hold.root = claims_root::global_claims_root();
  ASSERT_TRUE(claims::acquire("node:T1", "worker-1", hold).acquired());
  auto w = world(home, t::tree());
  ASSERT_TRUE(w.has_value()) << w.error();
  ASSERT_EQ(w->teams.size(), 2u);
  EXPECT_EQ(w->now, kNow);
  // The api beat at 22:11:40 is 100 seconds before 22:13:20. Web keeps an entry with no time,
  // because `world` writes one for every team even when its beat cannot be parsed.
  EXPECT_EQ(w->last_seen, (std::map<std::string, std::optional<std::int64_t>>{{"api", kNow - 100}, {"web", std::nullopt}}));
  // Two notices plus the claimed T1 make 3 for api; T2 is unclaimed and adds nothing.
  EXPECT_EQ(w->load, (std::map<std::string, std::uint32_t>{{"api", 3}, {"web", 0}}));
  // Web has the lighter load, 0 against 3, but no usable beat, so api is chosen.
  EXPECT_EQ(who(least_loaded(std::nullopt, *w)), "2:api:lead-api:s-api");
  // T2 has no claim and is still led by api: claims change the load, not the ownership.
  EXPECT_EQ(who(resolve({"T2", std::nullopt, Kind::NodeChain}, *w)), "0:api:lead-api:s-api");

  // Stores that are not databases fail the world.
  const fs::path other = t::tree() / "other";
  t::write_file(other / "db" / "graph.db", "not a database\n");
  // From here `JIV_HOME` names the directory with the unreadable graph, while the `home` object
  // passed in is unchanged.
  t::EnvScope apart("JIV_HOME", other.string());
  auto bad = world(home, t::tree());
  ASSERT_FALSE(bad.has_value());
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the rest of the message free.
  EXPECT_EQ(bad.error().rfind("owner_ladder: territory: ", 0), 0u) << bad.error();
}

}  // namespace
}  // namespace jiv::owner_ladder
