// The org fold over real stores (a scratch graph, registry and claims
// directory) and the `org-fold` verb's arguments, in process and as the built
// program the mux org board runs.
#include "board/fold/run_org_fold.h"

#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "board/fold/org_fold.h"
#include "board/scope/scope.h"
#include "claims/store/claims.h"
#include "claims/store/claims_root.h"
#include "graph/store/testing/bench_graph.h"
#include "home/paths/paths.h"
#include "registry/state/update.h"

namespace jiv::org_fold {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// Both ages are fixed far from the present, so a node made with kOld is over the one-hour
// threshold and one made with kFuture is under it whatever day the tests run.
constexpr const char* kOld = "2020-01-01T00:00:00Z";
constexpr const char* kFuture = "2200-01-01T00:00:00Z";

// What one in-process call of the verb left behind: its exit code and the full text of both
// streams.
struct Ran {
  int code;
  std::string out, err;
};

// Calls the overload that takes streams, so an argument error can be compared byte for byte
// without starting a process.
Ran run(const std::vector<std::string>& words) {
  std::ostringstream out, err;
  const int code = run_org_fold(words, out, err);
  return {code, out.str(), err.str()};
}

// The keys come out in the order the object holds them, so comparing the result checks the order
// of the printed document as well as its contents.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

// `extra` is laid over the basic fields last, so it can replace one of them: seed() turns e1 from
// a task into an epic by passing its own `type`.
Json node(const std::string& id, const std::string& status, const std::string& project, Json extra = Json::object()) {
  Json n = {{"id", id}, {"title", "node " + id}, {"type", "task"}, {"status", status}, {"project", project}};
  for (auto& [k, v] : extra.items()) n[k] = v;
  return n;
}

// Defaults are filled in before the rows are stored, which lets the nodes in these tests name just
// the fields that matter. The ASSERT needs a void function, and a failure in it ends this helper
// but not the test that called it.
void write_graph(const fs::path& graph, std::vector<Json> nodes) {
  graph_store::Rows rows(nodes.begin(), nodes.end());
  graph_store::apply_defaults(rows, false);
  auto err = graph_bench::write(graph, rows);
  ASSERT_FALSE(err) << *err;
}

// Registers one live agent that leads `scope` at `level`. The update assigns the whole agent list,
// so a second call would replace the first lead instead of adding to it.
void write_lead(const std::string& name, const std::string& scope, std::uint32_t level) {
  state::RegistryEntry r;
  r.name = name;
  r.short_id = name;
  r.cwd = "/w";
  r.harness = "claude";
  r.harness_session_id = "session-" + name;
  r.status = state::AgentStatus::Live;
  r.role_scope = scope;
  r.role_level = level;
  auto done = state::update_registry(paths::AgentsHome::from_env().registry_json(),
                                     [&](state::Registry& reg) { reg.agents = {r}; });
  ASSERT_TRUE(done.has_value()) << done.error().message();
}

// Takes the claim under the global root in the name of this very process, with ten minutes (600000
// ms) to run, so that it still reads as live when the fold looks at it.
void hold(const std::string& key) {
  claims::AcquireOpts o;
  o.ttl_ms = 600000;
  o.pid = static_cast<std::int32_t>(::getpid());
  o.root = claims_root::global_claims_root();
  ASSERT_TRUE(claims::acquire(key, "worker-1", o).acquired()) << key;
}

// The work directory whose configuration maps the projects: alpha (short name
// al) and beta.
fs::path work_dir() {
  // The result is passed as the working directory of a fold, which is how the project map reaches
  // it; `path` values such as /a need not exist for these tests.
  const fs::path dir = t::tree() / "work";
  t::write_file(dir / ".jiv" / "config.toml",
                "[work.workspaces.main]\nprojects = [{name=\"alpha\",short_name=\"al\",path=\"/a\"},"
                "{name=\"beta\",path=\"/b\"}]\n");
  return dir;
}

// A backlog over both projects with an epic in alpha, and the caps beside it.
fs::path seed(const fs::path& graph) {
  // In alpha, e1 has three open children (t1, t2 and the idea i1), t3 waits on t1, and t4 is an
  // old review with a PR. d1 is done, and b1 belongs to beta, so it must stay out of everything
  // counted for alpha. Many expected values below are worked out from these rows, so a change here
  // moves them.
  write_graph(graph, {
                         node("e1", "ready", "alpha", {{"type", "epic"}, {"created_at", kOld}}),
                         node("t1", "ready", "alpha", {{"parent", "e1"}, {"created_at", kOld}}),
                         node("t2", "in_progress", "alpha", {{"parent", "e1"}, {"created_at", kOld}}),
                         node("t3", "blocked", "alpha", {{"blocked_by", {"t1"}}, {"created_at", kFuture}}),
                         node("t4", "in_review", "alpha", {{"pr_number", 7}, {"created_at", kOld}}),
                         node("i1", "idea", "alpha", {{"parent", "e1"}}),
                         node("d1", "done", "alpha"),
                         node("b1", "ready", "beta", {{"created_at", kFuture}}),
                     });
  // An epic cap of 3 is exactly what e1's three open children fill, and an idea cap of 0 means
  // off, which the fold shows as a null cap.
  t::write_file(graph.parent_path() / "config.toml", "[backlog]\nepic_max_open_children = 3\nmax_open_ideas = 0\n");
  return graph;
}

TEST(OrgFoldVerb, ArgumentErrorsExitTwoBeforeAnyStoreIsRead) {
  const std::string usage =
      "jiv-agents org-fold: --graph PATH [--cwd PATH] [--claims-dir PATH] --teams-json JSON [--format json]\n";
  // The cases also fix which error wins. A flag that ends the words without its value is reported
  // as unknown, and in the last case that comes before the bad `--format text` given earlier.
  // `--promotes-json 7` is accepted and passed over, so what is reported there is the absent teams
  // array.
  const struct {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{}, "jiv-agents org-fold: --graph is required\n"},
      {{"--teams-json", "[]"}, "jiv-agents org-fold: --graph is required\n"},
      {{"--graph"}, "jiv-agents org-fold: unknown flag --graph\n" + usage},
      {{"--graph", "g", "--frob"}, "jiv-agents org-fold: unknown flag --frob\n" + usage},
      {{"--teams-json", "{\"scope\":\"a\"}"}, "jiv-agents org-fold: --teams-json must be a JSON array\n"},
      {{"--promotes-json", "7", "--graph", "g"}, "jiv-agents org-fold: --teams-json must be a JSON array\n"},
      {{"--graph", "g", "--format", "text"}, "jiv-agents org-fold: --format must be json\n"},
      {{"--format", "text", "--graph", "g", "--format"}, "jiv-agents org-fold: unknown flag --format\n" + usage},
  };
  // The verb is given the relative name `g`; this path and the one under `work` are two places
  // where a graph might have been made by mistake.
  const fs::path graph = t::tree() / "g";
  for (const auto& c : cases) {
    const Ran r = run(c.words);
    EXPECT_EQ(r.code, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Text that is not JSON at all gets its own message, apart from valid JSON that is not an array.
  // Only the start is compared because the rest is the parser's wording, and the newline count
  // holds the message to a single line.
  const Ran bad = run({"--teams-json", "[1,", "--graph", "g"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err.rfind("jiv-agents org-fold: --teams-json is not JSON: ", 0), 0u) << bad.err;
  EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
  // Nothing was read or made where the graph would be.
  EXPECT_FALSE(fs::exists(t::tree() / "work" / "g"));
  EXPECT_FALSE(fs::exists(graph));
}

TEST(OrgFoldVerb, AGraphThatCannotBeOpenedFailsWithTheStoreMessage) {
  // A plain file stands where the graph's directory would have to be, so the store can be neither
  // opened nor created, whoever runs the test.
  t::write_file(t::tree() / "file", "x");
  const Ran r = run({"--graph", (t::tree() / "file" / "graph.json").string(), "--teams-json", "[]"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // The tail of the message comes from the store, so the test fixes the prefix and the single line
  // but not the wording after it.
  EXPECT_EQ(r.err.rfind("jiv-agents org-fold: graph unreadable: sqlite: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST(OrgFold, FoldsEachTeamWithItsClaimsStuckReportCapsAndOwner) {
  // The graph sits at the default place, beside the store the registry is read from, so the lead
  // written next is found by the same fold that reads these nodes.
  const fs::path graph = seed(org_board::scope::graph_json_path());
  write_lead("lead-a", "alpha", 1);
  // This one live claim is why t2, although old and in progress, does not appear among the
  // unclaimed nodes.
  hold("node:t2");
  // Seven entries give four folds: the number 7 and the entry without a scope are skipped, and the
  // two alpha entries share one key. `al` has a fractional level, `loose` has none, and `zeta` at
  // level 2 names no epic, so each of these three ends unresolved.
  const Json teams = Json::parse(
      R"([{"scope":"zeta","level":2},{"scope":"alpha","level":1},7,{"level":1},{"scope":"loose"},)"
      R"({"scope":"al","level":1.5},{"scope":"alpha","level":1}])");
  auto doc = org_fold(graph, work_dir(), std::nullopt, paths::AgentsHome::from_env().registry_json(), teams);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(keys_of(*doc), (std::vector<std::string>{"scope_nodes", "stuck", "stuck_line", "owned_scopes"}));
  // Scopes in byte order, one fold per scope text; entries without a text scope skipped.
  EXPECT_EQ(keys_of((*doc)["scope_nodes"]), (std::vector<std::string>{"al", "alpha", "loose", "zeta"}));

  const Json& alpha = (*doc)["scope_nodes"]["alpha"];
  EXPECT_EQ(keys_of(alpha),
            (std::vector<std::string>{"status", "total", "counts", "owned_total", "owned_counts", "owned_reason", "nodes",
                                      "omitted", "stuck", "epics", "epic_cap", "idea_cap", "ideas", "name", "title"}));
  // The epic stands in progress, as its child does.
  EXPECT_EQ(alpha["counts"].dump(), R"({"in_progress":2,"in_review":1,"ready":1,"blocked":1,"idea":1,"done":1})");
  // The lead of alpha owns all seven alpha rows, the same number as the counts above add up to: 2
  // + 1 + 1 + 1 + 1 + 1.
  EXPECT_EQ(alpha["owned_total"], 7);
  // Only five of the seven nodes are listed: the idea i1 and the finished d1 are counted but have
  // no entry here. Reading into a map makes the check independent of the list's order.
  std::map<std::string, std::string> claim_states;
  for (const auto& n : alpha["nodes"]) claim_states[n["id"]] = n["claim_state"];
  EXPECT_EQ(claim_states, (std::map<std::string, std::string>{
                              {"e1", "no-record"}, {"t1", "no-record"}, {"t2", "live"}, {"t3", "no-record"},
                              {"t4", "no-record"}}));
  // Each old node lands by status and claim: e1 and t1 are free and over an hour, and t4 is an old
  // review with a PR. t3 is listed although its creation date lies in the future, because a block
  // is reported at any age.
  EXPECT_EQ(alpha["stuck"].dump(),
            R"({"unclaimed":["e1","t1"],"blocked":[{"id":"t3","blocked_by":["t1"]}],"unproven_claim":[],)"
            R"("in_review":["t4"],"blind":[],"threshold_minutes":60})");
  // t1, t2 and i1 make three open children, and reaching the cap of 3 already counts as full.
  EXPECT_EQ(alpha["epics"].dump(), R"([{"id":"e1","open_children":3,"full":true}])");
  EXPECT_EQ(alpha["epic_cap"], 3);
  EXPECT_EQ(alpha["idea_cap"].dump(), R"({"cap":null,"source":"off"})");
  // The idea is charged to its parent epic and not to the project. With the cap off it is still
  // counted, but can never be full.
  EXPECT_EQ(alpha["ideas"].dump(), R"([{"scope":"epic:e1","open_ideas":1,"full":false}])");
  // Both keys are present and null: the registry could be read but gave no name for this team.
  // When it cannot be read, the keys are left out, as the next test checks.
  EXPECT_EQ(alpha["name"], nullptr);
  EXPECT_EQ(alpha["title"], nullptr);

  // A fractional level and a missing one are unresolved, with no caps, and listed as blind.
  for (const char* scope : {"al", "loose"}) {
    // An unresolved fold has a `reason` where a folded one has its counts, nodes and caps, but it
    // still carries its own stuck report with that reason under `blind`.
    const Json& f = (*doc)["scope_nodes"][scope];
    EXPECT_EQ(keys_of(f), (std::vector<std::string>{"status", "reason", "stuck", "name", "title"})) << scope;
    EXPECT_EQ(f["stuck"]["blind"].dump(), R"(["the row carries no scope or no team level"])") << scope;
  }
  EXPECT_EQ((*doc)["scope_nodes"]["zeta"]["status"], "unresolved");

  // Three teams did not fold but two reasons are listed, since `al` and `loose` share the same
  // text and a reason is reported once.
  EXPECT_EQ((*doc)["stuck"]["blind"].dump(),
            R"(["the row carries no scope or no team level","team scope \"zeta\" is not an epic in the graph"])");
  EXPECT_EQ((*doc)["stuck_line"],
            "2 ready over 60m with no worker (e1, t1), 1 blocked (on t1), 1 in review over 60m (t4), "
            "could not answer: the row carries no scope or no team level, "
            "could not answer: team scope \"zeta\" is not an epic in the graph");
  // Ownership follows the registered leads, so t1 goes to alpha, while b1 has no entry because
  // nobody leads beta.
  EXPECT_EQ((*doc)["owned_scopes"]["t1"], "alpha");
  EXPECT_FALSE((*doc)["owned_scopes"].contains("b1"));
}

TEST(OrgFold, StoresThatCannotBeReadOnlyBlankTheirFields) {
  // The backlog apart from the registry, whose store is then broken.
  const fs::path graph = seed(t::tree() / "apart" / "db" / "graph.json");
  // The registry is read from this database beside the default graph path. With the backlog seeded
  // elsewhere, spoiling this file breaks the registry and leaves the graph readable.
  const fs::path registry_db = org_board::scope::graph_json_path().parent_path() / "graph.db";
  t::write_file(registry_db, "not a database\n");
  // With both variables unset there is nowhere to derive a claims root from. The scope object has
  // to outlive the org_fold call below for that to hold.
  t::EnvScope no_roots({{"JIV_CLAIMS_ROOT", std::nullopt}, {"HOME", std::nullopt}});
  const Json teams = Json::parse(R"([{"scope":"alpha","level":1}])");
  auto doc = org_fold(graph, work_dir(), std::nullopt, paths::AgentsHome::from_env().registry_json(), teams);
  ASSERT_TRUE(doc) << doc.error();
  const Json& alpha = (*doc)["scope_nodes"]["alpha"];
  // The total is null and not 0, so a reader can tell an unknown ownership from a lead who owns
  // nothing; `owned_reason` says why.
  EXPECT_EQ(alpha["owned_total"], nullptr);
  EXPECT_EQ(alpha["owned_counts"], nullptr);
  EXPECT_EQ(alpha["owned_reason"].get<std::string>().rfind("territory: registry unreadable (", 0), 0u)
      << alpha["owned_reason"];
  EXPECT_EQ((*doc)["owned_scopes"], nullptr);
  // No claims root at all: every listed node is unproven, none unclaimed.
  ASSERT_EQ(alpha["nodes"].size(), 5u);
  for (const auto& n : alpha["nodes"]) {
    EXPECT_EQ(n["claim_state"], "unreadable") << n["id"];
    EXPECT_EQ(n["owned"], nullptr) << n["id"];
  }
  // An unreadable claim is listed whatever the node's status or age, so blocked t3 and in-review
  // t4 are here too. It also keeps e1 and t1 out of `unclaimed`, because it cannot be shown that
  // nobody is working on them.
  EXPECT_EQ(alpha["stuck"]["unproven_claim"].dump(), R"(["e1","t1","t2","t3","t4"])");
  EXPECT_TRUE(alpha["stuck"]["unclaimed"].empty());
  // The registry read failed, so the team names cannot be told either.
  EXPECT_FALSE(alpha.contains("name"));
  EXPECT_FALSE(alpha.contains("title"));
}

TEST(OrgFold, AGivenClaimsDirectoryReplacesTheGlobalOne) {
  const fs::path graph = seed(org_board::scope::graph_json_path());
  // This claim goes into the global directory, which the fold below must not consult.
  hold("node:t2");
  const fs::path elsewhere = t::tree() / "elsewhere";
  {
    // t1 is claimed under a separate root by another worker, so each directory holds a claim the
    // other lacks.
    claims::AcquireOpts o;
    o.ttl_ms = 600000;
    o.pid = static_cast<std::int32_t>(::getpid());
    o.root = elsewhere;
    ASSERT_TRUE(claims::acquire("node:t1", "worker-2", o).acquired());
  }
  // The two paths differ in depth: acquire() takes the root, while the fold is given the claims
  // directory itself, `.jiv/claims` below that root.
  auto doc = org_fold(graph, work_dir(), elsewhere / ".jiv" / "claims", paths::AgentsHome::from_env().registry_json(),
                      Json::parse(R"([{"scope":"alpha","level":1}])"));
  ASSERT_TRUE(doc) << doc.error();
  std::map<std::string, std::string> workers;
  for (const auto& n : (*doc)["scope_nodes"]["alpha"]["nodes"])
    workers[n["id"]] = n["claim_state"].get<std::string>() + " " + (n["worker"].is_string() ? n["worker"].get<std::string>() : std::string("-"));
  EXPECT_EQ(workers["t1"], "live worker-2");
  // t2 is held globally, yet shows no record, which proves the given directory replaces the global
  // one and is not merged with it. That also puts t2 among the unclaimed nodes in the last check.
  EXPECT_EQ(workers["t2"], "no-record -");
  EXPECT_EQ((*doc)["scope_nodes"]["alpha"]["stuck"]["unclaimed"].dump(), R"(["e1","t2"])");
}

TEST(OrgFold, ClaimsAreKeyedByNodeWithEveryNodePrefixTakenOff) {
  // `node:node:abc` is filed under abc. Entries with no key go under the empty id, where the bare
  // 7 replaces the suspect record before it, and the later `live` for x replaces `stale`.
  const auto claims = claims_by_node(Json::parse(
      R"({"claims":[{"key":"node:node:abc","state":"live"},{"key":"node:x","state":"stale"},{"state":"suspect"},)"
      R"(7,{"key":"node:x","state":"live"}]})"));
  std::map<std::string, std::string> shown;
  for (const auto& [id, c] : claims) shown[id] = c.is_object() ? c.value("state", "?") : c.dump();
  EXPECT_EQ(shown, (std::map<std::string, std::string>{{"", "7"}, {"abc", "live"}, {"x", "live"}}));
  // A `claims` value that is not an array gives an empty map and no error.
  EXPECT_TRUE(claims_by_node(Json::parse(R"({"claims":{}})")).empty());
}

TEST(OrgFoldVerb, ALaterFlagOrEntryReplacesAnEarlierOne) {
  const fs::path graph = seed(org_board::scope::graph_json_path());
  // `--json` overrides the earlier `--format text`, which would otherwise end the run with code 2,
  // and the second `--graph` overrides the first. The two alpha entries follow the same rule, the
  // last one deciding.
  const Ran r = run({"--format", "text", "--graph", "elsewhere", "--cwd", work_dir().string(), "--json", "--graph",
                     graph.string(), "--teams-json", R"([{"scope":"alpha","level":1},{"scope":"alpha"}])"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const Json doc = Json::parse(r.out);
  // One fold per scope text: the second entry's, which has no level.
  EXPECT_EQ(doc["scope_nodes"]["alpha"].dump(),
            R"({"status":"unresolved","reason":"the row carries no scope or no team level","stuck":{"unclaimed":[],)"
            R"("blocked":[],"unproven_claim":[],"in_review":[],"blind":["the row carries no scope or no team level"],)"
            R"("threshold_minutes":60},"name":null,"title":null})");
  // The overridden path is relative, and must not have been opened or created on the way.
  EXPECT_FALSE(fs::exists("elsewhere"));
}

TEST(OrgFoldVerb, TheBuiltProgramPrintsTheDocumentTheMuxBoardReads) {
  const fs::path graph = seed(org_board::scope::graph_json_path());
  t::RunOptions o;
  o.cwd = work_dir();
  // Both names of the verb have to give the same bytes, so the same expectations run for each.
  for (const char* verb : {"org-fold", "team-fold"}) {
    const auto r = t::run({t::bin("jiv-agents").string(), verb, "--graph", graph.string(), "--teams-json", "[]",
                           "--format", "json"},
                          o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_FALSE(r.out.empty());
    // The first newline is also the last character, so the document is one line with its ending,
    // as a reader that takes a line at a time needs.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    EXPECT_EQ(r.out,
              R"({"scope_nodes":{},"stuck":{"unclaimed":[],"blocked":[],"unproven_claim":[],"in_review":[],"blind":[],)"
              R"("threshold_minutes":60},"stuck_line":"","owned_scopes":{}})"
              "\n");
  }
}

}  // namespace
}  // namespace jiv::org_fold
