// The pending reforms documents of lead evaluations.
#include "evals/part4/eval_part4.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/testkit/test_env.h"

namespace jiv::eval_part4 {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

TEST(EvalPart4, ListsThePendingDocumentsByTheirHeadInPathOrder) {
  t::EnvScope repo("JIV_REPO_ROOT", (t::tree() / "repo").string());
  // The plans live where the checkout's setting names them.
  t::write_file(t::tree() / ".jiv" / "config.toml", "plans_dir = \"repo/.jiv/plans\"\n");
  const fs::path leads = t::tree() / "repo/.jiv/plans/../evals/leads";
  const std::string pending = "---\nstatus: pending\n---\n\n# Reforms\n";
  const std::string filler(70, 'x');
  struct Case {
    const char* dir;
    std::string text;
    bool listed;
  } cases[] = {
      {"b", pending, true},
      {"a", pending, true},
      {"late", "---\n" + filler + "\nstatus: pending\n", false},
      // byte 64 inside a character: the whole text is the head
      {"cut", std::string(63, 'x') + "\xc3\xa9" + "status: pending", true},
      {"short", "status: pending", true},
      {"caps", "Status: Pending\n", false},
      {"nospace", "status:pending\n", false},
      {"filled", "---\nstatus: filled\n---\n", false},
      {"bad-utf8", "status: pending \xff\n", false},
  };
  for (const auto& c : cases) t::write_file(leads / c.dir / "part4-reforms.md", c.text);
  fs::create_directories(leads / "empty");
  t::write_file(leads / "plain-file", "status: pending\n");
  std::vector<fs::path> want;
  for (const char* d : {"a", "b", "cut", "short"}) want.push_back(leads / d / "part4-reforms.md");
  EXPECT_EQ(unfilled_part4s(t::tree()), want);
}

TEST(EvalPart4, TheHeadEndsAtByteSixtyFour) {
  t::EnvScope repo("JIV_REPO_ROOT", (t::tree() / "repo").string());
  t::write_file(t::tree() / ".jiv" / "config.toml", "plans_dir = \"repo/.jiv/plans\"\n");
  const fs::path leads = t::tree() / "repo/.jiv/plans/../evals/leads";
  struct Case {
    const char* dir;
    std::string text;
    bool listed;
  } cases[] = {
      // the words end exactly at byte 64
      {"ends-at-cut", std::string(49, 'x') + "status: pending" + "\nmore", true},
      // one byte later they straddle the cut
      {"straddles", std::string(50, 'x') + "status: pending" + "\nmore", false},
      // a text of exactly 64 bytes is its own head
      {"exact", std::string(49, 'x') + "status: pending", true},
      // byte 64 starts a character (a multi-byte one): the cut stands
      {"cut-before-char", std::string(50, 'x') + "status: pendin" + "\xc3\xa9" + "g status: pending", false},
  };
  std::vector<fs::path> want;
  for (const auto& c : cases) {
    t::write_file(leads / c.dir / "part4-reforms.md", c.text);
    if (c.listed) want.push_back(leads / c.dir / "part4-reforms.md");
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(unfilled_part4s(t::tree()), want);
}

TEST(EvalPart4, TheParentStepIsTakenOnDiskNotCutFromThePath) {
  // The plans directory is a link into another tree: its ".." is that tree's,
  // which a lexical clean-up of the path would miss.
  t::EnvScope repo("JIV_REPO_ROOT", (t::tree() / "repo").string());
  t::write_file(t::tree() / ".jiv" / "config.toml", "plans_dir = \"repo/.jiv/plans\"\n");
  fs::create_directories(t::tree() / "elsewhere/plans");
  fs::create_directories(t::tree() / "repo/.jiv");
  fs::create_directory_symlink(t::tree() / "elsewhere/plans", t::tree() / "repo/.jiv/plans");
  t::write_file(t::tree() / "elsewhere/evals/leads/a/part4-reforms.md", "status: pending\n");
  t::write_file(t::tree() / "repo/.jiv/evals/leads/decoy/part4-reforms.md", "status: pending\n");
  const auto found = unfilled_part4s(t::tree());
  ASSERT_EQ(found.size(), 1u);
  // the plans directory is named by its resolved form, and the ".." stays in the path
  EXPECT_EQ(found[0], fs::canonical(t::tree() / "elsewhere/plans") / ".." / "evals/leads/a/part4-reforms.md");
}

TEST(EvalPart4, NoLeadsDirectoryGivesNothing) {
  t::EnvScope repo("JIV_REPO_ROOT", (t::tree() / "nowhere").string());
  EXPECT_TRUE(unfilled_part4s(t::tree()).empty());
}

}  // namespace
}  // namespace jiv::eval_part4
