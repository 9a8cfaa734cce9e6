#include "merge/holds/testing/gh_model.h"

#include <gtest/gtest.h>

namespace jiv::merge_hold::testing {

namespace fs = std::filesystem;
namespace t = jiv::testing;

GhModel::GhModel() : fake(t::tree() / "fake"), clone(t::tree() / "clone") {
  // The order matters: the directory and vars must exist before seed runs, since seed passes vars
  // to its child, and the repository must be seeded before the clone of it.
  fs::create_directories(fake);
  vars = {{"JIV_FAKE_DIR", fake.string()},
          {"GIT_SSH_COMMAND", t::fake_bin("github-ssh").string()},
          {"PATH", t::fake_bin("gh").parent_path().string() + ":/usr/bin:/bin"},
          {"GIT_AUTHOR_NAME", "t"},
          {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
          {"GIT_COMMITTER_NAME", "t"},
          {"GIT_COMMITTER_EMAIL", "t@example.invalid"},
          {"GIT_CONFIG_NOSYSTEM", "1"}};
  env.emplace(vars);
  seed({"repo", "acme/tools"});
  seed({"clone", "acme/tools", clone.string()});
}

void GhModel::seed(const std::vector<std::string>& words) const {
  std::vector<std::string> argv{t::fake_bin("fake-github").string()};
  argv.insert(argv.end(), words.begin(), words.end());
  auto r = t::run(argv, {vars, "", std::nullopt, std::nullopt, 60000});
  EXPECT_EQ(r.exit_code, 0) << words.at(0) << ": " << r.err;
}

// The name b goes unquoted into the shell line and also names the committed file, so it must be a
// plain word, new for each call. The closing checkout returns to the previous branch, so the next
// PR does not build on this one.
long GhModel::open_pr(const std::string& b) const {
  auto r = t::run({"/bin/sh", "-c",
                   "git checkout -q -b " + b + " && echo x > " + b + ".txt && git add -A && git commit -qm work && "
                   "git push -q origin " + b + " && git checkout -q -"},
                  {vars, "", std::nullopt, clone, 60000});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto opened = t::run({t::fake_bin("fake-github").string(), "pr", "open", "acme/tools", "--head", b},
                       {vars, "", std::nullopt, std::nullopt, 60000});
  EXPECT_EQ(opened.exit_code, 0) << opened.err;
  // Output that does not start with a number gives 0.
  return std::atol(opened.out.c_str());
}

std::string GhModel::pull(long n) const {
  auto r = t::run({t::fake_bin("gh").string(), "api", "repos/acme/tools/pulls/" + std::to_string(n)},
                  {vars, "", std::nullopt, clone, 60000});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

}  // namespace jiv::merge_hold::testing
