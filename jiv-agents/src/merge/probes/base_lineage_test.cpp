#include "merge/probes/base_lineage.h"

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "github/facts_cache/facts_cache.h"
#include "merge/probes/testing/git_repo.h"

namespace jiv::gate_probes {
namespace {

namespace fs = std::filesystem;
using authorized_merge::PrFacts;
using json_text::Json;
using testing::git;

// Real git against a local origin; the origin URL and every gh read answered
// by the test, which records what was asked.
struct BaseLineage : ::testing::Test {
  testing::Repo repo = testing::cloned_repo();
  fs::path facts_dir = jiv::testing::tree() / "gh-facts";
  fs::path fake = jiv::testing::tree() / "fake";
  // Optional because the scope is opened in `SetUp`, once the paths it exports exist; it ends with
  // the fixture.
  std::optional<jiv::testing::EnvScope> env;
  // Written in mixed case on purpose: the endpoints below are in lower case, so they are found
  // only if the slug is lowered on the way.
  std::string remote_url = "git@github.com:Acme/Tools.git";
  std::map<std::string, std::optional<std::string>> gh;  // endpoint -> answer (none: gh fails)
  std::vector<std::vector<std::string>> calls;
  ProbeRunner real = command_runner();

  // The repository read succeeds by default and names main; tests about that read replace or erase
  // this entry.
  void SetUp() override {
    env.emplace(std::map<std::string, std::optional<std::string>>{{"JIV_GH_FACTS_DIR", facts_dir.string()},
                                                                  {"JIV_FAKE_DIR", fake.string()},
                                                                  {"JIV_BIN", jiv::testing::fake_bin("jiv").string()}});
    gh["repos/acme/tools"] = R"({"default_branch":"main","full_name":"acme/tools"})";
  }
  ProbeRunner runner() {
    return [this](const std::vector<std::string>& argv, const fs::path& cwd) -> std::optional<ProbeOutput> {
      calls.push_back(argv);
      // The clone's real origin is a local path, from which no owner and repository can be read,
      // so this one git command is answered here. The other git commands run for real.
      if (argv == std::vector<std::string>{"git", "remote", "get-url", "origin"})
        return ProbeOutput{remote_url + "\n", "", 0, true};
      if (argv[0] == "gh") {
        auto it = gh.find(argv.at(2));
        // An endpoint the test did not set fails like one set to no answer. A request with an
        // unexpected spelling therefore shows up as a failed probe.
        if (it == gh.end() || !it->second) return ProbeOutput{"", "HTTP 404: Not Found", 1, false};
        return ProbeOutput{*it->second, "", 0, true};
      }
      return real(argv, cwd);
    };
  }
  // Has to match the endpoint the probe builds character for character, as it is used as a map
  // key.
  static std::string pulls(const std::string& filter, int page = 1) {
    return "repos/acme/tools/pulls?state=closed&head=" + filter + "&per_page=100&page=" + std::to_string(page);
  }
  PrFacts facts(const std::string& base) const {
    PrFacts f;
    f.number = 21;
    f.base_ref = base;
    f.head_sha = std::string(40, 'c');
    return f;
  }
  GateVerdict probe(const std::string& base) { return base_lineage(repo.work, facts(base), runner()); }
  // Looks for a part of any argument in the commands logged since `calls` was last cleared.
  bool asked(const std::string& word) const {
    for (const auto& c : calls)
      for (const auto& a : c)
        if (a.find(word) != std::string::npos) return true;
    return false;
  }
  // A base branch "stack" pushed with one commit of its own.
  std::string push_stack() {
    git(repo.work, {"checkout", "-q", "-b", "stack"});
    const std::string head = repo.commit("s.txt", "s\n");
    git(repo.work, {"push", "-q", "origin", "stack"});
    // The work tree goes back to main, so the new commit is on stack alone and main does not
    // contain it.
    git(repo.work, {"checkout", "-q", "main"});
    return head;
  }
  static std::string fix() { return "retarget it first: gh pr edit 21 --base main"; }
  static std::string never() {
    return ", so merging would report MERGED while the commits never reach 'main'; " + fix();
  }
};

TEST_F(BaseLineage, TheDefaultBaseIsSoundWithoutAFetchOrAPullsQuery) {
  EXPECT_EQ(probe("main"), GateVerdict::pass());
  EXPECT_FALSE(asked("fetch"));
  EXPECT_FALSE(asked("pulls"));
  // The default branch read is now cached under the lower-case slug.
  Json row = gh_cache::read_row(facts_dir, "acme/tools", "repo-meta", std::nullopt, 3600, gh_cache::now_secs());
  // The origin said "Acme/Tools", while this row was read as "acme/tools".
  EXPECT_EQ(row["row"].value("default_branch", ""), "main");
}

TEST_F(BaseLineage, AFreshCachedDefaultBranchSparesTheRestReadAndAnOldOneIsRefreshed) {
  ASSERT_TRUE(gh_cache::write_row(facts_dir, "acme/tools", "repo-meta", std::nullopt, Json{{"default_branch", "dev"}},
                                  gh_cache::now_secs()));
  // With the REST answer gone, a pass for dev can only come from the cached row.
  gh.erase("repos/acme/tools");
  EXPECT_EQ(probe("dev"), GateVerdict::pass());
  EXPECT_FALSE(asked("repos/acme/tools"));

  // An age of 3601 seconds is one past the 3600 the row is trusted for. The old name dev and the
  // new answer main differ, so the pass below shows which one was used.
  ASSERT_TRUE(gh_cache::write_row(facts_dir, "acme/tools", "repo-meta", std::nullopt, Json{{"default_branch", "dev"}},
                                  gh_cache::now_secs() - 3601));
  gh["repos/acme/tools"] = R"({"default_branch":"main"})";
  // Drops the log of the first probe, so the check below sees the second one's requests only.
  calls.clear();
  EXPECT_EQ(probe("main"), GateVerdict::pass());
  EXPECT_TRUE(asked("repos/acme/tools"));
  Json row = gh_cache::read_row(facts_dir, "acme/tools", "repo-meta", std::nullopt, 3600, gh_cache::now_secs());
  EXPECT_EQ(row["row"].value("default_branch", ""), "main");
}

TEST_F(BaseLineage, UnreadableRemoteDefaultOrBaseIsUnknown) {
  struct Case {
    std::string url;
    bool repo_read;
    std::string base;
    GateVerdict verdict;
  };
  // The cases follow the order in which the probe gives up: no slug from a local path, none from a
  // path with a third part, then a failed repository read, then an empty base.
  for (const auto& c : std::vector<Case>{
           {"/srv/git/tools.git", true, "stack",
            GateVerdict::unknown("could not resolve owner/repo from the origin remote")},
           {"https://github.com/acme/tools/extra", true, "stack",
            GateVerdict::unknown("could not resolve owner/repo from the origin remote")},
           {"https://github.com/acme/tools", false, "stack",
            GateVerdict::unknown("could not read the repository default branch (REST read failed)")},
           {"https://github.com/acme/tools", true, "",
            GateVerdict::unknown("could not read the base ref of the PR (REST read failed)")},
       }) {
    // Each case starts without cached rows, so its verdict depends on its own repository read.
    fs::remove_all(facts_dir);
    remote_url = c.url;
    if (c.repo_read) gh["repos/acme/tools"] = R"({"default_branch":"main"})";
    else gh["repos/acme/tools"] = std::nullopt;
    EXPECT_EQ(probe(c.base), c.verdict) << c.url;
  }
}

TEST_F(BaseLineage, ABaseThatLandedAndDidNotMoveIsStaleThoughItStillExists) {
  const std::string head = push_stack();
  // PR 4 was closed without a merge and is passed over; PR 9 carries the head that stack still
  // has. Ancestry alone would let this base pass, because the commit is not on main.
  gh[pulls("acme%3Astack")] = R"([{"number":4,"merged_at":null,"head":{"sha":"x"}},
      {"number":9,"merged_at":"2026-01-01T00:00:00Z","head":{"sha":")" + head + R"("}}])";
  EXPECT_EQ(probe("stack"), GateVerdict::block("base branch 'stack' already landed via merged PR #9 and has not moved "
                                               "since (" + head.substr(0, 8) + ")" + never()));
}

TEST_F(BaseLineage, AGoneBaseIsStaleNamingTheMergedPr) {
  push_stack();
  git(repo.work, {"push", "-q", "origin", "--delete", "stack"});
  // The local tracking ref goes too, so no head for stack can be read from what an earlier push
  // left behind.
  git(repo.work, {"update-ref", "-d", "refs/remotes/origin/stack"});
  // The merged head does not match a branch head, so the verdict comes from the missing branch,
  // and the PR only adds its number to the message.
  gh[pulls("acme%3Astack")] = R"([{"number":9,"merged_at":"2026-01-01T00:00:00Z","head":{"sha":"0000"}}])";
  EXPECT_EQ(probe("stack"),
            GateVerdict::block("base branch 'stack' no longer exists on the remote (it landed via merged PR #9)" + never()));
  // With no merged PR the branch is just as gone, and the message leaves out the part in brackets.
  gh[pulls("acme%3Astack")] = "[]";
  EXPECT_EQ(probe("stack"), GateVerdict::block("base branch 'stack' no longer exists on the remote" + never()));
}

TEST_F(BaseLineage, AContainedBaseIsStaleUnlessTheOperatorAcknowledgesIt) {
  // The branch fresh points at main's own tip and has no commit of its own, so git reports it as
  // contained. A merged PR is not needed for that.
  git(repo.work, {"push", "-q", "origin", "main:fresh"});
  gh[pulls("acme%3Afresh")] = "[]";
  const std::string stale =
      "base branch 'fresh' is already fully contained in 'main' (nothing on it that 'main' lacks)" + never() +
      ". If 'fresh' is instead a new branch whose own commits are not pushed yet, push them first, or set "
      "JIV_PR_BASE_LINEAGE_OK=stale-acknowledged";
  EXPECT_EQ(probe("fresh"), GateVerdict::block(stale));
  // A plain block records no escape.
  EXPECT_FALSE(fs::exists(fake / "calls.jsonl"));

  {
    // A value other than the exact "stale-acknowledged" does not acknowledge anything.
    jiv::testing::EnvScope other("JIV_PR_BASE_LINEAGE_OK", "yes");
    EXPECT_EQ(probe("fresh"), GateVerdict::block(stale));
  }
  {
    // An agent's process cannot acknowledge for itself.
    jiv::testing::EnvScope agent(std::map<std::string, std::optional<std::string>>{
        {"JIV_PR_BASE_LINEAGE_OK", "stale-acknowledged"}, {"JIV_AGENT_SELF", "agent-1"}});
    EXPECT_EQ(probe("fresh"), GateVerdict::block(stale));
  }
  EXPECT_FALSE(fs::exists(fake / "calls.jsonl"));

  jiv::testing::EnvScope ack("JIV_PR_BASE_LINEAGE_OK", "stale-acknowledged");
  EXPECT_EQ(probe("fresh"), GateVerdict::pass());
  auto log = jiv::testing::read_file(fake / "calls.jsonl");
  // The log has one line per call, so a single newline means that the two refused attempts above
  // wrote nothing and the accepted one wrote once.
  ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  auto call = json_text::parse(log);
  ASSERT_TRUE(call);
  EXPECT_EQ((*call)["argv"],
            Json::array({"doctor", "event", "gate-escape", "other", "--pr", "21", "--detail",
                         "JIV_PR_BASE_LINEAGE_OK=stale-acknowledged (PR 21): " + stale}));
}

TEST_F(BaseLineage, ABaseWithItsOwnCommitsPassesOnlyWhenBothProbesRead) {
  push_stack();
  // An empty merge time counts as not merged, like a null one, so the list was read and has no
  // merged PR.
  gh[pulls("acme%3Astack")] = R"([{"number":4,"merged_at":"","head":{"sha":"x"}}])";
  EXPECT_EQ(probe("stack"), GateVerdict::pass());
  // The endpoint now fails while git still shows a commit of its own on stack. Half an answer
  // gives unknown, not a pass.
  gh.erase(pulls("acme%3Astack"));
  EXPECT_EQ(probe("stack"), GateVerdict::unknown("merged-PR probe failed for base 'stack' (gh pr list)"));
  // This entry is merged but its number is not an integer, so it fails the probe instead of being
  // skipped. The next one does the same with the text "null" as its head.
  gh[pulls("acme%3Astack")] = R"([{"number":1.5,"merged_at":"2026-01-01T00:00:00Z","head":{"sha":"x"}}])";
  EXPECT_EQ(probe("stack"), GateVerdict::unknown("merged-PR probe failed for base 'stack' (gh pr list)"));
  gh[pulls("acme%3Astack")] = R"([{"number":3,"merged_at":"2026-01-01T00:00:00Z","head":{"sha":"null"}}])";
  EXPECT_EQ(probe("stack"), GateVerdict::unknown("merged-PR probe failed for base 'stack' (gh pr list)"));
}

TEST_F(BaseLineage, UndeterminedAncestryIsUnknown) {
  // The default branch the repository names is not on the remote: nothing can
  // be compared with it.
  gh["repos/acme/tools"] = R"({"default_branch":"trunk"})";
  // The fetch of trunk fails, so the ancestry stays undetermined although stack itself was pushed
  // and can be fetched.
  push_stack();
  gh[pulls("acme%3Astack")] = "[]";
  EXPECT_EQ(probe("stack"), GateVerdict::unknown("ancestry probe failed for base 'stack' (git fetch or merge-base)"));
  // With the list of PRs failing as well, the message names both probes.
  gh.erase(pulls("acme%3Astack"));
  EXPECT_EQ(probe("stack"), GateVerdict::unknown("both lineage probes failed for base 'stack' (gh and git)"));
}

TEST_F(BaseLineage, FullPagesLeadOnAndTenFailTheMergedProbe) {
  push_stack();
  Json page = Json::array();
  // A hundred unmerged entries make a full page, which tells the probe to ask for the next one.
  for (int i = 0; i < 100; ++i) page.push_back(Json{{"number", i + 1}, {"merged_at", nullptr}});
  for (int p = 1; p <= 10; ++p) gh[pulls("acme%3Astack", p)] = page.dump();
  EXPECT_EQ(probe("stack"), GateVerdict::unknown("merged-PR probe failed for base 'stack' (gh pr list)"));
  EXPECT_TRUE(asked("page=10"));
  EXPECT_FALSE(asked("page=11"));
  // Page 2 now has a single entry, so the search ends there with nothing merged, and the base
  // passes on its own commit.
  gh[pulls("acme%3Astack", 2)] = R"([{"number":7,"merged_at":null}])";
  calls.clear();
  EXPECT_EQ(probe("stack"), GateVerdict::pass());
  EXPECT_TRUE(asked("page=2"));
  EXPECT_FALSE(asked("page=3"));
}

TEST_F(BaseLineage, TheHeadFilterIsEncoded) {
  git(repo.work, {"checkout", "-q", "-b", "feat/a&b"});
  repo.commit("f.txt", "f\n");
  git(repo.work, {"push", "-q", "origin", "feat/a&b"});
  git(repo.work, {"checkout", "-q", "main"});
  // The slash becomes %2F and the ampersand %26. Sent as it is, the name would miss this key, the
  // read would fail, and the verdict would be unknown instead of a pass.
  gh[pulls("acme%3Afeat%2Fa%26b")] = "[]";
  EXPECT_EQ(probe("feat/a&b"), GateVerdict::pass());
}

}  // namespace
}  // namespace jiv::gate_probes
