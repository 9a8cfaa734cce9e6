/*
 * Runs one table of configurations through the ceiling lookup, covering key precedence, defaults
 * and both refusals. Each case starts from a clean project directory, so that its outcome depends
 * on its own text alone.
 */
#include "lead/verdict/compaction_ceiling.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::lead_verdict_inputs {
namespace {

using testing::tree;
using testing::write_file;

TEST(CompactionCeiling, TheHarnessKeyThenTheLeadKeyThenTheDefault) {
  struct Case {
    const char* config;  ///< the project's config.toml, or none
    const char* harness;
    Result<std::uint64_t, std::string> want;
  };
  // The zero under the claude key must win over the general 5, which shows that zero counts as
  // set. The codex case with only a claude key gets 12, so another harness's key has no effect.
  const std::vector<Case> cases = {
      {nullptr, "claude", std::uint64_t{3}},
      {nullptr, "codex", std::uint64_t{12}},
      {"[lead]\ncompaction_ceiling = 5\n", "codex", std::uint64_t{5}},
      {"[lead]\ncompaction_ceiling = 5\n[lead.handoff.claude]\ncompaction_ceiling = 0\n", "claude", std::uint64_t{0}},
      {"[lead.handoff.claude]\ncompaction_ceiling = 8\n", "codex", std::uint64_t{12}},
      {"[lead.handoff.claude]\ncompaction_ceiling = \"8\"\n", "claude",
       Err(std::string("config lead.handoff.claude.compaction_ceiling must be an integer"))},
      {"[lead]\ncompaction_ceiling = -1\n", "claude",
       Err(std::string("config lead.compaction_ceiling must be a non-negative integer"))},
  };
  for (const auto& c : cases) {
    // Without this, the cases that write no file would read the configuration of an earlier one.
    std::filesystem::remove_all(tree() / ".jiv");
    if (c.config) write_file(tree() / ".jiv" / "config.toml", c.config);
    auto got = compaction_ceiling_for(tree(), c.harness);
    const char* what = c.config ? c.config : "no config";
    // An assertion and not an expectation, because the lines below read the value or the error of
    // both results.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << what;
    if (got)
      EXPECT_EQ(*got, *c.want) << what;
    else
      EXPECT_EQ(got.error(), c.want.error()) << what;
  }
}

}  // namespace
}  // namespace jiv::lead_verdict_inputs
