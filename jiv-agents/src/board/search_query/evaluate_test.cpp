// Parsed queries applied to search rows, handed down to the feed reader, and
// the area table.
#include <gtest/gtest.h>

#include "board/search_query/search_query.h"

namespace jiv::search_query::evaluation {
namespace {

// 2026-10-01T00:00:00Z
constexpr int64_t kNow = 1790812800;

Parsed must_parse(std::string_view q, bool events = false) {
  auto p = parse(q, events, kNow);
  EXPECT_TRUE(p) << q << ": " << (p ? "" : p.error());
  return p ? *p : Parsed{};
}

struct KeepCase {
  std::string query;
  Row row;
  bool want;
};

TEST(Keeps, TableOfRows) {
  const Row review{{"status", {"in_review"}}, {"text", {"Review the board"}}};
  const std::vector<KeepCase> cases = {
      {"", {}, true},
      // A missing field never hits, so its negation is satisfied.
      {"s:ready", {}, false},
      {"-s:ready", {}, true},
      {"-s:ready,idea", {{"status", {"idea"}}}, false},
      {"-s:ready,idea", {{"status", {"done"}}}, true},
      // Prefix against the row's normalised value; quotes ask for the whole value.
      {"s:in", review, true},
      {"s:in_r", review, true},
      {"s:\"in\"", review, false},
      {"s:\"in_review\"", review, true},
      {"s:id", {{"status", {"Idea"}}}, true},
      {"s:ready", {{"status", {"done", "ready"}}}, true},
      // AND across groups, OR inside one, stopping at the first failed group.
      {"s:in x", review, false},
      {"s:in x | rvw", review, true},
      // Flags compare the raw value.
      {"is:open", {{"is", {"Open"}}}, false},
      {"is:open", {{"is", {"open"}}}, true},
      {"title:BOARD", review, false},
      {"title:board", {{"title", {"Review the BOARD"}}}, true},
      // Dates and numbers skip what they cannot read.
      {"created:2026-09-20", {{"created", {"garbage", "2026-09-20T23:59:59Z"}}}, true},
      {"created:2026-09-20", {{"created", {"2026-09-21T00:00:00+00:00"}}}, false},
      {"created:2026-09-20", {{"created", {"2026-09-21T01:00:00+02:00"}}}, true},
      {"created:2026-09-20", {{"created", {"2026-09-20T12:00:00"}}}, true},
      {"created:2026-09-20", {{"created", {"2026-09-20"}}}, true},
      {"votes:2..5", {{"votes", {"x", "5"}}}, true},
      {"votes:2..5", {{"votes", {"5.5"}}}, false},
      {"votes:>2", {{"votes", {"2"}}}, false},
      {"votes:<=2", {{"votes", {"2"}}}, true},
      // Age reads created, and ts only when created is missing.
      {"age:>7", {{"created", {"2026-09-20"}}}, true},
      {"age:<7", {{"created", {"2026-09-20"}}}, false},
      {"age:>7", {{"created", {"soon"}}, {"ts", {"2026-09-01"}}}, false},
      {"age:>7", {{"ts", {"2026-09-01"}}}, true},
      {"age:0", {{"created", {"2027-01-01"}}}, true},
      // Fuzzy words: a subsequence of the whole text, of one word of the details.
      {"rvw", review, true},
      {"rvw", {{"details", {"re view"}}}, false},
      {"rvw", {{"details", {"a review"}}}, true},
      {"\"re view\"", {{"details", {"a re view"}}}, true},
      {"\"rvw\"", review, false},
      {"\"\"", {{"text", {"anything"}}}, true},
      {"\"\"", {{"status", {"x"}}}, false},
      // Session-shaped words look at the session first, then fall back to fuzzy.
      {"01a0f916", {{"session", {"01A0F916-1111"}}}, true},
      {"01a0f916", {{"text", {"0 1 a 0 f 9 1 6"}}}, true},
      {"01a0f916", {{"session", {"deadbeef"}}}, false},
      // Node ids are whole ids with no fallback.
      {"ab-12cd", {{"id", {"AB-12CD"}}}, true},
      {"ab-12cd", {{"id", {"ab-12cde"}}, {"text", {"ab-12cd"}}}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(must_parse(c.query).keeps(c.row), c.want) << c.query;
}

TEST(FuzzyHit, SubsequenceOverCodePoints) {
  EXPECT_TRUE(fuzzy_hit("", ""));
  EXPECT_TRUE(fuzzy_hit("éé", "été"));
  EXPECT_FALSE(fuzzy_hit("ée", "été"));
  EXPECT_FALSE(fuzzy_hit("abc", "acb"));
}

std::string show(const std::optional<Pushdown>& p) {
  if (!p) return "none";
  std::string out;
  if (p->window)
    out += "window(" + (p->window->lo ? std::to_string(*p->window->lo) : "_") + "," +
           (p->window->hi ? std::to_string(*p->window->hi) : "_") + ")";
  for (const auto& [key, values] : p->filters) {
    out += " " + key + "=";
    for (size_t i = 0; i < values.size(); ++i) out += (i ? "|" : "") + values[i];
  }
  return out;
}

TEST(Pushdown, WhatTheFeedReaderCanApply) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"k:node_shipped ar:mail", " kind=node shipped area=mail"},
      {"k:a,\"b\"", " kind=a|b"},
      {"k:a | k:b", "none"},
      {"-k:a", "none"},
      {"ts:>=2026-10-01 a:rowan", "window(1790812800,_) agent=rowan"},
      {"ts:>=2026-10-01 ts:<2026-10-02", "none"},
      {"ts:2026-10-01,2026-10-02", "none"},
      {"ab-12cd sid:x h:codex l:y n:z", " id=ab-12cd session=x harness=codex lead=y id=z"},
      {"m:glm", "none"},
      {"title:x", "none"},
      {"word", "none"},
      {"\"word\"", "none"},
      {"01a0f916", "none"},
      {"age:>1", "none"},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(show(must_parse(q, true).pushdown()), want) << q;
}

TEST(WantsQuestions, AnyHasQuestionFlag) {
  EXPECT_TRUE(must_parse("has:question", true).wants_questions());
  EXPECT_TRUE(must_parse("x -has:question", true).wants_questions());
  EXPECT_TRUE(must_parse("x | has:pr,Question", true).wants_questions());
  EXPECT_FALSE(must_parse("has:questions question", true).wants_questions());
}

TEST(Areas, NodesAndKinds) {
  const std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> cases = {
      {"Fix mux: crash", "", {}},
      {"Flaky CI", "", {"ci"}},
      {"", "see scripts/ci/run.sh", {"ci"}},
      {"", "scripts ci", {}},
      {"mux lead mail", "", {"mux", "agents", "mail"}},
      {"", "in jiv-agents/src/mux/client/view.cpp", {"mux", "agents"}},
      {"x", "docs/backlog.md", {"backlog"}},
  };
  for (const auto& [title, details, want] : cases)
    EXPECT_EQ(areas_for_node(title, details), want) << title << " / " << details;
  EXPECT_EQ(areas_for_kind("node_shipped"), std::vector<std::string>{"ship"});
  EXPECT_EQ(areas_for_kind("question_asked"), std::vector<std::string>{"mail"});
  EXPECT_EQ(areas_for_kind("Node_Shipped"), std::vector<std::string>{});
}

}  // namespace
}  // namespace jiv::search_query::evaluation
