/*
 * Runs the eval projections on small hand-built inputs and compares whole results, so order and
 * content are checked together. The inputs mix good rows with missing members, wrong types and
 * duplicates to fix what is skipped and what is kept. Record shapes are compared as dumped text,
 * which also pins the order of members.
 */
#include "lead/eval/projections.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace jiv::lead_eval {
namespace {

using json_text::Json;

// Reduces events to their ids so that an expected order reads as a list of names; each event needs
// a text `id`.
std::vector<std::string> ids_of(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["id"].get<std::string>());
  return out;
}

// The three events without a readable time keep their input order at the front. "sub-a" is later
// than "sub-b" by 0.3 ms, but both fall in the same millisecond, so input order decides.
TEST(EvalProjections, TimelineOrdersByInstantWithUntimedEventsFirst) {
  const std::vector<Json> events = {
      {{"id", "late"}, {"ts", "2026-05-01T10:00:00Z"}},
      {{"id", "none"}},
      {{"id", "offset"}, {"ts", "2026-05-01T11:30:00+02:00"}},  // 09:30Z: before "late"
      {{"id", "bad"}, {"ts", "yesterday"}},
      {{"id", "sub-a"}, {"ts", "2026-05-01T08:00:00.0004Z"}},
      {{"id", "number"}, {"ts", 5}},
      {{"id", "sub-b"}, {"ts", "2026-05-01T08:00:00.0001Z"}},
  };
  EXPECT_EQ(ids_of(timeline_order(events)),
            (std::vector<std::string>{"none", "bad", "number", "sub-a", "sub-b", "offset", "late"}));
  EXPECT_TRUE(timeline_order({}).empty());
}

// The number 7, the null `data` and the `scope` outside `data` are all passed over, and the second
// "ops" is merged.
TEST(EvalProjections, CheckinScopesAreDistinctTextsAscending) {
  const std::vector<Json> rows = {
      {{"data", {{"scope", "ops"}}}}, {{"data", {{"scope", "alpha"}}}}, {{"data", {{"scope", 7}}}},
      {{"data", {{"scope", "ops"}}}}, {{"data", nullptr}},             {{"scope", "top"}},
  };
  EXPECT_EQ(checkin_scopes(rows), (std::vector<std::string>{"alpha", "ops"}));
}

TEST(EvalProjections, TheBoundSplitPutsWindowsUpToTheCeilingPlusOneInside) {
  std::vector<Window> windows;
  for (std::uint64_t n = 1; n <= 6; ++n) windows.push_back(Window::make(n, std::nullopt));
  // Ceiling 3 gives limit 4, so windows 1 to 4 are inside and 5 and 6 after.
  const BoundSplit split = bound_split(windows, 3);
  ASSERT_EQ(split.inside.size(), 4u);
  ASSERT_EQ(split.after.size(), 2u);
  EXPECT_EQ(split.inside.back()->n, 4u);
  EXPECT_EQ(split.after.front()->n, 5u);
  EXPECT_EQ(split.inside_json.size(), 4u);
  // Position 4 holds window number 5, as numbering starts at 1.
  EXPECT_EQ(split.after_json[0], windows[4].json());
  EXPECT_EQ(bound_split(windows, UINT64_MAX).after.size(), 0u) << "the limit does not wrap";

  const BoundSplit none = bound_split({}, 3);
  EXPECT_EQ(none.inside_json, Json::array());
  EXPECT_EQ(none.after_json, Json::array());
  // Both error rates are still written for an empty fold.
  Fold fold;
  fold.compaction_ceiling = 3;
  const Json record = fold_json(fold);
  EXPECT_EQ(record["inside_bound"], Json::array());
  EXPECT_EQ(record["bound_error_rates"].dump(),
            R"({"inside":{"errors":0,"tool_calls":0},"after":{"errors":0,"tool_calls":0}})");
}

TEST(EvalProjections, RecordProjectionsKeepTheirMemberOrder) {
  std::vector<lead_hygiene::CheckResult> results = {lead_hygiene::CheckResult::make("a", "violation", "d", 12),
                                                    lead_hygiene::CheckResult::make("b", "not-applicable", "")};
  EXPECT_EQ(hygiene_projection(results).dump(),
            R"([{"check":"a","applicable":true,"status":"violation","detail":"d","index":12},)"
            R"({"check":"b","applicable":false,"status":"not-applicable","detail":"","index":null}])");
  EXPECT_EQ(typed_turn_projection({{"t1", "operator", "hi"}}).dump(), R"([{"ts":"t1","class":"operator","text":"hi"}])");
  std::map<std::string, RepeatedRefusal> refusals;
  // Inserted as b then a, to show that key order wins; the windows 3, 1 likewise come out as 1, 3.
  refusals["b"] = {"second", 2, {3, 1}};
  refusals["a"] = {"first", 1, {2}};
  EXPECT_EQ(repeated_refusal_projection(refusals).dump(),
            R"([{"lead":"first","count":1,"windows":[2]},{"lead":"second","count":2,"windows":[1,3]}])");
}

// Text cells keep their JSON quotes and escapes, and the second row lacks `windows`, so its cell
// reads null.
TEST(EvalProjections, RefusalRowsShowEachCellAsCompactJson) {
  const Json record = {{"repeated_refusals",
                        Json::array({{{"lead", "say \"no\""}, {"count", 2}, {"windows", {1, 2}}},
                                     {{"lead", "x"}, {"count", 1}}})}};
  EXPECT_EQ(refusal_rows(record), (std::vector<std::string>{R"(| "say \"no\"" | 2 | [1,2] |)", R"(| "x" | 1 | null |)"}));
  EXPECT_TRUE(refusal_rows(Json{{"repeated_refusals", "none"}}).empty());
  EXPECT_TRUE(refusal_rows(Json::object()).empty());
}

TEST(EvalProjections, DueSessionsKeepTheirOrder) {
  // Neither the times 30, 10, 20 nor the repeated "s-b" changes the list.
  EXPECT_EQ(due_sessions({{30, "s-b"}, {10, "s-a"}, {20, "s-b"}}), (std::vector<std::string>{"s-b", "s-a", "s-b"}));
  // The item's type is not consulted: an image item that has text still yields it.
  EXPECT_EQ(content_texts(Json::parse(R"([{"type":"image","text":"t"}])")), std::vector<std::string>{"t"});
}

}  // namespace
}  // namespace jiv::lead_eval
