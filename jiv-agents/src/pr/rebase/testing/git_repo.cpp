/*
 * Builds the repositories the rebase tests work on, running the real git as a child process. Each
 * command goes through git_in, which adds a fixed identity and reports a non-zero exit as a test
 * failure unless told not to. The constructor pushes a first commit, which gives later fetches,
 * rebases and commit_on_origin a remote branch to start from.
 */
#include "pr/rebase/testing/git_repo.h"

#include <gtest/gtest.h>

namespace jiv::pr_rebase::testing {

namespace fs = std::filesystem;
namespace t = jiv::testing;

namespace {

// The -C and -c options belong to git itself and must precede the subcommand, so `args` has to
// begin with the subcommand. `env` finds git through PATH.
std::vector<std::string> with_identity(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/env", "git", "-C", dir.string(), "-c", "user.name=t",
                                "-c", "user.email=t@example.com", "-c", "commit.gpgsign=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

GitRepo::GitRepo() : origin_(t::tree() / "origin.git"), work_(t::tree() / "work") {
  fs::create_directories(origin_);
  git_in(origin_, {"init", "-q", "--bare", "-b", "main"});
  // A failed clone is not reported here; it shows in the `git config` calls below, which run
  // inside the checkout.
  git_in(t::tree(), {"clone", "-q", origin_.string(), work_.string()}, true);
  // The programs under test commit in the checkout with no identity of their own.
  for (const auto& [k, v] : {std::pair<const char*, const char*>{"user.name", "t"}, {"user.email", "t@example.com"},
                             {"commit.gpgsign", "false"}})
    git({"config", k, v});
  // Puts the checkout on "main" whatever branch name the clone began with.
  git({"checkout", "-q", "-B", "main"});
  write("README.md", "readme\n");
  commit("first");
  git({"push", "-q", "-u", "origin", "main"});
}

// A failure is recorded without stopping the test, and the result is returned either way.
t::ProcResult GitRepo::git_in(const fs::path& dir, const std::vector<std::string>& args, bool may_fail) const {
  auto r = t::run(with_identity(dir, args));
  if (!may_fail) {
    EXPECT_EQ(r.exit_code, 0) << "git " << ::testing::PrintToString(args) << ": " << r.err;
  }
  return r;
}

t::ProcResult GitRepo::git(const std::vector<std::string>& args, bool may_fail) const {
  return git_in(work_, args, may_fail);
}

// A failing command is not reported: the caller gets whatever reached standard output. Trailing
// newlines and spaces are trimmed, leading ones stay.
std::string GitRepo::read(const std::vector<std::string>& args) const {
  auto r = git(args, true);
  std::string s = r.out;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

void GitRepo::write(const std::string& path, const std::string& text) const { t::write_file(work_ / path, text); }

// Takes in untracked and deleted files too. With nothing changed git exits non-zero, which fails
// the test.
void GitRepo::commit(const std::string& message) const {
  git({"add", "-A"});
  git({"commit", "-q", "-m", message});
}

// `branch` must already exist on origin. The second clone is made on the first call and reused by
// later ones in the same tree.
void GitRepo::commit_on_origin(const std::string& branch, const std::string& path, const std::string& text,
                               const std::string& message) const {
  const fs::path other = t::tree() / "other";
  if (!fs::exists(other)) git_in(t::tree(), {"clone", "-q", origin_.string(), other.string()});
  git_in(other, {"fetch", "-q", "origin"});
  // Resets the local branch to what was just fetched, so the push below is a fast-forward even if
  // the checkout has pushed in between.
  git_in(other, {"checkout", "-q", "-B", branch, "origin/" + branch});
  t::write_file(other / path, text);
  git_in(other, {"add", "-A"});
  git_in(other, {"commit", "-q", "-m", message});
  git_in(other, {"push", "-q", "origin", branch});
}

}  // namespace jiv::pr_rebase::testing
