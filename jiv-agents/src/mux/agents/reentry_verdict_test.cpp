/*
 * Feeds plan texts to ReentryVerdict::from_plan_json and compares the outcome with a table, then
 * tries the environment names on their own. A plan that reads is checked through prefixed_argv and
 * its configuration directory, a refused one by the start of its message. Together the rows fix
 * which odd values are ignored and which refuse the plan.
 */
#include "mux/agents/reentry_verdict.h"

#include <gtest/gtest.h>

namespace jiv::mux_agents::spawn_journal {
namespace {

using V = std::vector<std::string>;

TEST(ReentryVerdict, PlansReadAndPrefixed) {
  // In the row "env in order" B stands before A and must stay there, which a parser that sorts its
  // keys would break. An env given as a list, or a directory given as 7, is passed over, but a
  // single wrong entry in argv or in an env object refuses everything.
  struct Case {
    const char* what;
    const char* plan;
    V argv;  ///< the prefixed argv when the plan reads
    std::optional<std::string> dir;
    std::string error;  ///< the refusal's start, when it does not
  } cases[] = {
      {"bare", R"({"resolved":true,"argv":["claude","--resume","s1"]})", {"claude", "--resume", "s1"}, {}, ""},
      {"env in order",
       R"({"resolved":true,"argv":["claude"],"env":{"B":"2","A":"1"},"claude_config_dir":"/c"})",
       {"env", "B=2", "A=1", "claude"},
       "/c",
       ""},
      {"env as a list is none",
       R"({"resolved":true,"argv":["claude"],"env":["A=1"],"claude_config_dir":""})",
       {"claude"},
       {},
       ""},
      {"other keys ignored",
       R"({"resolved":true,"argv":["c"],"mechanism":"respawn","claude_config_dir":7})",
       {"c"},
       {},
       ""},
      {"not json", "", {}, {}, "malformed re-entry verdict: "},
      {"resolved false", R"({"resolved":false,"argv":["c"]})", {}, {}, "re-entry verdict is not resolved"},
      {"resolved yes", R"({"resolved":"yes","argv":["c"]})", {}, {}, "re-entry verdict is not resolved"},
      {"no resolved", R"({"argv":["c"]})", {}, {}, "re-entry verdict is not resolved"},
      {"not an object", R"([1])", {}, {}, "re-entry verdict is not resolved"},
      {"no argv", R"({"resolved":true})", {}, {}, "re-entry verdict carries no argv"},
      {"number in argv", R"({"resolved":true,"argv":["c",1,"d"]})", {}, {}, "re-entry verdict carries no argv"},
      {"empty argv", R"({"resolved":true,"argv":[]})", {}, {}, "re-entry verdict carries an empty argv"},
      {"env number",
       R"({"resolved":true,"argv":["c"],"env":{"A":"1","PORT":8}})",
       {},
       {},
       "re-entry verdict carries a malformed env: env value for PORT is not a string"},
      // Assignments are words of env's argv: a name that is no variable name is refused whole.
      {"env option-like name",
       R"({"resolved":true,"argv":["c"],"env":{"-i":"x"}})",
       {},
       {},
       "re-entry verdict carries a malformed env: env name -i is not a variable name"},
      {"env lower-case name",
       R"({"resolved":true,"argv":["c"],"env":{"path":"/x"}})",
       {},
       {},
       "re-entry verdict carries a malformed env: env name path is not a variable name"},
      {"env name with =",
       R"({"resolved":true,"argv":["c"],"env":{"A=B":"x"}})",
       {},
       {},
       "re-entry verdict carries a malformed env: env name A=B is not a variable name"},
  };
  for (const auto& c : cases) {
    auto v = ReentryVerdict::from_plan_json(c.plan);
    // An empty error marks a plan that must read, so a new row for a refusal has to fill that
    // field.
    if (c.error.empty()) {
      // The ASSERT guards the uses of v below. It also ends the whole test, so the rows after a
      // failing one are not run, and the label tells which row it was.
      ASSERT_TRUE(v) << c.what << ": " << v.error();
      EXPECT_EQ(v->prefixed_argv(), c.argv) << c.what;
      EXPECT_EQ(v->claude_config_dir, c.dir) << c.what;
    } else {
      ASSERT_FALSE(v) << c.what;
      // Just the start is compared, because the message for malformed JSON ends in the parser's
      // own words.
      EXPECT_EQ(v.error().rfind(c.error, 0), 0u) << c.what << ": " << v.error();
    }
  }
}

TEST(ReentryVerdict, AssignableNames) {
  for (const char* ok : {"A", "_", "CLAUDE_CONFIG_DIR", "A1_"}) EXPECT_TRUE(assignable_env_name(ok)) << ok;
  // Each name breaks one rule: a leading digit, a small letter, a character outside the set. "A="
  // would blur where the name ends, "-u" would look like an option to env, and the bytes of a
  // non-ASCII letter lie outside the allowed ranges.
  for (const char* bad : {"", "1A", "a", "A-B", "A B", "A=", "-u", "É"}) EXPECT_FALSE(assignable_env_name(bad)) << bad;
}

}  // namespace
}  // namespace jiv::mux_agents::spawn_journal
