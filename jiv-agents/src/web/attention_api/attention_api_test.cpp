/*
 * Checks which directory journal_path picks from the environment; the paths are compared as
 * values, so none of them has to exist on disk.
 */
#include "web/attention_api/attention_api.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::attention_api {
namespace {

using jiv::testing::EnvScope;

TEST(QuestionJournal, FollowsTheAgentsHomeElseTheUsersHome) {
  {
    // The parent of the agents home wins even though HOME is set as well.
    EnvScope env({{"JIV_AGENTS_HOME", "/srv/state/agents"}, {"HOME", "/home/u"}});
    EXPECT_EQ(journal_path(), std::filesystem::path("/srv/state/questions.jsonl"));
  }
  {
    EnvScope env({{"JIV_AGENTS_HOME", std::nullopt}, {"HOME", "/home/u"}});
    EXPECT_EQ(journal_path(), std::filesystem::path("/home/u/.jiv/questions.jsonl"));
  }
  {
    EnvScope env({{"JIV_AGENTS_HOME", std::nullopt}, {"HOME", std::nullopt}});
    EXPECT_EQ(journal_path(), std::filesystem::path("./.jiv/questions.jsonl"));
  }
}

}  // namespace
}  // namespace jiv::attention_api
