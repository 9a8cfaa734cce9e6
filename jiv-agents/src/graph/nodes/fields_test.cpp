/*
 * Pins the exact stored forms, member order and message texts of the field functions. The gate and
 * override tests pass their own ConfiguredVerbs, so their results do not depend on the
 * configuration of the machine. Rows are compared through dump(), which makes member order part of
 * the expectation. Several tests reuse one row across calls, so their steps depend on the order
 * they are written in.
 */
#include "graph/nodes/fields.h"

#include <gtest/gtest.h>

namespace jiv::backlog::fields {
namespace {

TEST(Fields, TagsAndDifficulty) {
  EXPECT_EQ(normalize_tag(" Needs-Review ").value_or(""), "needs-review");
  // Covers an inner space, a forbidden sign, blanks that trim to nothing and the empty string. The
  // expected message repeats the raw input, so the blank case shows its three spaces.
  for (const char* bad : {"needs review", "a+b", "   ", ""}) {
    auto r = normalize_tag(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), std::string("invalid tag '") + bad +
                                       "': tags must be lowercase-kebab [a-z0-9-] (letters, digits, hyphens)");
  }
  EXPECT_EQ(normalize_difficulty(" HIGH ").value_or(""), "high");
  auto med = normalize_difficulty("med");
  ASSERT_FALSE(med);
  EXPECT_EQ(med.error().message(), "invalid difficulty 'med'; must be one of: low, medium, high");
}

TEST(Fields, CanonicalVerbKey) {
  struct Case {
    const char* verb;
    const char* key;
  };
  // Pairs of spelling and key: outer blanks go, the "/jiv:" and "$jiv:" prefixes go, but a "$"
  // without the namespace stays, as in "$Think". Capitals survive, and a bare prefix gives an
  // empty key.
  const Case cases[] = {{" /jiv:think ", "/think"},
                        {"think", "/think"},
                        {"jiv:", ""},
                        {"/", ""},
                        {"$Think", "/$Think"},
                        {"/Target", "/Target"},
                        {"$jiv:review", "/review"},
                        {"/jiv:Odd", "/Odd"},
                        {"abc", "/abc"},
                        {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(canonical_verb_key(c.verb), c.key) << c.verb;
}

TEST(Fields, DispatchVerbGate) {
  // One verb in each list, both in the slashed form that canonical keys have, so either list can
  // satisfy the gate.
  const ConfiguredVerbs configured{{"/custom"}, {"/zeta"}};
  auto two_words = dispatch_verb_gate("target extra", configured);
  ASSERT_FALSE(two_words);
  // rfind with position 0 tests for a prefix. The rest of the message lists the naming words,
  // which this test leaves open.
  EXPECT_EQ(
      two_words.error().message().rfind("Error: --dispatch-verb 'target extra' refused at write: not one bare verb "
                                        "word.",
                                        0),
      0u);
  auto known = dispatch_verb_gate("target", configured);
  ASSERT_TRUE(known);
  // The outer check says the verb was accepted; this one says that no warning came with it.
  EXPECT_FALSE(*known);
  // An empty verb is accepted, although its canonical key is empty and neither configured list
  // holds it.
  auto empty = dispatch_verb_gate("", configured);
  ASSERT_TRUE(empty);
  // Reaches the "/custom" entry through its canonical key, while the warning still quotes the
  // spelling that was passed in.
  auto config_only = dispatch_verb_gate("/jiv:custom", configured);
  ASSERT_TRUE(config_only);
  ASSERT_TRUE(*config_only);
  EXPECT_EQ(
      config_only->value().rfind("warning: dispatch verb '/jiv:custom' resolves only in "
                                 "config.dispatch.allowed_verbs/verb_registry; the drain's worker-name mint knows "
                                 "only ",
                                 0),
      0u);
  auto unknown = dispatch_verb_gate("nowhere", configured);
  ASSERT_FALSE(unknown);
  const std::string& m = unknown.error().text;
  EXPECT_EQ(m.rfind("Error: --dispatch-verb 'nowhere' refused at write: unknown dispatch verb.", 0), 0u) << m;
  // The accepted list is sorted by bytes: the configured verbs (with their "/") come first.
  EXPECT_NE(m.find("accepted here: /custom, /zeta, "), std::string::npos) << m;
}

TEST(Fields, DispatchOverrides) {
  const ConfiguredVerbs configured{{}, {}};
  Json row = Json::parse(R"({"id":"a","dispatch_verb":"/target","x":1})");
  // The upper-case word clears the field, and the dump shows that the member keeps its place
  // between "id" and "x".
  auto nulled = apply_dispatch_overrides(row, "NULL", std::nullopt, configured);
  ASSERT_TRUE(nulled);
  EXPECT_EQ(row.dump(), R"({"id":"a","dispatch_verb":null,"x":1})");
  ASSERT_TRUE(apply_dispatch_overrides(row, "$jiv:target", std::nullopt, configured));
  EXPECT_EQ(row["dispatch_verb"], "/jiv:target");
  ASSERT_TRUE(apply_dispatch_overrides(row, "/target", std::nullopt, configured));
  EXPECT_EQ(row["dispatch_verb"], "/target");
  // A copy taken before the refused call, so the comparison covers the whole row and not just the
  // verb.
  Json before = row;
  auto refused = apply_dispatch_overrides(row, "nowhere", "a brief", configured);
  ASSERT_FALSE(refused);
  EXPECT_EQ(row, before);  // nothing written, the brief neither

  // The two sizes sit on either side of the limit: 8192 bytes gives no warning, 8193 gives one.
  // The temporary string lives until the call ends, and the row keeps its own copy.
  auto exact = apply_dispatch_overrides(row, std::nullopt, std::string(8192, 'b'), configured);
  ASSERT_TRUE(exact);
  EXPECT_TRUE(exact->empty());
  auto over = apply_dispatch_overrides(row, std::nullopt, std::string(8193, 'b'), configured);
  ASSERT_TRUE(over);
  ASSERT_EQ(over->size(), 1u);
  EXPECT_EQ((*over)[0],
            "warning: dispatch brief is 8193 bytes, over the 8192-byte (8 KB) env budget; shorten it (no "
            "silent truncation) - spawn will refuse it");
  // The over-long brief is stored uncut in spite of the warning.
  EXPECT_EQ(row["dispatch_brief"].get<std::string>().size(), 8193u);
  ASSERT_TRUE(apply_dispatch_overrides(row, std::nullopt, "Null", configured));
  EXPECT_TRUE(row["dispatch_brief"].is_null());
}

TEST(Fields, CanonicalDifficulty) {
  Json same = Json::parse(R"({"id":"a","model_tier":"big","difficulty":"high","z":1})");
  write_canonical_difficulty(same, "high", "cli", "t1", "change");
  // The removed member's place goes to the last member.
  EXPECT_EQ(same.dump(), R"({"id":"a","z":1,"difficulty":"high"})");
  // The value is unchanged again, but "always" records it. The single entry, stamped t2, also
  // proves that the "change" call before it wrote no history.
  write_canonical_difficulty(same, "high", "cli", "t2", "always");
  EXPECT_EQ(same["difficulty_history"].dump(), R"([{"value":"high","source":"cli","ts":"t2"}])");

  Json bare = Json::parse(R"({"id":"a"})");
  // None before and none after is no change, so neither a difficulty nor a history member appears.
  write_canonical_difficulty(bare, std::nullopt, "cli", "t", "change");
  EXPECT_EQ(bare.dump(), R"({"id":"a"})");
  Json low = Json::parse(R"({"id":"a","difficulty":"low","difficulty_history":[{"value":"low"}]})");
  // Clearing a set difficulty counts as a change: the old entry stays first and a null entry is
  // appended.
  write_canonical_difficulty(low, std::nullopt, "cli", "t3", "change");
  EXPECT_EQ(
      low.dump(),
      R"({"id":"a","difficulty":null,"difficulty_history":[{"value":"low"},{"value":null,"source":"cli","ts":"t3"}]})");
}

}  // namespace
}  // namespace jiv::backlog::fields
