// The triage and routing folds of the canonical journal, and the payload reading they share.
#include "backlog/triage/health_folds.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace jiv::backlog::triage {
namespace {

using Json = json_text::Json;

// Splits a JSON array literal into the vector the folds take, in the same order. Elements may be
// of any kind, so a case can plant a bare string among the events. Malformed text makes the parse
// throw, which fails the test.
std::vector<Json> list(const char* text) {
  std::vector<Json> out;
  for (const Json& e : Json::parse(text)) out.push_back(e);
  return out;
}

// Payloads are compared as serialized text. An event with neither member and an event that is an
// array end in the same null, so a caller cannot tell them apart.
TEST(HealthFolds, EventData) {
  struct Case {
    const char* event;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"data":{"a":1},"payload":{"b":2}})", R"({"a":1})"},
           {R"({"payload":{"b":2}})", R"({"b":2})"},
           {R"({"data":null,"payload":{"b":2}})", "null"},
           {R"({"type":"x"})", "null"},
           {"[1]", "null"},
       })
    EXPECT_EQ(event_data(Json::parse(c.event)).dump(), c.want) << c.event;
}

// The expected text fixes the key order as well as the values: `applies` stands before
// `applied_by_category`, which is not sorted order. The type must match exactly, so
// "triage_applied " with its trailing blank is no apply and the fold gives nothing.
TEST(HealthFolds, TriageMetrics) {
  struct Case {
    const char* why;
    const char* events;
    const char* want;  // nullptr: no document
  };
  // The last document adds up by hand. `applies` is 4: the null `data` and the malformed `applied`
  // still count, the bare string does not. `deferred` is 3 - 2 = 1, the 50 beside the null `data`
  // being ignored. `priority_changes` stays 2 because 18446744073709551615 adds 0. `proposed` is
  // 7, as `true` and the twenty-digit text add 0, and so does the 100 inside `applied`. `dropped`
  // is -2 + 5 = 3.
  for (const Case& c : std::vector<Case>{
           {"no apply among other events", R"([{"type":"executor_resolved","data":{}},{"type":"triage_applied "}])",
            nullptr},
           {"one apply with an empty payload", R"([{"type":"triage_applied","data":{}}])",
            R"({"applies":1,"applied_by_category":{"deferred":0,"dependencies":0,"duplicates_flagged":0,)"
            R"("priority_changes":0},"proposed":0,"dropped":0})"},
           {"lenient counts, the payload member, a null data, the sums from the payload itself",
            R"([{"type":"triage_applied","data":{"applied":{"priority_changes":2,"deferred":" 3 ","dependencies":"3.0",
                 "duplicates_flagged":3.5,"proposed":100},"proposed":"+7","dropped":"-2"}},
                {"type":"triage_applied","payload":{"applied":{"deferred":-2,"dependencies":"+",
                 "priority_changes":18446744073709551615,"duplicates_flagged":"\u00a04"},"proposed":true,"dropped":5}},
                {"type":"triage_applied","data":null,"payload":{"applied":{"deferred":50},"proposed":50}},
                {"type":"triage_applied","data":{"applied":[1],"proposed":"99999999999999999999","dropped":[3]}},
                "not an event"])",
            R"({"applies":4,"applied_by_category":{"deferred":1,"dependencies":0,"duplicates_flagged":4,)"
            R"("priority_changes":2},"proposed":7,"dropped":3})"},
       }) {
    auto got = fold_triage_health(list(c.events));
    if (c.want)
      EXPECT_EQ(got.value_or(Json("none")).dump(), c.want) << c.why;
    else
      EXPECT_FALSE(got) << c.why;
  }
}

// A task is known by `task` and `plan_path` together: `t1` under `p` and `t1` under `q` give two
// `inferred_tasks`.
TEST(HealthFolds, Routing) {
  struct Case {
    const char* why;
    const char* events;
    const char* want;  // nullptr: no document
  };
  auto ev = [](const char* payload) { return std::string(R"({"type":"executor_resolved","data":)") + payload + "}"; };
  const std::string infer_do = ev(R"({"tier":"surface-inference","task":"t1","plan_path":"p","resolved":"do"})");
  // An inferred `do` followed by an explicit `tdd` is expected to leave the override count at 0,
  // while a following `fix` raises it.
  const std::string block_tdd = ev(R"({"tier":"task-block","task":"t1","plan_path":"p","resolved":"tdd"})");
  const std::string block_fix = ev(R"({"tier":"task-block","task":"t1","plan_path":"p","resolved":"fix"})");
  // After `block_fix` this is a second disagreement about the same task, yet the count stays 1: it
  // counts tasks, not events.
  const std::string front_fix = ev(R"({"tier":"plan-frontmatter","task":"t1","plan_path":"p","resolved":"fix"})");
  const std::string infer_fix = ev(R"({"tier":"surface-inference","task":"t1","plan_path":"p","resolved":"fix"})");
  const std::string infer_q = ev(R"({"tier":"surface-inference","task":"t1","plan_path":"q","resolved":"fix"})");
  // Tiers come out sorted, not in order of arrival. A missing or non-text tier is counted under
  // "?", while an empty one keeps its own "" entry. The text "true" is no warning; the boolean is.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"([{"type":"triage_applied","data":{}}])", ""},
      {"[" + infer_do + "," + block_tdd + "]",
       R"({"total":2,"tier_distribution":{"surface-inference":1,"task-block":1},"inference":1,)"
       R"("warn_fallback_count":0,"inferred_tasks":1,"overridden_after_inference":0})"},
      {"[" + infer_do + "," + block_fix + "," + front_fix + "]",
       R"({"total":3,"tier_distribution":{"plan-frontmatter":1,"surface-inference":1,"task-block":1},"inference":1,)"
       R"("warn_fallback_count":0,"inferred_tasks":1,"overridden_after_inference":1})"},
      // An override before the first inference does not count; a second inference keeps the first executor.
      {"[" + block_fix + "," + infer_fix + "," + infer_do + "," + infer_q + "," + front_fix + "]",
       R"({"total":5,"tier_distribution":{"plan-frontmatter":1,"surface-inference":3,"task-block":1},"inference":3,)"
       R"("warn_fallback_count":0,"inferred_tasks":2,"overridden_after_inference":0})"},
      {"[" + ev(R"({"warn_fallback":true})") + "," + ev(R"({"tier":3,"warn_fallback":"true","task":"t"})") + "," +
           ev(R"({"tier":"","task":""})") + "," + ev(R"({"tier":"default","task":"t","warn_fallback":true})") + "," +
           ev(R"({"tier":"surface-inference","task":7})") + "]",
       R"({"total":5,"tier_distribution":{"":1,"?":2,"default":1,"surface-inference":1},"inference":1,)"
       R"("warn_fallback_count":2,"inferred_tasks":0,"overridden_after_inference":0})"},
      {"[" + ev(R"({"tier":"default"})") + "]",
       R"({"total":1,"tier_distribution":{"default":1},"inference":0,)"
       R"("warn_fallback_count":0,"inferred_tasks":0,"overridden_after_inference":0})"},
  };
  // An empty `want` stands for no document, as a std::string cannot hold the null pointer the
  // other tables use.
  for (const auto& [events, want] : cases) {
    auto got = fold_routing_health(list(events.c_str()));
    if (!want.empty())
      EXPECT_EQ(got.value_or(Json("none")).dump(), want) << events;
    else
      EXPECT_FALSE(got) << events;
  }
}

}  // namespace
}  // namespace jiv::backlog::triage
