/*
 * Checks the directory rules against real git repositories with a linked worktree in the test
 * tree. make_repo builds the pair, and in_dir runs a call from a chosen directory and hands back
 * its stderr, so one case can check both the answer and the redirect note.
 */
#include "spawn/dispatch/spawn_cwd.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"

namespace jiv::spawn_cwd {
namespace {

void git(const std::vector<std::string>& args) {
  // The identity is passed on the command line so that the commit does not depend on the machine's
  // git configuration.
  std::vector<std::string> argv = {"/usr/bin/git", "-c", "user.name=t", "-c", "user.email=t@example.invalid"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = jiv::testing::run(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// A repository with one commit and a linked worktree beside it.
struct Repo {
  fs::path main, worktree;
};

Repo make_repo() {
  Repo r{jiv::testing::tree() / "repo", jiv::testing::tree() / "wt"};
  fs::create_directories(r.main);
  git({"-C", r.main.string(), "init", "-q"});
  // The empty commit gives HEAD something for the linked worktree to check out.
  git({"-C", r.main.string(), "commit", "-q", "--allow-empty", "-m", "root"});
  git({"-C", r.main.string(), "worktree", "add", "-q", r.worktree.string()});
  paths::reset_process_state();
  return r;
}

// Runs `f` with the working directory at `dir`, and gives what it printed on stderr.
std::string in_dir(const fs::path& dir, const std::function<void()>& f) {
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process, so it is put back below; otherwise later
  // cases would start from `dir`.
  fs::current_path(dir);
  ::testing::internal::CaptureStderr();
  f();
  std::string err = ::testing::internal::GetCapturedStderr();
  fs::current_path(before);
  return err;
}

TEST(SpawnCwd, DispatchDirectoryTable) {
  Repo repo = make_repo();
  const fs::path outside = jiv::testing::tree() / "plain";
  fs::create_directories(outside);
  // Compared as a whole string, so a change of wording in note_fresh_redirect must be made here
  // too.
  const std::string note = "jiv-agents: dispatching from canonical main (default) (" + repo.main.string() +
                           "); pass --here to stay in this worktree\n";
  struct Case {
    fs::path dir;
    Json params;
    fs::path want;
    bool redirected;
    std::string err;
  };
  // The less obvious rows: the string "true" is not the flag, so `here` is ignored and the spawn
  // moves; "sub" does not exist, so it is joined to the current directory; an empty `cwd` acts
  // like none.
  const Case cases[] = {
      {repo.worktree, Json::object(), repo.main, true, note},
      {repo.worktree, {{"fresh", true}}, repo.main, true, note},
      {repo.worktree, {{"here", true}}, repo.worktree, false, ""},
      {repo.worktree, {{"here", "true"}}, repo.main, true, note},
      {repo.main, Json::object(), repo.main, false, ""},
      {outside, Json::object(), outside, false, ""},
      {repo.worktree, {{"cwd", outside.string()}}, outside, false, ""},
      {outside, {{"cwd", "sub"}}, outside / "sub", false, ""},
      {repo.worktree, {{"cwd", ""}}, repo.main, true, note},
  };
  for (const auto& c : cases) {
    DispatchCwd got;
    std::string err = in_dir(c.dir, [&] { got = resolve_dispatch_cwd(c.params); });
    EXPECT_EQ(got.path, c.want) << c.dir << " " << c.params.dump();
    EXPECT_EQ(got.redirected, c.redirected) << c.dir << " " << c.params.dump();
    EXPECT_EQ(err, c.err) << c.dir << " " << c.params.dump();
  }
}

TEST(SpawnCwd, CanonicalizeResolvesLinksAndKeepsMissingPaths) {
  const fs::path real = jiv::testing::tree() / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, jiv::testing::tree() / "link");
  EXPECT_EQ(canonicalize_cwd((jiv::testing::tree() / "link").string()), real);
  EXPECT_EQ(canonicalize_cwd("/no/such/dir"), fs::path("/no/such/dir"));
  fs::path got;
  // A missing relative path cannot be resolved on disk, so the result is the current directory
  // with the text appended.
  in_dir(real, [&] { got = canonicalize_cwd("missing/x"); });
  EXPECT_EQ(got, real / "missing/x");
}

TEST(SpawnCwd, DaemonRequestDirectory) {
  Repo repo = make_repo();
  // This lookup refuses whatever it is asked, so an empty answer below proves that `here` or `cwd`
  // ended the decision before the lookup ran.
  NodeLookup refuse = [](const Json&, const fs::path&) -> NodeCwd { return RefuseDir{"another repo"}; };
  NodeLookup node_dir = [&](const Json&, const fs::path&) -> NodeCwd { return UseDir{repo.main / "sub"}; };
  NodeCwd got;
  std::string err = in_dir(repo.worktree, [&] { got = daemon_request_cwd(Json::object(), repo.worktree); });
  ASSERT_TRUE(std::holds_alternative<UseDir>(got));
  EXPECT_EQ(std::get<UseDir>(got).path, repo.main);
  EXPECT_NE(err.find("dispatching from canonical main"), std::string::npos);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(daemon_request_cwd({{"here", true}}, repo.worktree, refuse)));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(daemon_request_cwd({{"cwd", nullptr}}, repo.worktree, refuse)));
  EXPECT_TRUE(std::holds_alternative<RefuseDir>(daemon_request_cwd(Json::object(), repo.worktree, refuse)));
  // The node's directory wins over the main checkout that the first call returned for the same
  // parameters.
  got = daemon_request_cwd(Json::object(), repo.worktree, node_dir);
  EXPECT_EQ(std::get<UseDir>(got).path, repo.main / "sub");
  EXPECT_TRUE(
      std::holds_alternative<std::monostate>(daemon_request_cwd(Json::object(), jiv::testing::tree() / "home", {})));
}

}  // namespace
}  // namespace jiv::spawn_cwd
