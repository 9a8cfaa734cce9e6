#include "merge/probes/testing/git_repo.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/text/text.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::gate_probes::testing {

namespace fs = std::filesystem;

std::string git(const fs::path& dir, const std::vector<std::string>& args) {
  bounded_cmd::Command cmd("git", args);
  cmd.cwd = dir;
  cmd.env["GIT_CONFIG_GLOBAL"] = "/dev/null";
  cmd.env["GIT_CONFIG_NOSYSTEM"] = "1";
  cmd.env["GIT_AUTHOR_NAME"] = cmd.env["GIT_COMMITTER_NAME"] = "t";
  cmd.env["GIT_AUTHOR_EMAIL"] = cmd.env["GIT_COMMITTER_EMAIL"] = "t@example.com";
  auto run = bounded_cmd::output_with_timeout(std::move(cmd), 60);
  EXPECT_TRUE(run && run->success()) << (args.empty() ? "" : args[0]) << ": " << (run ? run->err : "not run");
  return run ? std::string(text::trim(run->out)) : std::string();
}

std::string Repo::commit(const std::string& file, const std::string& content) const {
  jiv::testing::write_file(work / file, content);
  git(work, {"add", file});
  git(work, {"commit", "-q", "-m", "change " + file});
  return head();
}

std::string Repo::head() const { return git(work, {"rev-parse", "HEAD"}); }

Repo cloned_repo() {
  Repo r{jiv::testing::tree() / "origin.git", jiv::testing::tree() / "work"};
  fs::create_directories(r.work);
  git(jiv::testing::tree(), {"init", "-q", "--bare", "-b", "main", r.origin.string()});
  git(r.work, {"init", "-q", "-b", "main"});
  git(r.work, {"commit", "-q", "--allow-empty", "-m", "one"});
  git(r.work, {"remote", "add", "origin", r.origin.string()});
  git(r.work, {"push", "-q", "origin", "main", "main:feature"});
  return r;
}

}  // namespace jiv::gate_probes::testing
