// The pending reforms documents of lead evaluations.
#include "evals/part4/eval_part4.h"

#include <gtest/gtest.h>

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

TEST(EvalPart4, NoLeadsDirectoryGivesNothing) {
  t::EnvScope repo("JIV_REPO_ROOT", (t::tree() / "nowhere").string());
  EXPECT_TRUE(unfilled_part4s(t::tree()).empty());
}

}  // namespace
}  // namespace jiv::eval_part4
