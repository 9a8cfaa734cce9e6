// The search fields of a card and the two side sources search reads.
#include "board/backlog_model/search.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "board/backlog_model/testing/fixtures.h"

namespace jiv::backlog_model {
namespace {

using jiv::testing::EnvScope;
using testing::inputs_of;
using Values = std::vector<std::string>;

// Builds the refs and cards from the inputs as a whole, so derived members such as column, parent
// title and child count are real. An unknown id fails the test and gives an empty row instead of
// crashing.
search_query::Row fields_of(const Inputs& in, std::string_view id) {
  const auto refs = board_refs(in);
  for (const auto& c : all_cards(in, refs))
    if (c.id == id) return search_fields(in, refs, c, refs.at(c.id));
  ADD_FAILURE() << "no card " << id;
  return {};
}

// An absent field reads as no values, which lets a test compare without looking the key up first.
Values at(const search_query::Row& f, const char* key) {
  auto it = f.find(key);
  return it == f.end() ? Values{} : it->second;
}

// The second "READY" folds to a value already held, and the empty and missing ones add nothing.
// The stamp keeps its capitals.
TEST(PushVal, LowerCasesAllButStampsAndKeepsValuesOnce) {
  search_query::Row f;
  push_val(f, "status", "Ready");
  push_val(f, "status", "READY");
  push_val(f, "status", "");
  push_val(f, "status", std::nullopt);
  push_val(f, "created", "2024-01-01T10:00:00Z");
  EXPECT_EQ(at(f, "status"), Values{"ready"});
  EXPECT_EQ(at(f, "created"), Values{"2024-01-01T10:00:00Z"});
}

TEST(SearchFields, TheRowsOwnFields) {
  // Card a exercises most of the members, p and q are each other's parent to form a loop, and
  // "done" has a completion stamp but no status.
  auto in = inputs_of(
      {R"({"id":"a","slug":"Slug","title":"Fix It","status":"Ready","pr_number":42,)"
       R"("additional_prs":[7,"8",-1],"cost_usd":0.25,"created_at":"2024-01-01T10:00:00Z",)"
       R"("parent":"p","tags":["T",3],"source_kind":"operator_request","contained_in":"c",)"
       R"("sessions":[{"session_id":"S1","harness":"claude","phase":"execute","observed_model":{"model":"M"}}]})",
       R"({"id":"p","parent":"q","title":"Parent"})", R"({"id":"q","parent":"p"})",
       R"({"id":"done","completed_at":"2024-02-01","cost_usd":3})"});
  in.live_claims["a"] = "host-session:abc";
  auto f = fields_of(in, "a");
  EXPECT_EQ(at(f, "id"), (Values{"a", "slug"}));
  EXPECT_EQ(at(f, "status"), Values{"ready"});
  EXPECT_EQ(at(f, "created"), Values{"2024-01-01T10:00:00Z"});
  // The text "8" and the negative -1 in additional_prs are not counts, so 7 is all that follows
  // the card's own number.
  EXPECT_EQ(at(f, "pr"), (Values{"42", "7"}));
  EXPECT_EQ(at(f, "cost"), Values{"0.25"});
  EXPECT_EQ(at(f, "in"), (Values{"a", "p", "q"})) << "the loop p, q, p ends the walk";
  // The row's session comes first, folded from "S1", and then the claim holder with its
  // "host-session:" prefix removed.
  EXPECT_EQ(at(f, "session"), (Values{"s1", "abc"}));
  EXPECT_EQ(at(f, "model"), Values{"m"});
  // The tag list also holds the number 3, which is skipped because a tag must be text.
  EXPECT_EQ(at(f, "tag"), Values{"t"});
  EXPECT_EQ(at(f, "column"), Values{"in_progress"});
  // The values stand in the order search_fields pushes them. "claimed" follows from the live claim
  // set above, and "operator" from source_kind.
  EXPECT_EQ(at(f, "is"), (Values{"open", "claimed", "operator", "contained"}));
  EXPECT_EQ(at(f, "has"), Values{"pr"});
  EXPECT_EQ(at(f, "votes"), Values{"0"});
  // The last value is the parent's title, so a plain text search for the parent also finds its
  // child.
  EXPECT_EQ(at(f, "text"), (Values{"a", "slug", "fix it", "parent"}));
  EXPECT_EQ(at(fields_of(in, "p"), "has"), Values{"children"});
  auto done = fields_of(in, "done");
  // The first "is" value is the done or open one, so index 0 is checked and later values are left
  // free.
  EXPECT_EQ(at(done, "is")[0], "done");
  EXPECT_EQ(at(done, "cost"), Values{"3"});
  // A hyphen alone is not the marker, so this holder is kept in full.
  in.live_claims["a"] = "whole-holder";
  EXPECT_EQ(at(fields_of(in, "a"), "session"), (Values{"s1", "whole-holder"}));
}

// The clock is set from the card's own stamp, so the limit is tested to the second: at 2,592,000
// seconds the card is just open, and one second later it is stale too.
TEST(SearchFields, StaleAfterThirtyDaysAndOneSecond) {
  auto in = inputs_of({R"({"id":"a","status":"ready","created_at":"2024-01-01T00:00:00Z"})"});
  const auto t = search_query::stamp_epoch("2024-01-01T00:00:00Z");
  ASSERT_TRUE(t);
  in.now = *t + 2'592'000;
  EXPECT_EQ(at(fields_of(in, "a"), "is"), Values{"open"});
  in.now += 1;
  EXPECT_EQ(at(fields_of(in, "a"), "is"), (Values{"open", "stale"}));
}

// q1 and q2 both name a, q1 also blocks b and an empty name that is dropped, q3 is closed and
// takes c with it, and q4 names nothing. The CRLF ending, the blank line and the line that is not
// JSON must not stop the replay.
TEST(OpenQuestions, TheUnionOfQuestionsStillOpen) {
  const std::string journal =
      "{\"type\":\"operator_question\",\"data\":{\"question_id\":\"q1\",\"node\":\"a\",\"blocks\":[\"\",\"b\"]}}\r\n"
      "not json\n"
      "\n"
      "{\"type\":\"operator_question\",\"data\":{\"n\":\"q2\",\"node\":\"a\"}}\n"
      "{\"type\":\"operator_question\",\"data\":{\"question_id\":\"q3\",\"node\":\"c\"}}\n"
      "{\"type\":\"operator_question_closed\",\"data\":{\"question_id\":\"q3\"}}\n"
      "{\"type\":\"operator_question\",\"data\":{\"question_id\":\"q4\"}}\n";
  EXPECT_EQ(open_question_nodes(journal), (std::unordered_set<std::string>{"a", "b"}));
}

TEST(SearchSources, ABrokenRegistryIsOneLineAndQuestionsAreReadOnlyWhenAsked) {
  const auto home = jiv::testing::tree() / "agents";
  jiv::testing::write_file(home / "registry.json", "{broken");
  // The journal lies beside the agents home, not in it; the last part of the test depends on it
  // being found there.
  jiv::testing::write_file(jiv::testing::tree() / "questions.jsonl",
                           "{\"type\":\"operator_question\",\"data\":{\"question_id\":\"q\",\"node\":\"a\"}}\n");
  EnvScope env({{"JIV_AGENTS_HOME", home.string()}});
  auto in = inputs_of({R"({"id":"a"})"});
  // Two calls on purpose: the directory is still empty after the first, so the registry fails
  // again and must not add a second line.
  read_search_sources(in, false);
  read_search_sources(in, false);
  ASSERT_EQ(in.errors.size(), 1u);
  EXPECT_TRUE(in.errors[0].starts_with("names unavailable: ")) << in.errors[0];
  // Unset rather than empty, which shows that the journal was left unread and can still be loaded
  // by the next call.
  EXPECT_FALSE(in.question_nodes);
  read_search_sources(in, true);
  ASSERT_TRUE(in.question_nodes);
  EXPECT_EQ(*in.question_nodes, std::unordered_set<std::string>{"a"});
  EXPECT_EQ(at(fields_of(in, "a"), "has"), Values{"question"});
}

// The row knows nothing but the session id "h-1". Name and harness can come only from the registry
// agent with the same id, so this covers the path from file to directory to search field.
TEST(SearchSources, TheRegistrysAgentsAnswerForTheirSessions) {
  const auto home = jiv::testing::tree() / "agents";
  jiv::testing::write_file(home / "registry.json",
                           R"({"agents":[{"name":"ada","harness":"claude","harness_session_id":"h-1",)"
                           R"("status":"running","model":"opus"}]})");
  EnvScope env({{"JIV_AGENTS_HOME", home.string()}});
  auto in = inputs_of({R"({"id":"a","sessions":[{"session_id":"h-1"}]})"});
  read_search_sources(in, false);
  EXPECT_TRUE(in.errors.empty()) << in.errors[0];
  auto f = fields_of(in, "a");
  EXPECT_EQ(at(f, "agent"), Values{"ada"});
  EXPECT_EQ(at(f, "harness"), Values{"claude"});
}

}  // namespace
}  // namespace jiv::backlog_model
