// The escalation form of `evals-macro`.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/testkit/test_env.h"
#include "evals/evals_macro/evals_macro.h"

namespace jiv::evals_macro {
namespace {

// Runs the verb in-process with string streams, so each case pins the exit code and the exact text
// of both streams. The cases show that since_days defaults to 28, that the order of the words does
// not matter, and that a refused value leaves stdout empty and gives code 2.
TEST(EvalsMacroWords, TheEscalationFormRunsTheScoreboardOnly) {
  jiv::testing::EnvScope zone{{{"TZ", std::string("UTC")}}};
  // the project's journal is looked for under the working directory
  const std::filesystem::path before = std::filesystem::current_path();
  // The directory has to exist before the next call, because current_path throws when it cannot
  // enter its target.
  std::filesystem::create_directories(jiv::testing::tree() / "project");
  std::filesystem::current_path(jiv::testing::tree() / "project");
  // Mirrors what usage() writes: the message, then the usage line. A number below 1 gives a single
  // line instead, with no usage text after it.
  const std::string needs_number = std::string("evals-macro: --since-days needs a number\nusage: ") +
                                   std::string(kUsage) + "\n";
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out, err;
  } cases[] = {
      {{"--escalation"}, 0, "jiv-agents scoreboard-escalation (last 28d)\n\n  no node outcomes in window.\n", ""},
      {{"--since-days", "7", "--escalation"}, 0, "jiv-agents scoreboard-escalation (last 7d)\n\n  no node outcomes in window.\n", ""},
      {{"--escalation", "--since-days=3", "--json"}, 0, "{\"state\":\"no_data\",\"since_days\":3,\"nodes\":0}\n", ""},
      {{"-J", "--escalation"}, 0, "{\"state\":\"no_data\",\"since_days\":28,\"nodes\":0}\n", ""},
      {{"--escalation", "--since-days", "0"}, 2, "", "evals-macro: --since-days must be at least 1\n"},
      {{"--escalation", "--since-days=-5"}, 2, "", "evals-macro: --since-days must be at least 1\n"},
      {{"--escalation", "--since-days", "+7"}, 0, "jiv-agents scoreboard-escalation (last 7d)\n\n  no node outcomes in window.\n", ""},
      {{"--escalation", "--since-days", "7d"}, 2, "", needs_number},
      {{"--escalation", "--since-days"}, 2, "", needs_number},
      // the macro report's own options are never examined, nor is a journal needed
      {{"--escalation", "--window", "0", "--since", "bogus", "--topic", "x:y", "--all"}, 0,
       "jiv-agents scoreboard-escalation (last 28d)\n\n  no node outcomes in window.\n", ""},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& w : c.words) shown += w + " ";
    // Names the failing case by its words, since all cases share the same three checks.
    SCOPED_TRACE(shown);
    std::ostringstream out, err;
    EXPECT_EQ(run_evals_macro(c.words, out, err), c.code);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
  // The working directory belongs to the whole process, so it is put back for later tests. The
  // loop uses EXPECT, which records a failure and goes on, so a failed check still reaches this
  // line.
  std::filesystem::current_path(before);
}

}  // namespace
}  // namespace jiv::evals_macro
