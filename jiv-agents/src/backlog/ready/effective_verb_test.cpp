/*
 * Runs effective_verb_with_floor over rows built in memory and plan files written under the test
 * tree. One table fixes the verb and the exact explanation for each way of reaching an answer, and
 * a second test fixes the error text where none is reached. The explanations are compared whole,
 * so a change of wording in the function has to be made here as well.
 */
#include "backlog/ready/effective_verb.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::backlog_ready {
namespace {

using json_text::Json;

// Members of `extra` are assigned over the base row, so an `id` given there would replace ab-1.
Json node(Json extra) {
  Json r{{"id", "ab-1"}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

TEST(EffectiveVerb, DerivationTable) {
  const auto dir = testing::tree() / "plans";
  // Neither `kind` nor `type` is set in these files, so the Execution Strategy heading alone
  // separates bp.md, a blueprint, from notes.md, which has the same status and is not one.
  testing::write_file(dir / "bp.md", "---\nstatus: ready\n---\n# Plan\n\n## Execution Strategy\n\nsteps\n");
  testing::write_file(dir / "notes.md", "---\nstatus: ready\n---\n# Notes only\n");
  testing::write_file(dir / "idea.md", "---\nstatus: idea\n---\n");
  // The status word and the rung differ here: `shipped` is expected back as rung in_review, and
  // the heading then leads to /target.
  testing::write_file(dir / "review.md", "---\nstatus: shipped\n---\n## Execution Strategy\n");
  const std::string bp = (dir / "bp.md").string(), notes = (dir / "notes.md").string();
  const std::string lean =
      "lean dispatch: planless {} node plans inline at target; blueprint waits for high difficulty, size L, or an open "
      "premise question, so no blueprint lane is owed";
  // Puts the difficulty in place of the first "{}" of the text. The function reports the lowered
  // word, so the row with "Low" expects lean_of("low").
  auto lean_of = [&](const char* d) {
    std::string s = lean;
    s.replace(s.find("{}"), 2, d);
    return "verb=lifecycle(" + s + " -> /target)";
  };
  struct Case {
    const char* name;
    Json row;
    const char* floor;
    // Empty when the row declares a verb outside the lifecycle; the explanation then carries that
    // verb.
    std::optional<std::string> verb;
    std::string receipt;
  };
  // Some floors need folding: " LOW " and "  NEVER " are trimmed and lowered, while "bogus" and ""
  // count as high. In the last row high difficulty under that default derives /blueprint, yet the
  // declared /target is returned and the explanation keeps both.
  const std::vector<Case> cases = {
      {"declared $target", node({{"dispatch_verb", " $target "}, {"plan_path", bp}}), "high", "/target",
       "verb=lifecycle(plan ready -> /target)"},
      {"namespaced /jiv:target", node({{"dispatch_verb", "/jiv:target"}, {"plan_path", bp}}), "high", "/target",
       "verb=lifecycle(plan ready -> /target)"},
      {"bare word target", node({{"dispatch_verb", "target"}}), "high", std::nullopt,
       "verb=lifecycle(out-of-family target; declared precedence holds)"},
      {"another verb token", node({{"dispatch_verb", "/review"}}), "high", std::nullopt,
       "verb=lifecycle(out-of-family /review; declared precedence holds)"},
      {"declared blueprint over a blueprint plan", node({{"dispatch_verb", "/blueprint"}, {"plan_path", bp}}), "high",
       "/blueprint", "verb=declared(/blueprint; lifecycle answers /target: plan ready)"},
      {"plan not a blueprint", node({{"plan_path", notes}}), "never", "/blueprint",
       "verb=lifecycle(plan ready not a blueprint -> /blueprint)"},
      {"idea plan", node({{"plan_path", (dir / "idea.md").string()}}), "never", "/blueprint",
       "verb=lifecycle(plan idea -> /blueprint)"},
      {"in review", node({{"plan_path", (dir / "review.md").string()}}), "low", "/target",
       "verb=lifecycle(plan in_review -> /target)"},
      {"planless Low, floor medium", node({{"difficulty", "Low"}}), "medium", "/target", lean_of("low")},
      {"planless low, floor low", node({{"difficulty", "low"}}), " LOW ", "/blueprint",
       "verb=lifecycle(intake difficulty=low -> /blueprint)"},
      {"planless medium, floor medium", node({{"difficulty", "medium"}}), "medium", "/blueprint",
       "verb=lifecycle(intake difficulty=medium -> /blueprint)"},
      {"planless medium, size l", node({{"difficulty", "medium"}, {"size", " l "}}), "high", "/blueprint",
       "verb=lifecycle(intake difficulty=medium -> /blueprint)"},
      {"planless medium, size XL", node({{"difficulty", "medium"}, {"size", "XL"}}), "high", "/target",
       lean_of("medium")},
      {"planless high, floor high", node({{"difficulty", "high"}}), "bogus", "/blueprint",
       "verb=lifecycle(intake difficulty=high -> /blueprint)"},
      {"planless high, floor NEVER", node({{"difficulty", "high"}, {"size", "L"}}), "  NEVER ", "/target",
       lean_of("high")},
      {"open premise question", node({{"difficulty", "low"}, {"tags", Json::array({"premise-question"})}}), "high",
       "/blueprint", "verb=lifecycle(intake difficulty=low -> /blueprint)"},
      {"declared target over a planless blueprint", node({{"difficulty", "high"}, {"dispatch_verb", "/target"}}), "",
       "/target", "verb=declared(/target; lifecycle answers /blueprint: intake difficulty=high)"},
  };
  for (const auto& c : cases) {
    auto got = effective_verb_with_floor(c.row, c.floor);
    // Stops the test at the first error result, since the lines below read the value that such a
    // result does not hold.
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(got->verb, c.verb) << c.name;
    EXPECT_EQ(got->explanation, c.receipt) << c.name;
  }
}

// The floor "low" sends a planless node of any known difficulty to /blueprint, so these failures
// come from the difficulty or the rung and not from the floor.
TEST(EffectiveVerb, NoLifecycleRung) {
  struct Case {
    Json row;
    std::string error;
  };
  // The second row has no `id`, which the message gives as "unknown", and its declared /target
  // does not spare it the error.
  const std::vector<Case> cases = {
      {node(Json::object()),
       "dispatch verb cannot be derived for node ab-1: plan rung \"none\" with difficulty \"\" answers no lifecycle rung"},
      {Json{{"difficulty", "trivial"}, {"dispatch_verb", "/target"}},
       "dispatch verb cannot be derived for node unknown: plan rung \"none\" with difficulty \"trivial\" answers no "
       "lifecycle rung"},
  };
  for (const auto& c : cases) {
    auto got = effective_verb_with_floor(c.row, "low");
    ASSERT_FALSE(got) << c.row.dump();
    EXPECT_EQ(got.error(), c.error);
  }
  // A plan that cannot be read gives a rung the lifecycle does not know, whatever the floor.
  testing::write_file(testing::tree() / "d/garbled.md", "---\nstatus: [unterminated\n---\n");
  // Both fences are present, so it is the unclosed YAML list between them that makes the front
  // matter fail and the rung "unreadable".
  auto unreadable = effective_verb_with_floor(node({{"plan_path", (testing::tree() / "d/garbled.md").string()}}), "low");
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().find("plan rung \"unreadable\""), std::string::npos) << unreadable.error();
}

}  // namespace
}  // namespace jiv::backlog_ready
