#include "lead/termination/lead_termination.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace jiv::lead_termination {
namespace {

TEST(ParseLeadManifest, ReadsTheFrontMatterWithItsDefaults) {
  auto m = parse_lead_manifest(
      "---\njiv_id: \"team-api-1\"\nscope: api\nshape: org\nqueue: n-1, ,n-2\nharness_session_id: null\n"
      "term: span:4h\nterm_reason: handed over\nrespawn_count: 3\nrespawn_ceiling: x\n---\nrespawn_count: 9\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->jiv_id, "team-api-1");
  EXPECT_EQ(m->scope, "api");
  EXPECT_EQ(m->shape, "org");
  EXPECT_EQ(m->queue, (std::vector<std::string>{"n-1", "n-2"}));
  EXPECT_EQ(m->harness_session_id, "");
  EXPECT_EQ(m->term_reason, "handed over");
  EXPECT_EQ(m->respawn_count, 3u);
  EXPECT_EQ(m->respawn_ceiling, 4u);
  EXPECT_EQ(m->budget_max_iterations, 40u);
  for (const char* refused : {"jiv_id: a\n", "---\nscope: api\n---\n", "---\njiv_id: \"\"\n---\n"})
    EXPECT_FALSE(parse_lead_manifest(refused)) << refused;
}

TEST(DrainReserveBody, NamesTheCutDrainInItsKeyOrder) {
  EXPECT_EQ(drain_reserve_body("s-1", "api", 5000, 5210, 800).dump(),
            R"({"session_id":"s-1","scope":"api","bound_ms":5000,"elapsed_ms":5210,"remaining_budget_ms":800})");
}

TEST(ParseLeadManifest, TellsAHarnessLineFromNone) {
  EXPECT_FALSE(parse_lead_manifest("---\njiv_id: t\n---\n")->has_harness);
  auto empty = parse_lead_manifest("---\njiv_id: t\nharness:\n---\n");
  EXPECT_TRUE(empty->has_harness);
  EXPECT_EQ(empty->harness, "");
}

}  // namespace
}  // namespace jiv::lead_termination

namespace jiv::lead_term {
namespace {

TEST(TermSpec, SpansAndCompactionsAndTheRefusal) {
  using K = TermSpec::Kind;
  const std::pair<const char*, std::optional<TermSpec>> cases[] = {
      {"span:96h", TermSpec{K::span, 345600}},
      {"  span:30m\t", TermSpec{K::span, 1800}},
      {"span:+2d", TermSpec{K::span, 172800}},
      {"span:45s", TermSpec{K::span, 45}},
      {"compactions:3", TermSpec{K::compactions, 3}},
      {"compactions:+1", TermSpec{K::compactions, 1}},
      {"span:300", std::nullopt},
      {"span:h", std::nullopt},
      {"span:+h", std::nullopt},
      {"span:-1h", std::nullopt},
      {"span:0h", std::nullopt},
      {"span:1H", std::nullopt},
      {"span:1 h", std::nullopt},
      {"span:", std::nullopt},
      {"span:213503982334601d", TermSpec{K::span, 18446744073709526400ull}},
      {"span:213503982334602d", std::nullopt},
      {"compactions:0", std::nullopt},
      {"compactions:", std::nullopt},
      {"compactions:-2", std::nullopt},
      {"compactions:2x", std::nullopt},
      {"Span:1h", std::nullopt},
      {"1h", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [spec, want] : cases) {
    auto got = parse_spec(spec);
    if (want) {
      ASSERT_TRUE(got) << spec << ": " << got.error();
      EXPECT_EQ(*got, *want) << spec;
    } else {
      ASSERT_FALSE(got) << spec;
      EXPECT_EQ(got.error(),
                "bad term spec \"" + std::string(spec) + "\"; legal forms: span:<N>[smhd], compactions:<N>")
          << spec;
    }
  }
  // The spec is shown as it was given, blanks and all, with a control made visible.
  EXPECT_EQ(parse_spec(" span:1x\x1b").error(),
            "bad term spec \" span:1x\\u{1b}\"; legal forms: span:<N>[smhd], compactions:<N>");
}

}  // namespace
}  // namespace jiv::lead_term
