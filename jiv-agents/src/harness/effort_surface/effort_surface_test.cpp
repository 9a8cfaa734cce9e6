/*
 * Checks the token and refusal tables, the substrate rule and the JSON form against the real
 * packaged contract. A change to the rows of zcode, jivane or gemini there can therefore fail
 * these tests with no code change here.
 */
#include "harness/effort_surface/effort_surface.h"

#include <gtest/gtest.h>

namespace jiv::effort_surface {
namespace {

using Tokens = std::vector<std::string>;

// Tokens come back as a marker text, so a wrong answer kind shows up as a failed comparison
// instead of a throw from std::get.
std::string refusal_of(const EffortAnswer& a) {
  const auto* r = std::get_if<Refusal>(&a);
  return r ? r->text : "<tokens>";
}

TEST(EffortTokens, PerHarnessTable) {
  const std::pair<const char*, Tokens> cases[] = {
      {"claude", {"--effort", "high"}},
      {"agy", {"--effort", "high"}},
      {"codex", {"-c", "model_reasoning_effort=high"}},
      {"grok", {"--reasoning-effort", "high"}},
      {"pi", {"--thinking", "high"}},
      {"opencode", {}},
  };
  for (const auto& [harness, want] : cases) {
    auto got = effort_tokens(harness, "high");
    ASSERT_TRUE(std::holds_alternative<Tokens>(got)) << harness << ": " << refusal_of(got);
    EXPECT_EQ(std::get<Tokens>(got), want) << harness;
  }
  // The value is not checked against the contract's effort list.
  EXPECT_EQ(std::get<Tokens>(effort_tokens("claude", "not an effort")), (Tokens{"--effort", "not an effort"}));
}

TEST(EffortTokens, RefusalTable) {
  const std::string no_row_tail =
      ": jiv has no capability row for it, so there is no measured mapping to the vendor's own flag spelling. Pass "
      "the vendor's own flag after '--' instead.";
  // zcode and jivane reach the shared wording through their contract rows, gemini through its own
  // branch. "Claude" and the empty name have no row and get the longer text.
  const std::pair<const char*, std::string> cases[] = {
      {"gemini", "harness 'gemini' has no reasoning-effort surface; omit --effort"},
      {"zcode", "harness 'zcode' has no reasoning-effort surface; omit --effort"},
      {"jivane", "harness 'jivane' has no reasoning-effort surface; omit --effort"},
      {"cursor-agent", "harness 'cursor-agent' has no --effort flag; effort is encoded in the selected --model value"},
      {"Claude", "--effort is not available for harness 'Claude'" + no_row_tail},
      {"", "--effort is not available for harness ''" + no_row_tail},
  };
  for (const auto& [harness, want] : cases) EXPECT_EQ(refusal_of(effort_tokens(harness, "high")), want) << harness;
  // opencode accepts a real effort with zero tokens, so this shows that the empty value is refused
  // before the harness is looked at.
  EXPECT_EQ(refusal_of(effort_tokens("opencode", "")), "--effort requires a value");
}

TEST(SubstrateCompatible, Table) {
  // The thread substrate follows the row's spawn state: zcode and jivane record "capable", gemini "absent".
  struct Case {
    const char* substrate;
    const char* harness;
    bool want;
  };
  // nobody passes on pane and headless because those ignore the harness, but fails on thread for
  // want of a row. "Thread" fails because the words are case-sensitive.
  const Case cases[] = {
      {"thread", "claude", true},   {"bg", "codex", true},       {"thread", "agy", true},
      {"thread", "opencode", true}, {"thread", "pi", true},      {"thread", "cursor-agent", true},
      {"thread", "grok", true},     {"thread", "zcode", false},  {"bg", "gemini", false},
      {"thread", "jivane", false},  {"Thread", "claude", false}, {"headless", "nobody", true},
      {"pane", "nobody", true},     {"thread", "nobody", false}, {"sideways", "claude", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(substrate_compatible(c.substrate, c.harness), c.want) << c.substrate << "/" << c.harness;
}

TEST(SpawnState, ReadsTheContract) {
  EXPECT_EQ(spawn_state("gemini"), "absent");
  EXPECT_EQ(spawn_state("jivane"), "capable");
  EXPECT_EQ(spawn_state("nobody"), "unmeasured");
  EXPECT_TRUE(is_declared("zcode"));
  EXPECT_FALSE(is_declared("Claude"));
}

TEST(Compat, BuildsMembersInOrder) {
  using json_text::Json;
  // The request lists substrate first, yet the answer puts effort first: the order comes from
  // compat(), not from the input.
  Json req = Json::parse(R"({"substrate": "thread", "effort": "high", "harness": "codex"})");
  EXPECT_EQ(json_text::compact_dumps(compat(req)),
            R"({"effort":{"tokens":["-c","model_reasoning_effort=high"]},"substrate":{"compatible":true}})");
  // No harness is given, so the empty name is used, and the numeric substrate is dropped rather
  // than reported.
  EXPECT_EQ(
      json_text::compact_dumps(compat(Json::parse(R"({"effort": "x", "substrate": 3})"))),
      R"({"effort":{"refusal":"--effort is not available for harness '': jiv has no capability row for it, so there is no measured mapping to the vendor's own flag spelling. Pass the vendor's own flag after '--' instead."}})");
  // A request that is not an object yields an empty object, not an error.
  EXPECT_EQ(json_text::compact_dumps(compat(Json::array())), "{}");
}

}  // namespace
}  // namespace jiv::effort_surface
