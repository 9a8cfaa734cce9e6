#include "merge/probes/probe_run.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "merge/probes/testing/git_repo.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::gate_probes {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;

std::optional<ProbeOutput> sh(const std::string& script, std::uint64_t limit = 30) {
  bounded_cmd::Command cmd("bash", {"-c", script});
  cmd.cwd = tree();
  return probe_run(std::move(cmd), limit);
}

using testing::git;

fs::path cloned_repo() { return testing::cloned_repo().work; }

TEST(ProbeRun, ExitsAndSignalsReduceToCodeAndOk) {
  struct Case {
    const char* script;
    std::optional<int> code;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {"exit 0", 0, true},
           {"exit 1", 1, false},
           {"exit 255", 255, false},
           {"kill -9 $$", std::nullopt, false},
       }) {
    auto run = sh(c.script);
    ASSERT_TRUE(run) << c.script;
    EXPECT_EQ(run->code, c.code) << c.script;
    EXPECT_EQ(run->ok, c.ok) << c.script;
  }
}

TEST(ProbeRun, BothStreamsAreCapturedWhole) {
  // Far more than a pipe holds on each stream: neither may stall the child.
  auto run = sh("head -c 300000 /dev/zero | tr '\\0' a; head -c 200000 /dev/zero | tr '\\0' b >&2");
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->ok);
  EXPECT_EQ(run->stdout_text, std::string(300000, 'a'));
  EXPECT_EQ(run->stderr_text, std::string(200000, 'b'));
}

TEST(ProbeRun, InvalidUtf8EmptiesOnlyItsOwnStream) {
  auto run = sh("printf 'ok\\xff'; printf 'kept' >&2");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->stdout_text, "");
  EXPECT_EQ(run->stderr_text, "kept");
}

TEST(ProbeRun, AProgramThatCannotStartIsNoRun) {
  bounded_cmd::Command cmd("/nonexistent/program-that-is-not-there");
  EXPECT_FALSE(probe_run(std::move(cmd), 5));
  EXPECT_FALSE(command_runner(5)({"no-such-program-here-at-all"}, tree()));
}

TEST(ProbeRun, TheLimitKillsTheWholeGroupAndKeepsWhatWasWritten) {
  auto run = sh("sleep 600 & echo $! > " + (tree() / "grandchild").string() + "; echo before; echo err >&2; sleep 600", 1);
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->code);
  EXPECT_FALSE(run->ok);
  EXPECT_EQ(run->stdout_text, "before\n");
  EXPECT_EQ(run->stderr_text, "err\n");
  const pid_t grandchild = std::stoi(jiv::testing::read_file(tree() / "grandchild"));
  // The background sleep was in the child's group: it went with it.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ::kill(grandchild, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST(ProbeRun, ABackgroundChildHoldingThePipesIsCutOffAfterTheChildExits) {
  // The child exits at once; its background sleep keeps both pipes open. The run
  // ends (after the linger) with the child's own answer, and the sleep is killed.
  auto run = sh("sleep 600 & echo $! > " + (tree() / "holder").string() + "; echo done; exit 3");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->code, 3);
  EXPECT_EQ(run->stdout_text, "done\n");
  const pid_t holder = std::stoi(jiv::testing::read_file(tree() / "holder"));
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ::kill(holder, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST(ProbeReads, RevResolvesOrAnswersEmpty) {
  const fs::path work = cloned_repo();
  const auto runner = command_runner();
  const std::string head = rev(work, "HEAD", runner);
  EXPECT_EQ(head.size(), 40u) << head;
  EXPECT_EQ(rev(work, "no-such-revision", runner), "");
  EXPECT_EQ(rev(tree() / "missing-dir", "HEAD", runner), "");
}

TEST(ProbeReads, FetchRefFetchesOneBranchIntoItsRemoteRef) {
  const fs::path work = cloned_repo();
  git(work, {"update-ref", "-d", "refs/remotes/origin/feature"});
  const auto runner = command_runner();
  EXPECT_EQ(rev(work, "origin/feature", runner), "");
  EXPECT_TRUE(fetch_ref(work, "feature", runner));
  EXPECT_EQ(rev(work, "origin/feature", runner), rev(work, "HEAD", runner));
  EXPECT_FALSE(fs::exists(work / ".git" / "FETCH_HEAD"));
  EXPECT_FALSE(fetch_ref(work, "no-such-branch", runner));
}

TEST(ProbeReads, FetchRefAndRevPassTheirExactArguments) {
  std::vector<std::vector<std::string>> seen;
  ProbeRunner runner = [&](const std::vector<std::string>& argv, const fs::path&) -> std::optional<ProbeOutput> {
    seen.push_back(argv);
    return std::nullopt;
  };
  EXPECT_FALSE(fetch_ref(tree(), "topic/x", runner));
  EXPECT_EQ(rev(tree(), "origin/topic/x", runner), "");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::vector<std::string>{"git", "fetch", "--no-tags", "--no-write-fetch-head", "origin",
                                               "+refs/heads/topic/x:refs/remotes/origin/topic/x"}));
  EXPECT_EQ(seen[1], (std::vector<std::string>{"git", "rev-parse", "origin/topic/x"}));
}

TEST(ProbeReads, GhJsonTakesOnlyASuccessfulJsonAnswer) {
  struct Case {
    std::optional<ProbeOutput> run;
    bool parsed;
  };
  const std::vector<Case> cases{
      {ProbeOutput{R"({"default_branch":"main"})", "", 0, true}, true},
      {ProbeOutput{R"({"message":"Not Found"})", "HTTP 404", 1, false}, false},
      {ProbeOutput{"not json", "", 0, true}, false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv_seen;
    ProbeRunner runner = [&](const std::vector<std::string>& argv, const fs::path&) {
      argv_seen = argv;
      return c.run;
    };
    auto doc = gh_json(runner, tree(), "repos/acme/tools");
    EXPECT_EQ(argv_seen, (std::vector<std::string>{"gh", "api", "repos/acme/tools"}));
    EXPECT_EQ(doc.has_value(), c.parsed);
    if (doc) {
      EXPECT_EQ(doc->value("default_branch", ""), "main");
    }
  }
}

TEST(MergeScript, ToolCommandsFollowPath) {
  const fs::path bin = tree() / "bin", empty = tree() / "empty";
  fs::create_directories(bin / "mypy");  // a directory is not the tool
  fs::create_directories(empty);
  jiv::testing::write_file(bin / "ruff", "");
  const fs::path project = tree() / "repo" / "cli";
  const std::string path = empty.string() + "::" + bin.string();
  EXPECT_EQ(tool_command("ruff", project, path), "ruff");
  EXPECT_EQ(tool_command("mypy", project, path), "uv run --project " + project.string() + " mypy");
  EXPECT_EQ(tool_command("ruff", project, std::nullopt), "uv run --project " + project.string() + " ruff");
}

TEST(MergeScript, TheCommandRunsTheRepositoryScriptOnTheBaseAndHead) {
  const fs::path root = tree() / "repo", cwd = tree() / "elsewhere";
  auto cmd = merge_script_command(cwd, root, "main", "abc123");
  EXPECT_EQ(cmd.program, "bash");
  EXPECT_EQ(cmd.args, (std::vector<std::string>{(root / "scripts" / "ci" / "check-merge-result.sh").string(),
                                                root.string(), "origin/main", "abc123"}));
  EXPECT_EQ(cmd.cwd, cwd);
  EXPECT_TRUE(cmd.env.count("RUFF") && cmd.env["RUFF"]);
  EXPECT_TRUE(cmd.env.count("MYPY") && cmd.env["MYPY"]);
}

TEST(MergeScript, RunsTheScriptWithItsArgumentsInTheGivenDirectory) {
  const fs::path root = tree() / "repo", cwd = tree() / "elsewhere";
  fs::create_directories(root / "scripts" / "ci");
  fs::create_directories(cwd);
  jiv::testing::write_file(root / "scripts" / "ci" / "check-merge-result.sh",
                      "echo \"$1 $2 $3 $(basename \"$PWD\")\"; echo \"ruff=${RUFF:+set}\" >&2; exit 4\n");
  auto run = run_merge_script(cwd, root, "dev", "f00d");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->code, 4);
  EXPECT_EQ(run->stdout_text, root.string() + " origin/dev f00d elsewhere\n");
  EXPECT_EQ(run->stderr_text, "ruff=set\n");
}

TEST(OriginSlug, GithubRemotesInEveryForm) {
  struct Case {
    const char* remote;
    std::optional<std::string> slug;
  };
  for (const auto& c : std::vector<Case>{
           {"https://github.com/acme/tools/", "acme/tools"},
           {"https://github.com/acme/tools.git", "acme/tools"},
           {"ssh://git@github.com:22/acme/tools", "acme/tools"},
           {"git@github.com:acme/tools.git", "acme/tools"},
           {"  HTTPS://GitHub.com/Acme/Tools.git\n", "acme/tools"},
           {"https://user:token@github.com/acme/tools", "acme/tools"},
           {"git@github.com:acme/tools.git/", "acme/tools"},
           {"https://github.com/acme/tools/extra", std::nullopt},
           {"https://github.com/acme", std::nullopt},
           {"https://github.com//tools", std::nullopt},
           {"https://github.com/acme/tools\nmore", std::nullopt},
           {"https://gitlab.com/acme/tools.git", std::nullopt},
           {"https://github.company.com/acme/tools", std::nullopt},
           {"https://githubxcom/acme/tools", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(parse_origin_slug(c.remote), c.slug) << c.remote;
  }
}

}  // namespace
}  // namespace jiv::gate_probes
