// The territory rows as the `territory-rows` verb prints them: leads and
// leadless projects, live work, the cap, and stores that cannot be read.
#include "teams/territory/territory_rows.h"

#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/child_processes.h"
#include "base/testkit/test_env.h"
#include "board/scope/scope.h"
#include "claims/store/claims.h"
#include "claims/store/claims_root.h"
#include "graph/store/testing/bench_graph.h"
#include "home/paths/paths.h"
#include "registry/state/update.h"
#include "store/store_conn/store_conn.h"

namespace jiv::territory {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

constexpr const char* kProjects =
    "[work.workspaces.main]\nprojects = "
    "[{name=\"Alpha\",short_name=\"pa\",path=\"~/a\"},{name=\"Beta\",path=\"/b\"}]\n";

// Whole rows as printed, so they pin the key order as well as the values. The cap of 4 is the
// fallback, as `kProjects` sets none.
const std::string kLeadlessAlpha =
    R"({"scope":"Alpha","membership":"ok","rung":1,"leadless":true,"holder":null,"mission":null,"live":0,"cap":4})";
const std::string kLeadlessBeta =
    R"({"scope":"Beta","membership":"ok","rung":1,"leadless":true,"holder":null,"mission":null,"live":0,"cap":4})";

// Each call overwrites the same file. `extra` is appended after the workspace table, so it can
// open a table of its own, such as [agents].
fs::path config(const std::string& extra = "") {
  const fs::path file = t::tree() / "cfg" / "config.toml";
  t::write_file(file, kProjects + extra);
  return file;
}

// `level` is optional so that a lead can be written with no level at all, which must read back as
// 0.
struct Lead {
  std::string name, scope;
  std::optional<std::uint32_t> level;
  state::AgentStatus status = state::AgentStatus::Live;
};

// Replaces every agent in the registry, so a second call in one test starts from a clean list. It
// returns void because gtest's ASSERT macros need that.
void write_leads(const std::vector<Lead>& leads) {
  std::vector<state::RegistryEntry> rows;
  for (const auto& l : leads) {
    state::RegistryEntry r;
    r.name = l.name;
    r.short_id = l.name;
    r.cwd = "/w";
    r.harness = "claude";
    r.harness_session_id = "session-" + l.name;
    r.status = l.status;
    r.role_scope = l.scope;
    r.role_level = l.level;
    rows.push_back(std::move(r));
  }
  auto done = state::update_registry(paths::AgentsHome::from_env().registry_json(),
                                     [&](state::Registry& reg) { reg.agents = rows; });
  ASSERT_TRUE(done.has_value()) << done.error().message();
}

// The path follows the environment at the time of the call, so under a changed JIV_HOME the nodes
// land in that other home.
void write_nodes(const std::vector<Json>& nodes) {
  graph_store::Rows rows(nodes.begin(), nodes.end());
  graph_store::apply_defaults(rows, false);
  auto err = graph_bench::write(org_board::scope::graph_json_path(), rows);
  ASSERT_FALSE(err) << *err;
}

Json backlog_node(const std::string& id, const std::string& type, std::optional<std::string> parent,
                  const std::string& project) {
  Json n = Json::object();
  n["id"] = id;
  n["title"] = "node " + id;
  n["type"] = type;
  if (parent) n["parent"] = *parent;
  n["project"] = project;
  return n;
}

// Takes the claim under the root that `live_node_claims` reads. It names this test process, which
// stays alive, and lasts 600000 ms, ten minutes, so it does not lapse while the verb runs.
void hold(const std::string& key) {
  claims::AcquireOpts o;
  o.ttl_ms = 600000;
  o.pid = static_cast<std::int32_t>(::getpid());
  o.root = claims_root::global_claims_root();
  ASSERT_TRUE(claims::acquire(key, "worker-1", o).acquired()) << key;
}

// Runs the real binary. JIV_CONFIG is set after the caller's variables and so wins over them; a
// variable given as nullopt is removed. The two extra arguments check that the verb ignores its
// arguments.
t::ProcResult verb(const fs::path& cfg, std::map<std::string, std::optional<std::string>> env = {}) {
  t::RunOptions o;
  o.env = std::move(env);
  o.env["JIV_CONFIG"] = cfg.string();
  o.cwd = t::tree();
  return t::run({t::bin("jiv-agents").string(), "territory-rows", "--ignored", "args"}, o);
}

// The printed line, checked for the verb's exit status and line shape.
std::string rows_line(const fs::path& cfg, std::map<std::string, std::optional<std::string>> env = {}) {
  const t::ProcResult r = verb(cfg, std::move(env));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The first newline must also be the last character: exactly one line, and never empty output.
  EXPECT_TRUE(!r.out.empty() && r.out.back() == '\n' && r.out.find('\n') == r.out.size() - 1) << r.out;
  return r.out.empty() ? r.out : r.out.substr(0, r.out.size() - 1);
}

TEST(TerritoryRowsVerb, LeadsCoverTheirProjectsAndTheRestAreLeadless) {
  const fs::path cfg = config();
  // No nodes are written here, so these cases rest on config and registry alone. In the fourth,
  // "Beta,Alpha" and "Alpha, Beta" are one scope: r1 holds it as the first row, and with both
  // projects covered no leadless row follows. An exited lead covers nothing.
  const struct {
    std::vector<Lead> leads;
    std::string want;
  } cases[] = {
      {{}, "[" + kLeadlessAlpha + "," + kLeadlessBeta + "]"},
      {{{"lead-a", " Alpha ", 1}},
       R"([{"scope":"Alpha","membership":"ok","rung":1,"leadless":false,"holder":"lead-a","mission":null,"live":0,"cap":4},)" +
           kLeadlessBeta + "]"},
      // A team over a short name covers its project: Alpha gets no leadless row.
      {{{"lead-pa", "pa", 1}},
       R"([{"scope":"pa","membership":"ok","rung":1,"leadless":false,"holder":"lead-pa","mission":null,"live":0,"cap":4},)" +
           kLeadlessBeta + "]"},
      {{{"r1", "Beta,Alpha", 0}, {"r2", "Alpha, Beta", 0}},
       R"([{"scope":"Alpha,Beta","membership":"ok","rung":0,"leadless":false,"holder":"r1","mission":null,"live":0,"cap":4}])"},
      {{{"gone", "Alpha", 1, state::AgentStatus::Exited}}, "[" + kLeadlessAlpha + "," + kLeadlessBeta + "]"},
      {{{"typo", "zz", 2}},
       R"([{"scope":"zz","membership":"unknown","rung":2,"leadless":false,"holder":"typo","mission":"zz","live":null,"cap":4,"reason":"the graph read returned 0 nodes, so \"zz\" is unknown, not absent"},)" +
           kLeadlessAlpha + "," + kLeadlessBeta + "]"},
  };
  for (const auto& c : cases) {
    write_leads(c.leads);
    EXPECT_EQ(rows_line(cfg), c.want);
  }
}

TEST(TerritoryRowsVerb, LiveCountsTheClaimedNodesEachTerritoryOwns) {
  const fs::path cfg = config();
  // T1 sits under the epic E1 and T9 has no parent, while all three nodes are in Alpha. That
  // separates what the epic team owns from what is left to the project.
  write_nodes({backlog_node("E1", "epic", std::nullopt, "Alpha"), backlog_node("T1", "task", "E1", "Alpha"),
               backlog_node("T9", "task", std::nullopt, "Alpha")});
  write_leads({{"epic-lead", "E1", 2}, {"typo", "zz", 1}});
  hold("node:T1");
  // The claim on T1 shows as live 1 for E1 and 0 for Alpha. The scope "zz" does not compile, yet
  // the rows around it stay whole.
  const std::string want =
      R"([{"scope":"E1","membership":"ok","rung":2,"leadless":false,"holder":"epic-lead","mission":"E1","live":1,"cap":4},)"
      R"x({"scope":"zz","membership":"unknown","rung":1,"leadless":false,"holder":"typo","mission":null,"live":null,"cap":4,"reason":"\"zz\" is neither a configured project nor a backlog node; nothing to lead over (check for a typo)"},)x" +
      kLeadlessAlpha + "," + kLeadlessBeta + "]";
  // Coverage does not wait for a scope to compile: "pa" still covers Alpha, so only Beta follows
  // as leadless although this row is unknown.
  const std::string multi =
      R"({"scope":"E1,pa","membership":"unknown","rung":1,"leadless":false,"holder":"mixed","mission":null,"live":null,"cap":4,"reason":"a multi-scope team rules PROJECTS or EPICS, never both at once: E1 (an epic), Alpha (a project). Name projects only (a portfolio) or epics only (a set)."})";
  EXPECT_EQ(rows_line(cfg), want);
  write_leads({{"mixed", "E1,pa", 1}});
  EXPECT_EQ(rows_line(cfg), "[" + multi + "," + kLeadlessBeta + "]");
  write_leads({{"epic-lead", "E1", 2}});
  // A claim on a node no team owns counts for the leadless project.
  hold("node:T9");
  // T1 is still claimed too, so a count without the owner test would give 2 here instead of 1.
  EXPECT_NE(rows_line(cfg).find(
                R"("scope":"Alpha","membership":"ok","rung":1,"leadless":true,"holder":null,"mission":null,"live":1)"),
            std::string::npos);
}

TEST(TerritoryRowsVerb, CapIsAPositiveIntegerOrFour) {
  const struct {
    std::string value;
    std::string cap;
  } cases[] = {{"6", "6"}, {"0", "4"}, {"-3", "4"}, {"2.5", "4"}, {"\"6\"", "4"}};
  // Zero and -3 are integers but not positive; 2.5 and the quoted "6" are not integers. Each of
  // these falls back to 4.
  for (const auto& c : cases) {
    const fs::path cfg = config("[agents]\nmax_live_per_territory = " + c.value + "\n");
    // The closing brace is part of the search, so a cap of 40 could not pass for 4. It also relies
    // on the cap being the last key of a row that compiled.
    EXPECT_NE(rows_line(cfg).find("\"cap\":" + c.cap + "}"), std::string::npos) << c.value;
  }
}

TEST(TerritoryRowsVerb, UnreadableStoresGiveTheFailureRowAndAreLeftAlone) {
  const fs::path cfg = config();
  write_leads({{"lead-a", "Alpha", 1}});
  // A good answer first, so that the failures below come from the broken stores and not from the
  // setup.
  const std::string good = rows_line(cfg);
  ASSERT_NE(good.find("lead-a"), std::string::npos);
  // A backlog kept apart from the registry that is not a database.
  const fs::path other = t::tree() / "other";
  const fs::path db = fs::path(org_board::scope::graph_json_path()).parent_path() / "graph.db";
  // A backlog of its own, checkpointed into its main file, then cut in half.
  const fs::path whole_root = t::tree() / "whole";
  {
    // Points JIV_HOME at a separate home for this block only, so `write_nodes` fills that graph
    // and the test's own stays as it was.
    t::EnvScope apart("JIV_HOME", whole_root.string());
    std::vector<Json> many;
    for (int i = 0; i < 300; ++i) many.push_back(backlog_node("N" + std::to_string(i), "task", std::nullopt, "Beta"));
    write_nodes(many);
    auto c = store_conn::open_write(whole_root / "db" / "graph.db");
    ASSERT_TRUE(c);
    // Committed pages may still sit in the -wal file. Without the checkpoint, the main file read
    // below could lack most of the nodes.
    ASSERT_TRUE(c->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  std::string half = t::read_file(whole_root / "db" / "graph.db");
  // More than 16384 bytes leaves over 8192 after the cut, so the half still begins with the
  // database header and differs in kind from the plain text case.
  ASSERT_GT(half.size(), 16384u);
  half.resize(half.size() / 2);
  for (const std::string& bytes : {std::string("not a database\n"), half}) {
    const fs::path bad_db = other / "db" / "graph.db";
    t::write_file(bad_db, bytes);
    // The teams are read before the graph, so the expected graph error also shows that the
    // registry still loads with JIV_HOME moved.
    const std::string line = rows_line(cfg, {{"JIV_HOME", other.string()}});
    const std::string want = R"([{"membership":"unknown","reason":"territory: graph unreadable ()" +
                             (other / "db" / "graph.json").string() + "): ";
    // Only the start is compared, since the text after the path comes from the store's own error.
    EXPECT_EQ(line.substr(0, want.size()), want) << line;
    EXPECT_NE(line.find(R"(,"cap":4}])"), std::string::npos) << line;
    EXPECT_TRUE(t::read_file(bad_db) == bytes) << "the unreadable backlog was changed";
  }
  // Without HOME the verb has to be told its home directly. The registry and the graph must both
  // load, or their errors would be reported before the claims are reached.
  const std::string no_claims = rows_line(
      cfg,
      {{"JIV_CLAIMS_ROOT", std::nullopt}, {"HOME", std::nullopt}, {"JIV_HOME", (t::tree() / "home/.jiv").string()}});
  EXPECT_EQ(
      no_claims,
      R"([{"membership":"unknown","reason":"territory: claims path unavailable from JIV_CLAIMS_ROOT or HOME","cap":4}])");
  // The registry shares graph.db: a broken file there is first met as the registry.
  t::write_file(db, "not a database\n");
  // Leftover -wal and -shm files belong to the old database, and SQLite could still serve its
  // pages from them. This step ruins the test's own store, so it comes last.
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(db.string() + suffix);
  const std::string line = rows_line(cfg);
  EXPECT_EQ(line.rfind(R"([{"membership":"unknown","reason":"territory: registry unreadable ()", 0), 0u) << line;
  EXPECT_NE(line.find(R"(,"cap":4}])"), std::string::npos) << line;
}

TEST(TerritoryRowsVerb, AHeldWriteAndRegistryCommitsChangeNoAnswer) {
  const fs::path cfg = config();
  write_nodes({backlog_node("E1", "epic", std::nullopt, "Alpha"), backlog_node("T1", "task", "E1", "Alpha")});
  write_leads({{"epic-lead", "E1", 2}, {"lead-b", "Beta", 1}});
  hold("node:T1");
  // The answer with nothing else running; each later run must match it byte for byte.
  const std::string before = rows_line(cfg);
  ASSERT_NE(before.find(R"("mission":"E1","live":1)"), std::string::npos) << before;

  // Another process holds a write transaction open on graph.db while the verb reads.
  {
    t::ChildProcesses children;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const fs::path db = fs::path(org_board::scope::graph_json_path()).parent_path() / "graph.db";
    const pid_t writer = ::fork();
    if (writer == 0) {
      ::close(ready[0]);
      // Opened in the child, because an SQLite connection must not be carried across a fork.
      auto c = store_conn::open_write(db);
      // IMMEDIATE takes the write lock at once instead of at the first write, so '1' means that
      // the lock is already held.
      const char ok = c && c->exec("BEGIN IMMEDIATE") ? '1' : '0';
      if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    // Adopted before the assertions below, which may leave the block early; the child otherwise
    // waits in pause() for good.
    children.adopt(writer);
    ::close(ready[1]);
    char ok = 0;
    // Blocks until the child has tried for its lock, so the verb cannot run ahead of the writer.
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(ok, '1') << "the writer could not take its transaction";
    EXPECT_EQ(rows_line(cfg), before);
  }  // the writer is killed and reaped here

  // Registry commits that touch no lead go on while the verb runs again and again.
  std::atomic<bool> stop{false};
  std::atomic<int> commits{0};
  std::thread committer([&] {
    const fs::path reg = paths::AgentsHome::from_env().registry_json();
    for (int i = 0; !stop.load(); ++i) {
      // Changes only lead-b's cwd, which no row prints, and uses a new value each time. The answer
      // therefore has to stay the same however the commits fall.
      auto done = state::update_registry(reg, [&](state::Registry& r) {
        for (auto& row : r.agents)
          if (row.name == "lead-b") row.cwd = "/w" + std::to_string(i);
      });
      if (done) commits.fetch_add(1);
    }
  });
  std::vector<std::string> seen;
  // The loop below makes at least six runs, then goes on until a commit has landed after this
  // point, and gives up at 200 runs.
  const int at_start = commits.load();
  while (seen.size() < 200 && (seen.size() < 6 || commits.load() == at_start)) seen.push_back(rows_line(cfg));
  // EXPECT and not ASSERT: an early return would destroy a joinable thread, which ends the whole
  // process.
  EXPECT_GT(commits.load(), at_start) << "no registry commit happened while the verb ran";
  stop = true;
  committer.join();
  for (const auto& line : seen) EXPECT_EQ(line, before);
  EXPECT_EQ(rows_line(cfg), before);
}

TEST(Territories, AShortNameResolvesToItsProjectAndWorkspace) {
  const fs::path cfg = config();
  // `territories_in` runs inside this process, so the config has to be set in its own environment
  // and not in a child's.
  t::EnvScope env("JIV_CONFIG", cfg.string());
  // Four teams give results 0 to 3 in this order. "pa" covers Alpha, so leadless Beta is the only
  // one added, as result 4. E9 is left out of the entries on purpose.
  const std::vector<Team> teams = {{"pa", "lead-pa", std::nullopt, 1},
                                   {"E1", "epic-lead", std::nullopt, 2},
                                   {"E2", "epic-pa", std::nullopt, 2},
                                   {"E9", "epic-none", std::nullopt, 2}};
  const GraphEntries entries = {Json::parse(R"({"id":"E1","type":"epic","project":"Beta"})"),
                                Json::parse(R"({"id":"E2","type":"epic","project":"pa"})")};
  const std::vector<Territory> got = territories_in(teams, entries, cfg.parent_path());
  const std::string home = std::getenv("HOME");
  ASSERT_EQ(got.size(), 5u);
  // An epic filed under a short name works in its project's checkout; an epic
  // the graph does not hold has no project.
  EXPECT_EQ(got[2].project, "Alpha");
  // The config gives Alpha's path as "~/a", which comes back with HOME in place of the tilde.
  EXPECT_EQ(got[2].workspace, home + "/a");
  EXPECT_EQ(got[3].project, "");
  EXPECT_EQ(got[3].workspace, "");
  EXPECT_EQ(got[0].scope, "pa");
  EXPECT_EQ(got[0].project, "Alpha");
  EXPECT_EQ(got[0].workspace, home + "/a");
  EXPECT_FALSE(got[0].leadless);
  // The epic team works in its epic's project and covers nothing: Beta stays leadless.
  EXPECT_EQ(got[1].project, "Beta");
  EXPECT_EQ(got[1].workspace, "/b");
  EXPECT_EQ(got[1].rung, 2);
  EXPECT_EQ(got[4].scope, "Beta");
  EXPECT_TRUE(got[4].leadless);
  EXPECT_EQ(got[4].members, std::vector<std::string>{"Beta"});
}

TEST(LiveTeams, FirstLiveRowPerCanonicalScopeInScopeOrder) {
  // Six rows leave three teams: b2 repeats the scope of b1, " , " has no members, and an orphaned
  // lead is not live. Level 300 comes back as 255 and the absent one as 0.
  write_leads({{"b1", "b,a", 300},
               {"b2", "a, b", 1},
               {"blank", " , ", 1},
               {"dead", "c", 1, state::AgentStatus::Orphaned},
               {"only-b", "b", std::nullopt},
               {"only-a", "a", 2}});
  auto teams = live_teams(paths::AgentsHome::from_env().registry_json());
  ASSERT_TRUE(teams) << teams.error();
  std::vector<std::tuple<std::string, std::string, int>> got;
  for (const auto& tm : *teams) got.emplace_back(tm.scope, tm.name, tm.role_level);
  // Byte order puts "a" before "a,b", as a prefix sorts first, and both before "b".
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, int>>{
                     {"a", "only-a", 2}, {"a,b", "b1", 255}, {"b", "only-b", 0}}));
}

}  // namespace
}  // namespace jiv::territory
