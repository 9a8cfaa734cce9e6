/*
 * Exercises the graph view from row parsing to the simulated settlement, then the ledger reader
 * and the worktree probe. Most view tests feed hand-built rows straight to graph_view_of, while
 * the archive test goes through a seeded store and a file beside it. The probe's last test builds
 * real git repositories, because its answers depend on the state of a checkout. Files live under
 * the test tree, and HOME is overridden where a path is resolved through it.
 */
#include "gc/sweep/graph_view.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "gc/additional_prs/additional_prs.h"
#include "graph/store/testing/graph_test_util.h"
#include "home/paths/paths.h"
#include "registry/row/registry_entry.h"

namespace jiv::gc_sweep {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using testing::tree;
using testing::write_file;

// Text that does not parse marks the test failed but still yields an empty object, so the test
// runs on.
Json row(std::string_view text) {
  auto j = json_text::parse(text);
  EXPECT_TRUE(j) << text;
  return j.value_or(Json::object());
}

// Open because it has no "ended_at"; a test closes it by adding one. The id is kept exactly as
// given, so case and blanks reach the code under test.
Json open_execute(std::string_view sid) {
  return Json{{"phase", "execute"}, {"harness", "codex"}, {"session_id", sid}, {"started_at", "2026-01-01T00:00:00Z"}};
}

// Both sources hold a row for N1. The archive's comes second in the list, so its status and number
// win, while the session of each row stays in the view.
TEST(GraphView, TheArchiveRowOfANodeWinsWhileItsSessionsAddUp) {
  graph_test::seed({row(R"({"id":"N1","status":"ready","pr_number":5,"plan_path":"plans/a.md",
                            "sessions":[{"phase":"execute","harness":"codex","session_id":"S-A",
                                         "started_at":"2026-01-01T00:00:00Z"}]})")});
  if (HasFatalFailure()) return;
  const fs::path root = paths::AgentsHome::from_env().path().parent_path();
  write_file(root / "graph-archive.json",
             R"({"entries":[{"id":"N1","status":"done","pr_number":0,"merge_status":"merged",
                             "sessions":[{"phase":"think","session_id":"S-B"}]}]})");
  auto view = read_graph_entries(paths::AgentsHome::from_env());
  ASSERT_TRUE(view);
  EXPECT_EQ(view->node_status.at("N1"), "done");
  // Zero is a real number here: the archive's 0 replaces the store's 5 and is not taken for an
  // absent one.
  EXPECT_EQ(view->node_pr.at("N1"), std::optional<std::int64_t>(0));
  EXPECT_EQ(view->node_merge.at("N1").merge_status, std::optional<std::string>("merged"));
  EXPECT_EQ(view->node_plan_path.at("N1"), "plans/a.md") << "an archive row without a plan keeps the store's";
  EXPECT_EQ(view->open_do_nodes.at("s-a"), std::vector<std::string>{"N1"});
  EXPECT_EQ(view->session_phases.at("s-b"), std::vector<std::string>{"think"});
  auto states = read_graph_node_states(paths::AgentsHome::from_env());
  ASSERT_TRUE(states);
  EXPECT_EQ(states->at("N1").status, "done");
  // An archive that is not the legacy shape adds nothing and fails nothing.
  write_file(root / "graph-archive.json", R"({"entries":{"id":"N9"}})");
  // "entries" is an object this time, so no archive row is added, yet the read itself still
  // succeeds.
  view = read_graph_entries(paths::AgentsHome::from_env());
  ASSERT_TRUE(view);
  EXPECT_NE(view->node_status.at("N1"), "done") << "the store's own row again";
  EXPECT_FALSE(view->node_status.contains("N9"));
}

// Wrongly typed fields must fall back one by one without losing the row, while a row without an id
// takes its sessions down with it.
TEST(GraphView, RowsAreReadDefensivelyAndSessionsShareOneKey) {
  Json closed = open_execute("s-one");
  closed["ended_at"] = "2026-01-02T00:00:00Z";
  const std::vector<Json> rows = {
      Json{{"sessions", Json::array({open_execute("S-ghost")})}},  // no id: ignored whole
      Json{{"id", "N1"},
           {"status", 7},
           {"pr_number", -3},
           {"additional_prs", Json::array({"https://x/pull/9", Json{{"url", "https://x/pull/8"}, {"merge_status", "closed"}}})},
           {"sessions", Json::array({open_execute("  S-One "), open_execute("s-one"), closed,
                                     Json{{"session_id", "   "}, {"phase", "execute"}}})}},
      Json{{"id", "N2"}, {"pr_number", 1.5}, {"merge_status", 3}, {"additional_prs", "none"}},
      Json{{"id", "N3"}, {"pr_number", 0}},
  };
  const GraphRead view = graph_view_of(rows);
  EXPECT_FALSE(view.open_do_nodes.contains("s-ghost"));
  // The status 7 is not a string, so the node is present with an empty status.
  EXPECT_EQ(view.node_status.at("N1"), "");
  EXPECT_EQ(view.node_pr.at("N1"), std::nullopt);
  EXPECT_EQ(view.node_pr.at("N2"), std::nullopt);
  EXPECT_EQ(view.node_pr.at("N3"), std::optional<std::int64_t>(0));
  EXPECT_EQ(view.node_merge.at("N1").additional_total, 2u);
  EXPECT_EQ(view.node_merge.at("N1").additional_open, 1u) << "an entry that is not an object counts as open";
  EXPECT_EQ(view.node_merge.at("N2").merge_status, std::nullopt);
  EXPECT_EQ(view.node_merge.at("N2").additional_total, 0u);
  // Two open entries under one key (case and white space folded); the closed one only executed.
  EXPECT_EQ(view.open_do_nodes.at("s-one"), (std::vector<std::string>{"N1", "N1"}));
  // Three of N1's four entries are counted: the one whose id is all blanks has an empty key and is
  // skipped.
  EXPECT_EQ(view.session_phases.at("s-one").size(), 3u);
  EXPECT_TRUE(view.execute_nodes.at("s-one").contains("N1"));
  // Neither the row without an id nor the blank session id may have left a key behind.
  EXPECT_EQ(view.open_do_nodes.size(), 1u);
}

// Each case varies the second session's start, the plan path or the node's cwd, and lists which of
// the two sessions should be credited with the plan.
TEST(GraphView, TheEarliestPlanningSessionWroteThePlan) {
  write_file(tree() / "repo" / "plans" / "p.md", "# plan\n");
  struct Case {
    std::string name;
    std::optional<std::string> first_start, second_start;
    // Held as JSON and not as a string, so that a case can store a number in its place.
    Json plan_path;
    bool with_cwd;
    std::vector<std::string> writers;
  };
  // One hour apart, so "earlier" and "tied" are decided by the time of day alone.
  const std::string early = "2026-01-01T00:00:00Z", late = "2026-01-01T01:00:00Z";
  const Case cases[] = {
      {"earlier start wins", early, late, "plans/p.md", true, {"s-think"}},
      {"ties both win", early, early, "plans/p.md", true, {"s-think", "s-blue"}},
      {"a start-less rival stops all", early, std::nullopt, "plans/p.md", true, {}},
      {"a malformed start is no start", early, "yesterday", "plans/p.md", true, {}},
      {"relative plan without cwd", early, late, "plans/p.md", false, {}},
      {"absolute plan needs no cwd", early, late, (tree() / "repo" / "plans" / "p.md").string(), false, {"s-think"}},
      {"plan file missing", early, late, "plans/q.md", true, {}},
      {"plan path not a string", early, late, 5, true, {}},
  };
  for (const auto& c : cases) {
    // The first session is ended in each case and the second never is. The two closing checks
    // below must therefore hold whether or not the plan file is found, as closing does not depend
    // on the plan.
    Json think{{"phase", "think"}, {"session_id", "S-Think"}, {"ended_at", "2026-01-02T00:00:00Z"}};
    if (c.first_start) think["started_at"] = *c.first_start;
    Json blue{{"phase", "blueprint"}, {"session_id", "s-blue"}};
    // Without a value the field is left out altogether, which is a different case from the
    // malformed "yesterday".
    if (c.second_start) blue["started_at"] = *c.second_start;
    Json node{{"id", "N"}, {"plan_path", c.plan_path}, {"sessions", Json::array({think, blue})}};
    if (c.with_cwd) node["cwd"] = (tree() / "repo").string();
    const GraphRead view = graph_view_of({node});
    std::vector<std::string> writers;
    // Looked up in a fixed order, so the list can be compared directly with the expected one
    // although the view's maps are unordered.
    for (const char* key : {"s-think", "s-blue"})
      if (view.plan_written_nodes.contains(key) && view.plan_written_nodes.at(key).contains("N")) writers.push_back(key);
    EXPECT_EQ(writers, c.writers) << c.name;
    EXPECT_TRUE(view.planning_closed_nodes.at("s-think").contains("N")) << c.name;
    EXPECT_FALSE(view.planning_closed_nodes.contains("s-blue")) << c.name;
  }
  // "~/" resolves through HOME, and without HOME it resolves nowhere.
  Json home_node{{"id", "H"}, {"plan_path", "~/repo/plans/p.md"},
                 {"sessions", Json::array({Json{{"phase", "think"}, {"session_id", "a"}, {"started_at", early}}})}};
  {
    // With HOME at the test tree, "~/repo/plans/p.md" names the file written at the start of the
    // test. The node has a single planning session, which wins without a rival.
    testing::EnvScope env("HOME", tree().string());
    EXPECT_TRUE(graph_view_of({home_node}).plan_written_nodes.contains("a"));
  }
  testing::EnvScope env("HOME", std::nullopt);
  EXPECT_FALSE(graph_view_of({home_node}).plan_written_nodes.contains("a"));
}

// Settles some rows and stamps in memory and checks that just the named nodes and sessions change.
TEST(GraphView, TheDryRunReadsTheGraphAsSettled) {
  const std::vector<Json> rows = {
      Json{{"id", "N1"}, {"additional_prs", Json::array({1, 2})},
           {"sessions", Json::array({open_execute("S1"), open_execute("s1")})}},
      Json{{"id", "N2"}, {"sessions", Json::array({open_execute("S1")})}},
      Json{{"id", "N3"}, {"sessions", Json::array({open_execute(" s3")})}},
  };
  const GraphRead before = graph_view_of(rows);
  // "S1" and "s1" share one key: two entries on N1 and one on N2 make three.
  ASSERT_EQ(before.open_do_nodes.at("s1").size(), 3u);
  // N1 starts with two open additional entries and gets three additional stamps, so its count runs
  // 2, 1, 0 and must stay at 0. N9 has no row, and its stamp must not create one.
  std::vector<additional_prs::PrStamp> stamps = {
      {"N1", "u", "merged", true}, {"N1", "a", "closed", false}, {"N1", "b", "merged", false},
      {"N1", "c", "merged", false}, {"N9", "u", "merged", true}};
  // The view keyed the session as "s3", but the settled row says " s3". The lookup lower-cases
  // without trimming, so it misses and the entry stays.
  GraphRead after = without_settled(before, {{"N1", "codex", "S1"}, {"N3", "codex", " s3"}}, stamps);
  EXPECT_EQ(after.open_do_nodes.at("s1"), std::vector<std::string>{"N2"}) << "every occurrence of the node goes";
  EXPECT_TRUE(after.open_do_nodes.contains("s3")) << "the stored id is not trimmed";
  EXPECT_EQ(after.node_merge.at("N1").merge_status, std::optional<std::string>("merged"));
  EXPECT_EQ(after.node_merge.at("N1").additional_open, 0u);
  EXPECT_FALSE(after.node_merge.contains("N9"));
  // Applied to the earlier result, where N2 is the last node left under "s1".
  after = without_settled(after, {{"N2", "codex", "S1"}}, {});
  EXPECT_FALSE(after.open_do_nodes.contains("s1")) << "an emptied session leaves the map";
}

// Both accepted shapes give their rows; another shape, text that is not JSON and a missing file
// each give nothing instead of an empty list.
TEST(GraphView, TheShipLedgerRows) {
  struct Case {
    // Without text no file is written, which makes the missing-file case; without `rows` the
    // reader must return nothing.
    std::optional<std::string> text;
    std::optional<size_t> rows;
  };
  const Case cases[] = {
      {R"({"entries":[{"pr":1},{"pr":2}]})", 2},
      {R"([{"pr":1}])", 1},
      {R"({"entries":3})", std::nullopt},
      {R"({"other":[1]})", std::nullopt},
      {"not json", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a file name of its own, so the missing-file case cannot pick up what an
    // earlier one wrote.
    const fs::path path = tree() / ("ledger-" + std::to_string(n++) + ".json");
    if (c.text) write_file(path, *c.text);
    auto got = ledger_rows(path);
    EXPECT_EQ(got ? std::optional<size_t>(got->size()) : std::nullopt, c.rows) << c.text.value_or("(missing)");
  }
  {
    testing::EnvScope env("HOME", "/home/op");
    EXPECT_EQ(default_ledger_path(), fs::path("/home/op/.jiv/ledger.json"));
  }
  testing::EnvScope env("HOME", std::nullopt);
  EXPECT_EQ(default_ledger_path(), fs::path("./.jiv/ledger.json"));
}

// Both rows must be turned away before the reapability check: the first has an empty cwd, the
// second names a directory that is no linked worktree.
TEST(GraphView, AMainCheckoutOrNoDirectoryIsAnUnknownTree) {
  state::RegistryEntry r;
  r.name = "w";
  EXPECT_EQ(production_tree_probe(r).kind, TreeProbe::Kind::unknown);
  // A `.git` directory marks a main checkout: no git is run (none is a repository here).
  fs::create_directories(tree() / "main" / ".git");
  r.cwd = (tree() / "main").string();
  EXPECT_EQ(production_tree_probe(r).kind, TreeProbe::Kind::unknown);
}

// Runs git with a fixed identity and without the machine's global and system settings, so the
// outcome does not depend on who runs the test. The assertion ends just this helper, hence the
// callers' own checks for fatal failures.
void git(const fs::path& dir, std::vector<std::string> args) {
  // Put in front of the caller's arguments, because git takes "-C" and "-c" before the subcommand.
  args.insert(args.begin(), {"/usr/bin/git", "-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@e"});
  testing::RunOptions opts;
  opts.env = {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  auto r = testing::run(args, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// Walks one worktree through three states: clean but unmerged, holding an untracked file, and
// clean with its commit on the origin's main branch.
TEST(GraphView, ALinkedWorktreeIsProbedForItsChangesAndItsMerge) {
  const fs::path origin = tree() / "origin.git", main = tree() / "main", feat = tree() / "feat";
  fs::create_directories(origin);
  git(origin, {"init", "--bare", "-q", "-b", "main"});
  git(tree(), {"clone", "-q", origin.string(), main.string()});
  write_file(main / "a.txt", "a\n");
  git(main, {"add", "a.txt"});
  git(main, {"commit", "-q", "-m", "a"});
  git(main, {"push", "-q", "origin", "main"});
  // Records main as the origin's default branch in the clone, which was made while the origin had
  // no commits.
  git(main, {"remote", "set-head", "origin", "main"});
  // Creates the linked worktree on a new branch that starts from the commit already pushed to
  // main.
  git(main, {"worktree", "add", "-q", "-b", "feat", feat.string()});
  write_file(feat / "b.txt", "b\n");
  git(feat, {"add", "b.txt"});
  git(feat, {"commit", "-q", "-m", "b"});
  if (HasFatalFailure()) return;
  state::RegistryEntry r;
  r.name = "w";
  r.cwd = feat.string();
  TreeProbe p = production_tree_probe(r);
  EXPECT_EQ(p.kind, TreeProbe::Kind::reapable);
  EXPECT_FALSE(p.branch_merged) << "its commit is on no branch of the origin";
  write_file(feat / "scratch.txt", "x\n");
  EXPECT_EQ(production_tree_probe(r).kind, TreeProbe::Kind::not_reapable) << "an untracked file would be lost";
  // The stray file has to go first, or the tree would still be not reapable and the merge would
  // not be looked at.
  fs::remove(feat / "scratch.txt");
  // The commit on feat follows directly on main's, so this push is a fast-forward and makes the
  // branch merged without a merge commit.
  git(feat, {"push", "-q", "origin", "feat:main"});
  git(feat, {"fetch", "-q", "origin"});
  if (HasFatalFailure()) return;
  p = production_tree_probe(r);
  EXPECT_EQ(p.kind, TreeProbe::Kind::reapable);
  EXPECT_TRUE(p.branch_merged);
  // The main checkout itself is never probed.
  r.cwd = main.string();
  EXPECT_EQ(production_tree_probe(r).kind, TreeProbe::Kind::unknown);
}

}  // namespace
}  // namespace jiv::gc_sweep
