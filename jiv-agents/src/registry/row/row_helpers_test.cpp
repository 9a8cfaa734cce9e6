/*
 * Checks the row helpers against chosen environment settings, model pairs and argument lists. The
 * launch account test edits the environment of the test process itself, so each expectation rests
 * on the settings left by the lines above it, and their order matters.
 */
#include "registry/row/row_helpers.h"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace jiv::state {
namespace {

TEST(RowHelpers, LaunchAccount) {
  unsetenv("JIV_LAUNCH_ACCOUNT");
  unsetenv("CLAUDE_CONFIG_DIR");
  unsetenv("JIV_LAUNCH_ACCOUNT_SOURCE");
  // A variable that is set but empty must count as unset.
  setenv("JIV_LAUNCH_ACCOUNT", "", 1);
  EXPECT_EQ(launch_account_from_env(), "default");
  EXPECT_EQ(launch_account_source_from_env(), std::nullopt);
  unsetenv("JIV_LAUNCH_ACCOUNT");
  setenv("CLAUDE_CONFIG_DIR", "/cfg", 1);
  EXPECT_EQ(launch_account_from_env(), std::nullopt);
  EXPECT_EQ(launch_account_source_from_env(), std::nullopt);
  setenv("CLAUDE_CONFIG_DIR", "", 1);
  EXPECT_EQ(launch_account_from_env(), "default");
  // With the account named "default", the "config" source set next must be ignored.
  setenv("JIV_LAUNCH_ACCOUNT", "default", 1);
  setenv("JIV_LAUNCH_ACCOUNT_SOURCE", "config", 1);
  EXPECT_EQ(launch_account_source_from_env(), std::nullopt);
  // The blanks around the name must survive.
  setenv("JIV_LAUNCH_ACCOUNT", " work ", 1);
  EXPECT_EQ(launch_account_from_env(), " work ");
  EXPECT_EQ(launch_account_source_from_env(), "config");
  setenv("JIV_LAUNCH_ACCOUNT_SOURCE", "Config", 1);
  EXPECT_EQ(launch_account_source_from_env(), "caller");
  unsetenv("JIV_LAUNCH_ACCOUNT_SOURCE");
  EXPECT_EQ(launch_account_source_from_env(), "caller");
  // Leaves none of the three variables set for tests that run later in this process.
  unsetenv("JIV_LAUNCH_ACCOUNT");
  unsetenv("CLAUDE_CONFIG_DIR");
}

TEST(RowHelpers, ModelSubstitution) {
  using J = json_text::Json;
  auto obs = [](const char* m) { return std::optional<J>(J(m)); };
  EXPECT_EQ(model_substitution("Opus", obs("opus")), "match");
  EXPECT_EQ(model_substitution("opus[1m]", obs("opus")), "match");
  // The cut leaves "opus " with its blank, since trimming came before it.
  EXPECT_EQ(model_substitution("opus [1m]", obs("opus")), "substituted");
  // A bracket at index 0 starts no suffix, so the brackets stay and the texts differ.
  EXPECT_EQ(model_substitution("[1m]", obs("1m")), "substituted");
  EXPECT_EQ(model_substitution("[1m]", obs("[1m]")), "match");
  EXPECT_EQ(model_substitution("  sonnet\t", obs("SONNET")), "match");
  EXPECT_EQ(model_substitution("ÉCLAIR", obs("éclair")), "match");
  EXPECT_EQ(model_substitution("opus", obs("sonnet")), "substituted");
  EXPECT_EQ(model_substitution(std::nullopt, obs("opus")), "unknown");
  EXPECT_EQ(model_substitution("opus", std::nullopt), "unknown");
  EXPECT_EQ(model_substitution("  ", obs("opus")), "unknown");
  EXPECT_EQ(model_substitution("opus", J{{"kind", "observed"}, {"model", "opus"}}), "match");
  EXPECT_EQ(model_substitution("opus", J{{"kind", "observed"}}), "unknown");
  // Without the kind "observed", the model in the object is not read.
  EXPECT_EQ(model_substitution("opus", J{{"model", "opus"}}), "unknown");
  EXPECT_EQ(model_substitution("opus", J{{"kind", "requested"}, {"model", "opus"}}), "unknown");
  EXPECT_EQ(model_substitution("opus", J(5)), "unknown");
}

TEST(RowHelpers, InvocationVerb) {
  EXPECT_EQ(invocation_verb_of({"/usr/local/bin/jiv-agents", "registry-commit"}), "jiv-agents registry-commit");
  // The program and five arguments are kept; "f" and "g" are dropped.
  EXPECT_EQ(invocation_verb_of({"/p/prog", "a", "b", "c", "d", "e", "f", "g"}), "prog a b c d e");
  EXPECT_EQ(invocation_verb_of({"../.."}), "../..");
  std::string big(300, 'x');
  // "prog " takes 5 of the 200 characters, which leaves room for 195 of the 300.
  std::string got = invocation_verb_of({"prog", big});
  EXPECT_EQ(got.size(), 200u);
  EXPECT_EQ(got.substr(0, 5), "prog ");
  // Characters, not bytes.
  std::string accents;
  for (int i = 0; i < 250; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(invocation_verb_of({accents}).size(), 400u);
  // The byte 0xFF cannot occur in UTF-8, so it turns into one U+FFFD.
  EXPECT_EQ(invocation_verb_of({"p", "a\xff"}), "p a\xEF\xBF\xBD");
  EXPECT_FALSE(invocation_verb().empty());
}

}  // namespace
}  // namespace jiv::state
