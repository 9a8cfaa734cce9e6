/*
 * Checks the porcelain parser on literal text, and the lookup by branch, by PR number and through
 * the JSON door against a real repository. `repo_with_worktrees` lays out what the expectations
 * rely on: `repo` on main, `wt` on feature and one detached worktree. `fake_gh` puts a shell
 * script in the place of `gh`, so no test asks GitHub. Found paths are compared in canonical form
 * or by their last part, so another spelling of the same directory does not fail a test.
 */
#include "pr/worktree/worktree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"

namespace jiv::pr_worktree {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// The words follow `-C` directly, so a caller can pass global options such as `-c user.name=t`
// ahead of the subcommand. A fatal assertion leaves just this helper, not the test that called it.
void git(const fs::path& cwd, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/env", "git", "-C", cwd.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = t::run(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// A repository on main with worktrees on "feature" (checked out in `wt`) and a
// detached one.
fs::path repo_with_worktrees() {
  const fs::path repo = t::tree() / "repo";
  fs::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  // `worktree add` needs a commit to start from; an empty one will do, since no test looks at
  // files in the repository.
  git(repo, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "one"});
  git(repo, {"worktree", "add", "-q", "-b", "feature", (t::tree() / "wt").string()});
  git(repo, {"worktree", "add", "-q", "--detach", (t::tree() / "detached").string()});
  return repo;
}

// A stand-in `gh` that logs its arguments and runs `body`.
std::string fake_gh(const std::string& body) {
  fs::path p = t::tree() / "bin/gh";
  // `$*` joins the arguments with blanks, and `>>` adds a line per call, so the log also shows how
  // often the script ran. Each new `body` replaces the script at the same path.
  t::write_file(p, "#!/bin/sh\necho \"$*\" >> \"" + (t::tree() / "gh.log").string() + "\"\n" + body + "\n");
  // Without the execute bit the script could not be started.
  fs::permissions(p, fs::perms::owner_all);
  return p.string();
}

TEST(ParsePorcelain, EntriesBranchesAndLineEnds) {
  // The first entry uses CR LF, the second LF with a detached head, the third is closed by the
  // next `worktree` line, and the last by the end of the text.
  const auto got = parse_porcelain(
      "worktree /a\r\nHEAD 0123\r\nbranch refs/heads/main\r\n\r\n"
      "worktree /b\nHEAD 4567\ndetached\n\n"
      "worktree /c\nbranch refs/heads/x/y\nworktree /d\nbare\n");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].path, "/a");
  EXPECT_EQ(got[0].branch, "main");
  EXPECT_EQ(got[1].path, "/b");
  EXPECT_EQ(got[1].branch, "") << "a detached worktree has no branch";
  EXPECT_EQ(got[2].branch, "x/y") << "a new worktree line closes the entry before it";
  EXPECT_EQ(got[3].path, "/d");
  EXPECT_TRUE(parse_porcelain("").empty());
}

TEST(Resolve, FindsTheWorktreeOnTheBranchAndSkipsDetachedAndDeletedOnes) {
  const fs::path repo = repo_with_worktrees();
  auto got = resolve(repo, "feature");
  ASSERT_TRUE(got) << got.error();
  // `canonical` resolves symbolic links on both sides, so a temporary directory reached through a
  // link still compares equal.
  EXPECT_EQ(fs::canonical(*got), fs::canonical(t::tree() / "wt"));
  got = resolve(repo, "main");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(fs::canonical(*got), fs::canonical(repo));

  EXPECT_EQ(resolve(repo, "HEAD").error(), "no local worktree on PR branch HEAD")
      << "a detached worktree never matches";
  EXPECT_EQ(resolve(repo, "feature\n").error(), "no local worktree on PR branch feature\n")
      << "the branch is matched untrimmed";
  EXPECT_EQ(resolve(repo, "  ").error(), "PR head branch is empty");

  // A deleted worktree git still lists is skipped for a later one on its branch:
  // "feature" is moved to a second worktree forced onto it after the first is gone.
  fs::remove_all(t::tree() / "wt");
  // git still lists `wt` on feature here; the lookup passes over it because its directory is gone.
  EXPECT_EQ(resolve(repo, "feature").error(), "no local worktree on PR branch feature");
  // `-f` is needed because git still holds feature as checked out in the missing `wt` and would
  // refuse to check it out a second time.
  git(repo, {"worktree", "add", "-q", "-f", (t::tree() / "wt2").string(), "feature"});
  got = resolve(repo, "feature");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(fs::canonical(*got), fs::canonical(t::tree() / "wt2"));
}

TEST(Resolve, GitFailingIsNamed) {
  // The directory exists, so git starts and then fails by itself; this reaches the exit-status
  // error and not the one for a git that could not run.
  fs::create_directories(t::tree() / "plain");
  auto got = resolve(t::tree() / "plain", "feature");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("git worktree list failed: fatal: not a git repository")) << got.error();
}

TEST(ResolvePr, AsksGhForTheHeadBranchThenFindsItsWorktree) {
  const fs::path repo = repo_with_worktrees();
  // The blanks around the name show that the output of `gh` is trimmed before the lookup.
  const std::string gh = fake_gh("echo '  feature  '");
  auto got = resolve_pr_with_timeout(repo, "+12", gh, 30);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(fs::canonical(*got), fs::canonical(t::tree() / "wt"));
  // Equality with a single line shows that `gh` ran once, and that "+12" was asked as `12`.
  EXPECT_EQ(t::read_file(t::tree() / "gh.log"), "api repos/{owner}/{repo}/pulls/12 --jq .head.ref\n");

  struct Case {
    std::string number, body, error;
  };
  // In the rows with a bad number the script would answer with a valid branch, so the error must
  // come from the number check. `true` prints nothing and exits 0, which gives an empty branch.
  // The last row shows that the words of `gh` lose their surrounding blanks.
  const Case cases[] = {
      {"0", "echo feature", "invalid PR number: 0"},
      {"-5", "echo feature", "invalid PR number: -5"},
      {"12a", "echo feature", "invalid PR number: 12a"},
      {"", "echo feature", "invalid PR number: "},
      {"99999999999999999999", "echo feature", "invalid PR number: 99999999999999999999"},
      {"7", "true", "PR head branch is empty"},
      {"7", "echo '  HTTP 404: Not Found ' >&2; exit 1", "gh api pulls/7 failed: HTTP 404: Not Found"},
  };
  for (const auto& c : cases) {
    const std::string g = fake_gh(c.body);
    got = resolve_pr_with_timeout(repo, c.number, g, 30);
    ASSERT_FALSE(got) << c.number;
    EXPECT_EQ(got.error(), c.error) << c.number;
  }
  // A program that cannot be started takes the diagnostic of the bounded read, not the "failed"
  // text for a non-zero exit.
  got = resolve_pr_with_timeout(repo, "7", (t::tree() / "no-such-gh").string(), 30);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("loop-check: pr-worktree: external read 'pr-worktree' outcome=unrunnable"))
      << got.error();
}

// How `out_or_err` is compared depends on `code`: for 0 it is the last part of the answered path,
// for 3 the whole error output, for 2 just its beginning.
struct DoorCase {
  std::string request;  // "{repo}" stands for the repository's path
  int code;
  std::string out_or_err;  // the worktree's last path part, or the error line
};

TEST(Door, RequestTable) {
  const fs::path repo = repo_with_worktrees();
  // `run` asks the `gh` on PATH.
  fake_gh("echo feature");
  // The script's directory goes in front, so `gh` resolves to it; the old PATH stays behind it
  // because git must still be found.
  t::EnvScope path("PATH", (t::tree() / "bin").string() + ":" + std::string(::getenv("PATH") != nullptr ? ::getenv("PATH") : "/usr/bin:/bin"));
  // A `pr` of 12.5 or -3 is passed over and the branch main answers with `repo`, while the string
  // "-5" is used and refused. The number 0 is accepted by `run` and refused by the lookup.
  // Unusable timeouts fall back to the default, so those rows still find `wt`.
  const DoorCase cases[] = {
      {R"({"cwd":"{repo}","pr":"+12"})", 0, "wt"},
      {R"({"cwd":"{repo}","pr":12})", 0, "wt"},
      {R"({"cwd":"{repo}","pr":0})", 3, "pr-worktree: invalid PR number: 0\n"},
      {R"({"cwd":"{repo}","pr":"0"})", 3, "pr-worktree: invalid PR number: 0\n"},
      {R"({"cwd":"{repo}","pr":"-5"})", 3, "pr-worktree: invalid PR number: -5\n"},
      {R"({"cwd":"{repo}","pr":12.5,"branch":"main"})", 0, "repo"},
      {R"({"cwd":"{repo}","pr":-3,"branch":"main"})", 0, "repo"},
      {R"({"cwd":"{repo}","pr":12,"timeout_secs":0})", 0, "wt"},
      {R"({"cwd":"{repo}","pr":12,"timeout_secs":-4})", 0, "wt"},
      {R"({"cwd":"{repo}","pr":12,"timeout_secs":"9"})", 0, "wt"},
      {R"({"cwd":"{repo}","branch":"feature","other":1})", 0, "wt"},
      {R"({"cwd":"{repo}"})", 3, "pr-worktree: branch or PR number is required\n"},
      {R"({"cwd":"{repo}","branch":7})", 3, "pr-worktree: branch or PR number is required\n"},
      {R"([1,2])", 3, "pr-worktree: branch or PR number is required\n"},
      {R"({"cwd":"{repo}","branch":"gone"})", 3, "pr-worktree: no local worktree on PR branch gone\n"},
      {R"({"cwd":)", 2, "pr-worktree: invalid request: "},
      {"", 2, "pr-worktree: invalid request: "},
  };
  for (const auto& c : cases) {
    std::string request = c.request;
    // 6 is the length of "{repo}"; rows without the mark go in unchanged.
    if (auto at = request.find("{repo}"); at != std::string::npos) request.replace(at, 6, repo.string());
    std::istringstream in(request);
    std::ostringstream out, err;
    const int code = run(in, out, err);
    EXPECT_EQ(code, c.code) << request << " " << err.str();
    if (c.code == 0) {
      auto answer = json_text::parse(out.str());
      ASSERT_TRUE(answer && answer->contains("worktree")) << out.str();
      EXPECT_EQ(fs::path((*answer)["worktree"].get<std::string>()).filename(), c.out_or_err) << request;
      EXPECT_EQ(out.str().back(), '\n');
      // Compact JSON has no blank after the colon, so finding ": " would mean that the spaced form
      // was written.
      EXPECT_EQ(out.str().find(": "), std::string::npos) << "compact: " << out.str();
    } else if (c.code == 2) {
      // The parser's own words follow this prefix and are left open; the errors with exit 3 are
      // compared whole.
      EXPECT_TRUE(err.str().starts_with(c.out_or_err)) << err.str();
      EXPECT_TRUE(out.str().empty());
    } else {
      EXPECT_EQ(err.str(), c.out_or_err) << request;
      EXPECT_TRUE(out.str().empty());
    }
  }
}

}  // namespace
}  // namespace jiv::pr_worktree
