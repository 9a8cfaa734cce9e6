#include "gates/hosted_ci/hosted_ci.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::gates::hosted_ci {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;

TEST(HostedCi, WorkflowFiles) {
  const std::string head(40, 'a');
  fs::path repo = tree() / "repo";
  fs::create_directories(repo);
  EXPECT_TRUE(hosted_ci_not_configured(true, repo, head)) << "no workflows directory";
  EXPECT_FALSE(hosted_ci_not_configured(false, repo, head));
  EXPECT_FALSE(hosted_ci_not_configured(true, repo, std::string(39, 'a')));
  EXPECT_FALSE(hosted_ci_not_configured(true, repo, std::string(39, 'a') + "g"));
  EXPECT_TRUE(hosted_ci_not_configured(true, repo, "0123456789ABCDEFabcdef0123456789abcdef01"));

  fs::path wf = repo / ".github" / "workflows";
  write_file(wf / "README.md", "x");
  write_file(wf / "ci.YML", "x");
  fs::create_directories(wf / "nested.yml");
  EXPECT_TRUE(hosted_ci_not_configured(true, repo, head)) << "no regular lower-case yml or yaml file";
  write_file(wf / "ci.yaml", "on: push");
  EXPECT_FALSE(hosted_ci_not_configured(true, repo, head));
}

}  // namespace
}  // namespace jiv::gates::hosted_ci
