/*
 * Checks the grouping against real git repositories built in the test's own tree: which nodes
 * share a key, which are left unresolved and which are dropped without a word. The last test swaps
 * git for a script that hangs, to show both the memo and the fallback key.
 */
#include "backlog/drift_scan/grouping.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::backlog::drift_scan {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// Commits need an identity, and the system-wide git configuration is kept out so that the
// machine's settings cannot change the result.
void sh(const std::string& script) {
  auto r = t::run({"/bin/sh", "-c", script},
                  {{{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@e.invalid"},
                    {"GIT_COMMITTER_NAME", "t"}, {"GIT_COMMITTER_EMAIL", "t@e.invalid"}},
                   "", std::nullopt, t::tree(), 60000});
  ASSERT_EQ(r.exit_code, 0) << script << ": " << r.err;
}

// The path goes through Json for escaping, while `extra` is pasted in as it is and so has to begin
// with a comma.
Json node(const std::string& id, const fs::path& cwd, const std::string& extra = "") {
  return Json::parse("{\"id\":\"" + id + "\",\"cwd\":" + Json(cwd.string()).dump() + extra + "}");
}

TEST(Grouping, NodesFallIntoTheirRepositories) {
  fs::path a = t::tree() / "a";
  fs::path b = t::tree() / "b";
  fs::path wt = t::tree() / "a-wt";
  sh("git init -q a && git -C a commit -q --allow-empty -m x && git -C a worktree add -q ../a-wt -b w && "
     "mkdir -p a/sub && git init -q b && mkdir -p outside");
  // The first three resolve, and the next two have a directory without a repository or none at
  // all. The last four are skipped before that: empty cwd, a PR reference, completed, no id.
  std::vector<Json> nodes = {
      node("ab-1", a / "sub"),
      node("ab-2", b),
      node("ab-3", wt),
      node("ab-4", t::tree() / "outside"),
      node("ab-5", t::tree() / "missing"),
      Json::parse(R"({"id":"ab-6","cwd":""})"),
      node("ab-7", a, ",\"pr_number\":3"),
      node("ab-8", a, ",\"completed_at\":\"t\""),
      Json::parse(R"({"cwd":"/"})"),
  };
  RepoKeyMemo memo;
  auto g = group_refless_by_repo(nodes, std::nullopt, memo, false);
  const std::string key_a = fs::canonical(a / ".git").string();
  const std::string key_b = fs::canonical(b / ".git").string();
  ASSERT_EQ(g.groups.size(), 2u);
  // Position 0 is a subdirectory of a and position 2 its worktree, yet both share a/.git.
  EXPECT_EQ(g.groups[0], (std::pair<std::string, std::vector<std::size_t>>{key_a, {0, 2}}));
  EXPECT_EQ(g.groups[1], (std::pair<std::string, std::vector<std::size_t>>{key_b, {1}}));
  EXPECT_EQ(g.cwd_by_id.at("ab-1"), a / "sub");
  EXPECT_EQ(g.unresolved, (std::vector<std::string>{"ab-4", "ab-5"}));
  EXPECT_FALSE(g.cwd_by_id.count("ab-6"));

  auto with_refs = group_refless_by_repo(nodes, std::set<std::string>{"ab-7", "ab-4"}, memo, true);
  ASSERT_EQ(with_refs.groups.size(), 1u);
  // ab-7 keeps its position 6 in the whole input although `only` admits two nodes.
  EXPECT_EQ(with_refs.groups[0].second, (std::vector<std::size_t>{6}));
  EXPECT_EQ(with_refs.unresolved, (std::vector<std::string>{"ab-4"}));
}

TEST(Grouping, TheDirectoryStandingForANode) {
  sh("git init -q c && mkdir -p c/deep/er proj");
  EXPECT_EQ(effective_reconcile_cwd("", std::string("p")), fs::path());
  EXPECT_EQ(effective_reconcile_cwd((t::tree() / "c/deep/er").string(), std::nullopt), t::tree() / "c/deep/er");
  // With neither directory nor project to be found, the cwd comes back unchanged even though it
  // does not exist.
  EXPECT_EQ(effective_reconcile_cwd((t::tree() / "nowhere").string(), std::string("no-such-project")),
            t::tree() / "nowhere");
}

TEST(Grouping, GitFailingOrHangingMakesADirectoryItsOwnKey) {
  sh("git init -q d && mkdir -p bin");
  RepoKeyMemo memo;
  EXPECT_EQ(repo_group_key(t::tree() / "d", memo), fs::canonical(t::tree() / "d/.git").string());
  // Remembered: a later git that fails is not asked about the same directory.
  fs::path bin = t::tree() / "bin";
  // The sleep of 30 seconds outlasts the 10-second limit on git.
  t::write_file(bin / "git", "#!/bin/sh\nexec sleep 30\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  t::EnvScope path({{"PATH", bin.string() + ":/usr/bin:/bin"}});
  EXPECT_EQ(repo_group_key(t::tree() / "d", memo), fs::canonical(t::tree() / "d/.git").string());
  // An empty memo forces the real call, so this line waits for the time limit.
  RepoKeyMemo fresh;
  EXPECT_EQ(repo_group_key(t::tree() / "d", fresh), (t::tree() / "d").string());
}

}  // namespace
}  // namespace jiv::backlog::drift_scan
