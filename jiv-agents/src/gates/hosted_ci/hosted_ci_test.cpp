/*
 * Checks the single answer of `hosted_ci_not_configured` against real directory trees. The first
 * test grows one repository step by step, so each expectation depends on the files that the
 * earlier steps left in it. The second builds a separate repository for each doubtful layout and
 * expects false from all of them.
 */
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
  // Length and alphabet are refused separately: 39 digits here, then 40 characters ending in `g`.
  // The repository has no workflows directory, so the head alone makes the answer false.
  EXPECT_FALSE(hosted_ci_not_configured(true, repo, std::string(39, 'a')));
  EXPECT_FALSE(hosted_ci_not_configured(true, repo, std::string(39, 'a') + "g"));
  EXPECT_TRUE(hosted_ci_not_configured(true, repo, "0123456789ABCDEFabcdef0123456789abcdef01"));

  fs::path wf = repo / ".github" / "workflows";
  write_file(wf / "README.md", "x");
  // The name passes the extension check but a directory is not a regular file, so the scan goes
  // past it.
  fs::create_directories(wf / "nested.yml");
  EXPECT_TRUE(hosted_ci_not_configured(true, repo, head)) << "no regular yml or yaml file";
  write_file(wf / "ci.YML", "x");
  EXPECT_FALSE(hosted_ci_not_configured(true, repo, head)) << "the extension is read in any letter case";
  // Left in place, this file would keep the answer false by itself and the link below would prove
  // nothing.
  fs::remove(wf / "ci.YML");
  write_file(repo / "real.yaml", "on: push");
  fs::create_symlink(repo / "real.yaml", wf / "linked.yaml");
  EXPECT_FALSE(hosted_ci_not_configured(true, repo, head)) << "a link to a workflow file is followed";
}

// Only a workflows directory proven empty of workflows, or not there at all,
// counts as absent; every doubt answers false.
TEST(HostedCi, DoubtIsNotAbsence) {
  const std::string head(40, 'b');
  struct Case {
    const char* name;
    void (*make)(const fs::path& repo);
  };
  const Case cases[] = {
      {"a broken link named like a workflow",
       [](const fs::path& repo) {
         fs::create_directories(repo / ".github" / "workflows");
         // The extension matches but the target was never made, so reading it fails and the state
         // is unknown.
         fs::create_symlink(repo / "gone.yml", repo / ".github" / "workflows" / "x.yml");
       }},
      {"workflows is a file", [](const fs::path& repo) { write_file(repo / ".github" / "workflows", "x"); }},
      {".github is a file", [](const fs::path& repo) { write_file(repo / ".github", "x"); }},
      {"workflows is a link loop",
       [](const fs::path& repo) {
         fs::create_directories(repo / ".github");
         // The link names itself, so following it fails with an error other than "does not exist".
         fs::create_symlink(repo / ".github" / "workflows", repo / ".github" / "workflows");
       }},
  };
  for (const auto& c : cases) {
    fs::path repo = tree() / "doubt" / c.name;
    fs::create_directories(repo);
    c.make(repo);
    EXPECT_FALSE(hosted_ci_not_configured(true, repo, head)) << c.name;
  }
}

}  // namespace
}  // namespace jiv::gates::hosted_ci
