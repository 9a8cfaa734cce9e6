/*
 * Checks the disarm against a model of GitHub that keeps auto-merge state, and against throwaway
 * scripts named `gh` that pin the text for each way the command can end.
 */
#include "merge/holds/disarm.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "merge/holds/testing/gh_model.h"

namespace jiv::merge_hold {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

TEST(DisarmAutomerge, ReallySwitchesOffAutoMergeAndTellsAFailure) {
  testing::GhModel model;
  const long pr = model.open_pr("topic");
  model.seed({"pr", "arm", "acme/tools", std::to_string(pr)});
  // Proves the PR is armed first; otherwise the null check after the disarm would pass without any
  // effect.
  ASSERT_FALSE(json_text::parse(model.pull(pr))->at("auto_merge").is_null());

  EXPECT_EQ(disarm_automerge(static_cast<std::uint64_t>(pr), model.clone), "issued");
  EXPECT_TRUE(json_text::parse(model.pull(pr))->at("auto_merge").is_null());
  // GitHub refuses to switch off what is not on: the exit is reported.
  EXPECT_EQ(disarm_automerge(static_cast<std::uint64_t>(pr), model.clone), "failed: gh exited 1");
}

TEST(DisarmAutomerge, AGhThatCannotStartHangsOrIsKilled) {
  const fs::path bin = jiv::testing::tree() / "bin";
  auto with_gh = [&](const std::string& script) {
    jiv::testing::write_file(bin / "gh", "#!/bin/sh\n" + script);
    fs::permissions(bin / "gh", fs::perms::owner_all);
  };
  // The script directory leads so that its `gh` is found before an installed one; the system
  // directories stay for `sleep`.
  jiv::testing::EnvScope path("PATH", bin.string() + ":/usr/bin:/bin");
  fs::create_directories(bin);
  {
    jiv::testing::EnvScope none("PATH", (jiv::testing::tree() / "empty").string());
    const std::string r = disarm_automerge(5);
    EXPECT_TRUE(r.starts_with("failed: ")) << r;
    // Tells a failed start from a killed process, which is the case that reports -1.
    EXPECT_NE(r, "failed: gh exited -1");
  }
  with_gh("[ \"$*\" = 'pr merge 5 --disable-auto' ] && exit 0; exit 7\n");
  EXPECT_EQ(disarm_automerge(5), "issued");
  EXPECT_EQ(disarm_automerge(6), "failed: gh exited 7");
  with_gh("kill -9 $$\n");
  EXPECT_EQ(disarm_automerge(5), "failed: gh exited -1");
  with_gh("sleep 600\n");
  EXPECT_EQ(disarm_automerge(5, std::nullopt, 1), "failed: gh timed out after 1s");
}

}  // namespace
}  // namespace jiv::merge_hold
