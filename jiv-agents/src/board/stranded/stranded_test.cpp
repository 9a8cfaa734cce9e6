/*
 * Tests the stranded-tree read at two levels. Candidate choice, node matching and porcelain
 * parsing run on literal values, while the measuring tests build real repositories with bare
 * remotes and linked worktrees under the test directory. The budgets are lambdas that write the
 * last admitted step into a label owned by the test, so a test can tell how far the read came.
 */
#include "board/stranded/stranded.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace t = jiv::testing;
namespace st = jiv::org_board::stranded;
namespace fs = std::filesystem;
using jiv::json_text::Json;
using namespace std::chrono_literals;

namespace {

void git(const fs::path& dir, std::vector<std::string> words) {
  // Identity and signing are set on the command line, so commits do not depend on the git
  // configuration of the machine.
  std::vector<std::string> argv = {"/usr/bin/env", "git", "-C", dir.string(), "-c", "user.name=t", "-c",
                                   "user.email=t@t", "-c", "commit.gpgsign=false"};
  argv.insert(argv.end(), words.begin(), words.end());
  const auto r = t::run(argv);
  // A failed assertion here leaves only this helper; the calling test records the failure and goes
  // on.
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// A repository with one pushed commit on main and a bare remote.
fs::path repo_with_remote(const std::string& name) {
  const fs::path repo = t::tree() / name, remote = t::tree() / (name + ".git");
  fs::create_directories(repo);
  git(t::tree(), {"init", "-q", "--bare", remote.string()});
  git(repo, {"init", "-q", "-b", "main"});
  t::write_file(repo / "a.txt", "a\n");
  git(repo, {"add", "a.txt"});
  git(repo, {"commit", "-q", "-m", "one"});
  git(repo, {"remote", "add", "origin", remote.string()});
  // The push also creates the remote-tracking branch `origin/main`, without which the first commit
  // would count as unpushed in every linked tree.
  git(repo, {"push", "-q", "origin", "main"});
  return repo;
}

st::Budget far_budget(std::string& label) {
  // The lambdas hold `label` by reference, so the caller's string must outlive the budget.
  return st::Budget{[&label](const std::string& l) -> std::optional<st::Clock::time_point> {
                      label = l;
                      return st::Clock::now() + 60s;
                    },
                    [&label] { return "not-read: board budget exhausted after " + label; }};
}

std::map<std::string, Json> candidates() {
  return st::stranded_candidates({Json::parse(R"({"id":"ab12-c3d4","priority":"p1","status":"in_progress"})"),
                                  Json::parse(R"({"id":"cd34-ef56","priority":"p0","status":"open"})")});
}

}  // namespace

TEST(Stranded, CandidatesAreOpenHighPriorityNodes) {
  // Only the first row passes. The others fall to a lower priority, a capital `P1`, a finished
  // status, a dated deferral, a missing status and, in the last row, a completion time that
  // outweighs the status `open`.
  const auto got = st::stranded_candidates({
      Json::parse(R"({"id":"a1-1111","priority":"p1","status":"open"})"),
      Json::parse(R"({"id":"a2-2222","priority":"p2","status":"open"})"),
      Json::parse(R"({"id":"a3-3333","priority":"P1","status":"open"})"),
      Json::parse(R"({"id":"a4-4444","priority":"p1","status":"done"})"),
      Json::parse(R"({"id":"a5-5555","priority":"p1","status":"deferred:2026-02-01"})"),
      Json::parse(R"({"id":"a6-6666","priority":"p1"})"),
      Json::parse(R"({"id":"a7-7777","priority":"p0","status":"open","completed_at":"2026-01-01T00:00:00Z"})"),
  });
  std::vector<std::string> ids;
  for (const auto& [id, row] : got) ids.push_back(id);
  EXPECT_EQ(ids, std::vector<std::string>{"a1-1111"});
}

TEST(Stranded, TheNodeOfATree) {
  const auto c = candidates();
  using E = st::WorktreeEntry;
  // A directory named exactly like the node wins, and the unrelated branch is not consulted.
  EXPECT_EQ(st::tree_node(E{"/w/ab12-c3d4", "refs/heads/whatever", false}, c), std::make_pair(std::string("ab12-c3d4"), true));
  // Two cuts from the end reach the id; a match by prefix is never resumable.
  EXPECT_EQ(st::tree_node(E{"/w/ab12-c3d4-fix-login", std::nullopt, false}, c),
            std::make_pair(std::string("ab12-c3d4"), false));
  EXPECT_FALSE(st::tree_node(E{"/w/zz99-0000-x", std::nullopt, false}, c));
  EXPECT_FALSE(st::tree_node(E{"/w/nothing", std::nullopt, false}, c));
  // A branch that names a candidate resumes there only when the node accepts it.
  EXPECT_EQ(st::tree_node(E{"/w/work", "refs/heads/feature/ab12-c3d4", false}, c),
            std::make_pair(std::string("ab12-c3d4"), true));
  EXPECT_EQ(st::tree_node(E{"/w/work", "refs/heads/hack/ab12-c3d4", false}, c),
            std::make_pair(std::string("ab12-c3d4"), false));
  // A branch naming another node decides, even when that node is no candidate.
  EXPECT_FALSE(st::tree_node(E{"/w/ab12-c3d4-x", "refs/heads/feature/ffff-0000", false}, c));
  // `HEAD` and blank lines are skipped, and the second entry is closed by the end of the text, not
  // by another `worktree` line.
  EXPECT_EQ(st::parse_porcelain("worktree /r\nHEAD 1\nbranch refs/heads/main\n\nworktree /r/b\nbare\n"),
            (std::vector<E>{{"/r", "refs/heads/main", false}, {"/r/b", std::nullopt, true}}));
}

TEST(Stranded, LinkedTreesAreMeasuredAndTheMainCheckoutIsNot) {
  const fs::path repo = repo_with_remote("r1");
  std::string label;
  auto budget = far_budget(label);
  // With no linked tree the listing holds just the main checkout, and the read succeeds with an
  // empty array, not an error.
  auto only_main = st::read_stranded_trees({repo}, candidates(), budget);
  ASSERT_FALSE(only_main.error) << *only_main.error;
  EXPECT_EQ(*only_main.value, Json::array());

  // A tree named by its node with an unpushed commit and a changed file; a
  // detached tree named after a node with a suffix; a clean one of no candidate.
  const fs::path wt = t::tree() / "trees";
  // The branch starts at the pushed commit, so the commit made below is the single one that no
  // remote has.
  git(repo, {"worktree", "add", "-q", "-b", "work", (wt / "ab12-c3d4").string()});
  t::write_file(wt / "ab12-c3d4" / "b.txt", "b\n");
  git(wt / "ab12-c3d4", {"add", "b.txt"});
  git(wt / "ab12-c3d4", {"commit", "-q", "-m", "two"});
  t::write_file(wt / "ab12-c3d4" / "a.txt", "changed\n");
  git(repo, {"worktree", "add", "-q", "--detach", (wt / "cd34-ef56-fix-login").string()});
  // This tree parses and lists like the others but its node is no candidate, so two records are
  // expected from three linked trees.
  git(repo, {"worktree", "add", "-q", "-b", "other", (wt / "zz99-0000").string()});
  const auto got = st::read_stranded_trees({repo}, candidates(), budget);
  ASSERT_FALSE(got.error) << *got.error;
  ASSERT_EQ(got.value->size(), 2u) << *got.value;
  const Json& first = (*got.value)[0];
  EXPECT_EQ(first["branch"], "work");
  // The edited `a.txt` is the one dirty line; `b.txt` is committed and shows up in the unpushed
  // count instead.
  EXPECT_EQ(first["dirty"], 1);
  EXPECT_EQ(first["unpushed"], 1);
  EXPECT_EQ(first["idle_minutes"], 0);
  EXPECT_EQ(first["id"], "ab12-c3d4");
  EXPECT_EQ(first["resumable"], true);
  const Json& second = (*got.value)[1];
  // The tree is detached, so there is no branch to report, and its HEAD is the commit already
  // pushed.
  EXPECT_EQ(second["branch"], "");
  EXPECT_EQ(second["dirty"], 0);
  EXPECT_EQ(second["unpushed"], 0);
  EXPECT_EQ(second["id"], "cd34-ef56");
  EXPECT_EQ(second["resumable"], false);
  // The last step to get a slice was a probe, not the listing that came before it.
  EXPECT_EQ(label, "stranded tree probe");

  // The idle minutes of a tree whose files were last touched two hours ago.
  // 2026-01-01T10:00:00Z, a whole minute, so the count is exact.
  const auto old = fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1767261600)));
  fs::last_write_time(wt / "ab12-c3d4" / "b.txt", old);
  // The missing file is passed over. The span is 120 minutes and 30 seconds from a whole minute,
  // and the odd seconds are cut off, which leaves 120.
  EXPECT_EQ(st::idle_minutes({wt / "ab12-c3d4" / "b.txt", t::tree() / "missing"}, old + 2h + 30s), 120);
  // With no readable time at all the result is 0.
  EXPECT_EQ(st::idle_minutes({t::tree() / "missing"}, old), 0);
}

TEST(Stranded, ABudgetSpentAfterTheFirstRepositoryReturnsNoRecords) {
  const fs::path r1 = repo_with_remote("r1"), r2 = repo_with_remote("r2");
  git(r1, {"worktree", "add", "-q", "-b", "work", (t::tree() / "ab12-c3d4").string()});
  std::string label;
  int admits = 0;
  st::Budget budget{[&](const std::string& l) -> std::optional<st::Clock::time_point> {
                      // The first repository's listing and its tree's three probes.
                      if (++admits > 4) return std::nullopt;
                      label = l;
                      return st::Clock::now() + 60s;
                    },
                    [&] { return "not-read: board budget exhausted after " + label; }};
  const auto got = st::read_stranded_trees({r1, r2, r2}, candidates(), budget);
  // The tree in `r1` was fully measured by then, yet its record is not handed out: a cut read has
  // an error and no value.
  EXPECT_FALSE(got.value);
  EXPECT_TRUE(got.truncated);
  EXPECT_EQ(got.error, "not-read: board budget exhausted after stranded tree probe");

  std::string l2;
  auto far = far_budget(l2);
  // Git cannot list worktrees there and fails by itself within the time given, so the error is set
  // but the read does not count as truncated.
  const auto not_repo = st::read_stranded_trees({t::tree() / "plain"}, candidates(), far);
  ASSERT_TRUE(not_repo.error);
  EXPECT_FALSE(not_repo.truncated);
}
