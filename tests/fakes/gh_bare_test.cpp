// The gh stand-in's bare-repository mode against the calls the main-branch CI
// readers make: a branch's head commit, its commit object, its check runs and
// the placeholders gh fills from the working directory's origin.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Json = nlohmann::ordered_json;

class GhBare : public ::testing::Test {
 protected:
  void SetUp() override {
    repos_ = t::tree() / "repos";
    // This must be filled before the first sh() call, which passes it on. The author and committer
    // dates differ so that a swap of the two in the commit object would show.
    env_ = {{"JIV_FAKE_DIR", (t::tree() / "fake").string()},
            {"FAKE_GH_REPOS", repos_.string()},
            {"GIT_AUTHOR_NAME", "t"},
            {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
            {"GIT_COMMITTER_NAME", "t"},
            {"GIT_COMMITTER_EMAIL", "t@example.invalid"},
            {"GIT_AUTHOR_DATE", "2024-05-01T10:00:00Z"},
            {"GIT_COMMITTER_DATE", "2024-05-02T11:30:00Z"},
            {"GIT_CONFIG_NOSYSTEM", "1"}};
    fs::create_directories(t::tree() / "fake");
    // acme/widgets with main and feature/x, and a checkout whose origin names it.
    auto made = sh("git init -q --bare -b main " + (repos_ / "acme" / "widgets.git").string() +
                       " && git init -q -b main co && cd co && git commit -q --allow-empty -m one && "
                       "git remote add origin https://github.com/acme/widgets.git && "
                       "git push -q " + (repos_ / "acme" / "widgets.git").string() +
                       " main main:feature/x && git rev-parse HEAD",
                   t::tree());
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // The quiet git commands leave stdout to rev-parse, so its first 40 characters are the commit
    // id without the newline.
    sha_ = made.out.substr(0, 40);
    co_ = t::tree() / "co";
  }
  t::ProcResult sh(const std::string& script, const fs::path& cwd) {
    return t::run({"/bin/sh", "-c", script}, {env_, "", std::nullopt, cwd, 60000});
  }
  t::ProcResult gh(std::vector<std::string> words) {
    words.insert(words.begin(), t::fake_bin("gh").string());
    return t::run(words, {env_, "", std::nullopt, co_, 60000});
  }

  fs::path repos_, co_;
  std::string sha_;
  std::map<std::string, std::optional<std::string>> env_;
};

TEST_F(GhBare, ABranchHeadAndItsCommitObject) {
  // The slash in feature/x is written %2F to keep the branch name one path segment.
  for (const std::string ref : {"main", "feature%2Fx"}) {
    auto head = gh({"api", "repos/acme/widgets/commits/" + ref, "--jq", ".sha"});
    EXPECT_EQ(head.exit_code, 0) << head.err;
    EXPECT_EQ(head.out, sha_ + "\n") << ref;
  }
  auto commit = gh({"api", "repos/acme/widgets/commits/main"});
  ASSERT_EQ(commit.exit_code, 0) << commit.err;
  const Json c = Json::parse(commit.out);
  EXPECT_EQ(c["sha"], sha_);
  EXPECT_EQ(c["commit"]["committer"]["date"], "2024-05-02T11:30:00Z");
  EXPECT_EQ(c["commit"]["author"]["date"], "2024-05-01T10:00:00Z");
  EXPECT_EQ(Json::parse(gh({"api", "repos/acme/widgets/commits/" + sha_}).out)["sha"], sha_);
}

TEST_F(GhBare, AMissingBranchOrRepositoryIsNotFound) {
  // The unencoded feature/x splits into two segments and so names no branch, and ".." as an owner
  // must not lead out of the repository directory.
  for (const std::string path : {"repos/acme/widgets/commits/nope", "repos/acme/widgets/commits/feature/x",
                                  "repos/acme/gadgets/commits/main", "repos/../widgets/commits/main"}) {
    auto r = gh({"api", path, "--jq", ".sha"});
    EXPECT_EQ(r.exit_code, 1) << path;
    EXPECT_EQ(r.err, "gh: Not Found (HTTP 404)\n") << path;
  }
}

TEST_F(GhBare, CheckRunsComeFromTheShasFixtureAndPlaceholdersFromTheOrigin) {
  auto none = gh({"api", "--paginate", "repos/{owner}/{repo}/commits/" + sha_ + "/check-runs"});
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(Json::parse(none.out)["check_runs"], Json::array());
  // The same commit has check runs only from here on; the call above had to succeed with an empty
  // array while no fixture existed.
  t::write_file(repos_ / "checks" / (sha_ + ".json"),
                R"({"total_count":1,"check_runs":[{"name":"lint","status":"completed","conclusion":"failure"}]})");
  auto runs = gh({"api", "repos/:owner/:repo/commits/" + sha_ + "/check-runs"});
  ASSERT_EQ(runs.exit_code, 0) << runs.err;
  EXPECT_EQ(Json::parse(runs.out)["check_runs"][0]["name"], "lint");
  EXPECT_EQ(Json::parse(gh({"api", "repos/{owner}/{repo}/commits/" + sha_ + "/status"}).out)["statuses"],
            Json::array());
  EXPECT_EQ(Json::parse(gh({"api", "repos/{owner}/{repo}/actions/runs?head_sha=" + sha_}).out)["workflow_runs"],
            Json::array());
  // Without an origin gh cannot fill the placeholders.
  ASSERT_EQ(sh("git remote remove origin", co_).exit_code, 0);
  // The commit still exists, so this failure can come only from the placeholders.
  EXPECT_EQ(gh({"api", "repos/{owner}/{repo}/commits/main"}).exit_code, 1);
}

}  // namespace
