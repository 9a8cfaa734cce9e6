#include "harness/provider/provider.h"

#include <gtest/gtest.h>

namespace jiv::provider {
namespace {

TEST(VerbToken, GrammarTable) {
  struct Case {
    std::string_view token;
    std::optional<std::string_view> verb;
    bool namespaced;
  };
  const Case cases[] = {
      {"", std::nullopt, false},
      {"/", std::nullopt, false},
      {"$", std::nullopt, false},
      {"/jiv:", std::nullopt, false},
      {"/jiv:x", "x", true},
      {"/Review", std::nullopt, false},
      {"/JIV:review", std::nullopt, false},
      {"/a/b", std::nullopt, false},
      {"//a", std::nullopt, false},
      {"/jiv:a:b", std::nullopt, false},
      {"/code-review", "code-review", false},
      {"$1x_y", "1x_y", false},
      {"$jiv:review", "review", true},
      {"review", std::nullopt, false},
      {"/_x", std::nullopt, false},
      {"/-x", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto got = parse_verb_token(c.token);
    ASSERT_EQ(got.has_value(), c.verb.has_value()) << c.token;
    if (got) {
      EXPECT_EQ(got->verb, *c.verb) << c.token;
      EXPECT_EQ(got->namespaced, c.namespaced) << c.token;
    }
  }
}

TEST(OpencodeRunTail, SplitsCommandAndRemainder) {
  using V = std::vector<std::string>;
  struct Case {
    std::string_view prompt;
    V args;
  };
  const Case cases[] = {
      {"/review the diff", {"--command", "review", "the diff"}},
      {"/review --fast now", {"--command", "review", "--", "--fast", "now"}},
      {"fix the tests", {"--", "fix the tests"}},
      {"/review  x", {"--command", "review", " x"}},
      {"/review", {"--command", "review"}},
      {"/review ", {"--command", "review"}},
      {"/", {"--", "/"}},
      {"/ x", {"--", "/ x"}},
      {"/a\tb", {"--command", "a\tb"}},
  };
  for (const auto& c : cases) EXPECT_EQ(opencode_run_tail(c.prompt), c.args) << c.prompt;
}

TEST(OpencodeSessionId, Table) {
  const std::pair<std::string_view, bool> cases[] = {
      {"ses_", false},      {"ses_-ab", false},  {"SES_abc", false},
      {"ses_AbC123", true}, {"ses_ab_c", false}, {"xses_a", false},
  };
  for (auto [id, want] : cases) EXPECT_EQ(is_opencode_session_id(id), want) << id;
}

TEST(KnownProviders, ListAndMembership) {
  EXPECT_EQ(known_providers_csv(), "claude, codex, gemini, agy, opencode, pi, cursor-agent, grok, zcode, jivane");
  EXPECT_TRUE(is_known_provider("cursor-agent"));
  EXPECT_FALSE(is_known_provider("Claude"));
  EXPECT_FALSE(is_known_provider(""));
}

}  // namespace
}  // namespace jiv::provider
