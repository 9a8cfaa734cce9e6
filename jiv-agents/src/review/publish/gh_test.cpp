/*
 * Checks gh_real against a shell script placed first on the search path, and against a search path
 * without gh. No network is needed.
 */
#include "review/publish/gh.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/testkit/test_env.h"

namespace jiv::publish_review {
namespace {

namespace fs = std::filesystem;

// A gh on the search path that echoes what it met: its words, its token and its input.
TEST(GhReal, TheTokenReachesTheChildAloneAndTheCodeIsKept) {
  const fs::path dir = testing::tree() / "bin";
  // The script prints "unset" only when the variable is missing altogether. Its `read` fails at
  // once on empty input, so a "stdin:" line would break the exact match on the output.
  testing::write_file(dir / "gh",
                      "#!/bin/sh\necho \"args:$*\"\necho \"token:${GH_TOKEN-unset}\" >&2\n"
                      "read line && echo \"stdin:$line\"\nexit 3\n");
  fs::permissions(dir / "gh", fs::perms::owner_all);
  testing::EnvScope path("PATH", dir.string() + ":/usr/bin:/bin");
  // Cleared here so that the second run, made without a token, cannot inherit one.
  testing::EnvScope token("GH_TOKEN", std::nullopt);
  const GhOutput with = gh_real({"api", "-X", "POST", "x"}, std::string("s3cret"), testing::tree());
  EXPECT_EQ(with.out, "args:api -X POST x\n");
  EXPECT_EQ(with.err, "token:s3cret\n");
  EXPECT_EQ(with.code, 3);
  EXPECT_FALSE(with.ok);
  EXPECT_EQ(::getenv("GH_TOKEN"), nullptr) << "the token never enters this process's environment";
  const GhOutput without = gh_real({"pr", "view"}, std::nullopt, testing::tree());
  EXPECT_EQ(without.err, "token:unset\n");
}

TEST(GhReal, AProgramThatCannotStartIsCodeMinusOne) {
  // The directory is never created, so the lookup of gh must fail.
  testing::EnvScope path("PATH", (testing::tree() / "empty").string());
  const GhOutput g = gh_real({"pr", "view"}, std::nullopt, testing::tree());
  EXPECT_EQ(g.code, -1);
  EXPECT_FALSE(g.ok);
  EXPECT_EQ(g.err.rfind("gh spawn failed: ", 0), 0u) << g.err;
}

}  // namespace
}  // namespace jiv::publish_review
