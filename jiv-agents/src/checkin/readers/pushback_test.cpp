// The pushback counts over decision spans, one table of journals: own and
// other sessions' routes, asks and corrections, the canonical-handle match, a
// route without a span id, a correction stored before its route, and a project
// without a store.
#include "checkin/readers/pushback.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "plans/decision_trace/decision_trace.h"

namespace jiv::lead_pushback::pushback_testing {
namespace {

namespace t = jiv::testing;

// The arguments are pasted into the JSON unescaped, so they must hold no quotes or backslashes.
// The actor sits inside `trace`, where `own` looks for it, while `route` is a direct member of
// `data`.
std::string route(const std::string& actor, const std::string& span, const std::string& how) {
  return R"({"type":"decision_span","data":{"span_kind":"route","route":")" + how +
         R"(","trace":{"actor_session":")" + actor + R"(","span_id":")" + span + R"("}}})";
}
// Carries no trace at all: `fold` matches a correction by the overturned span id alone, whoever
// made it.
std::string correction(const std::string& overturns) {
  return R"({"type":"decision_span","data":{"span_kind":"correction","overturns":")" + overturns + R"("}})";
}
std::string ask(const std::string& to) {
  return R"({"type":"decision_span","data":{"span_kind":"ask","trace":{"recipient_session":")" + to + R"("}}})";
}

// Each case folds its rows for the same caller and compares the whole result, so a count that
// should have stayed at zero is checked along with the ones that rise.
TEST(CheckinPushback, TheCountsOfTheCallersRoutingDecisions) {
  // Upper case and longer than eight characters on purpose: every expected value names the session
  // `abcdef12`, so each case also checks that the handle is made canonical.
  const std::string me = "ABCDEF12-0000-4000-8000-000000000001";
  struct Case {
    const char* what;
    std::vector<std::string> rows;
    const char* want;  ///< asks, routes, answered_self, escalated, overturned, score
  };
  // In the first case three routes are `self` and one is `escalate`, and the correction names
  // `s-3`, so the score is 1 / 4 = 0.25. In the second, `s-9` belongs to another session and its
  // correction matches nothing, while the caller's own route with the value `other` counts in
  // `routes` only.
  const Case cases[] = {
      {"four routes, one overturned",
       {route(me, "s-1", "self"), route(me, "s-2", "self"), route(me, "s-3", "escalate"), route(me, "s-4", "self"),
        correction("s-3"), ask(me)},
       R"({"session":"abcdef12","asks":1,"routes":4,"answered_self":3,"escalated":1,"overturned":1,"score":0.25})"},
      {"another session's routes and corrections do not count",
       {route("99999999-0000", "s-9", "self"), correction("s-9"), ask("99999999"), route(me, "s-1", "other")},
       R"({"session":"abcdef12","asks":0,"routes":1,"answered_self":0,"escalated":0,"overturned":0,"score":0.0})"},
      {"the handle matches in any case and after eight characters",
       {route("abcdef12", "s-1", "self"), route("AbCdEf12-ffff", "s-2", "escalate")},
       R"({"session":"abcdef12","asks":0,"routes":2,"answered_self":1,"escalated":1,"overturned":0,"score":0.0})"},
      {"a route without a span id is overturned by an empty one",
       {R"({"type":"decision_span","data":{"span_kind":"route","trace":{"actor_session":"abcdef12"}}})",
        correction("")},
       R"({"session":"abcdef12","asks":0,"routes":1,"answered_self":0,"escalated":0,"overturned":1,"score":1.0})"},
      {"a correction before its route does not count",
       {correction("s-1"), route(me, "s-1", "self")},
       R"({"session":"abcdef12","asks":0,"routes":1,"answered_self":1,"escalated":0,"overturned":0,"score":0.0})"},
      {"rows that are no spans are skipped, no routes is a null score",
       {"not json", R"({"type":"other","data":{"span_kind":"route"}})", R"({"type":"decision_span"})",
        R"({"type":"decision_span","data":{"span_kind":7}})"},
       R"({"session":"abcdef12","asks":0,"routes":0,"answered_self":0,"escalated":0,"overturned":0,"score":null})"},
  };
  // The expected text is parsed and dumped again, so its layout does not matter, and comparing the
  // dumps still tells a score of `0.0` from `0` or `null`.
  for (const auto& c : cases) EXPECT_EQ(fold(c.rows, me).dump(), Json::parse(c.want).dump()) << c.what;
}

// Runs in three stages that build on each other: no session id, a session in a project without a
// store, then the same project after two spans were journaled.
TEST(CheckinPushback, TheReadingNeedsASessionAndCountsNothingWithoutAStore) {
  {
    // The inner block ends this scope before the next environment is set up, so the two settings
    // do not overlap.
    t::EnvScope env({{"JIV_HARNESS_SESSION_ID", std::nullopt}, {"JIV_HARNESS_NAME", std::nullopt},
                     {"CLAUDE_SESSION_ID", std::nullopt}, {"CODEX_THREAD_ID", std::nullopt}});
    auto got = reading();
    ASSERT_TRUE(std::holds_alternative<std::string>(got));
    EXPECT_EQ(std::get<std::string>(got), "no session id; cannot attribute pushback spans");
  }
  // The session id has exactly eight characters in lower case, so the handle in the results equals
  // the id.
  t::EnvScope env({{"JIV_HARNESS_SESSION_ID", "s1234567"}, {"JIV_HARNESS_NAME", "claude"},
                   {"JIV_REPO_ROOT", (t::tree() / "repo").string()}});
  auto got = reading();
  // The streamed `std::get` runs only when the assertion fails, when the variant does hold the
  // error text; on success it is not evaluated and cannot throw.
  ASSERT_TRUE(std::holds_alternative<Json>(got)) << std::get<std::string>(got);
  EXPECT_EQ(std::get<Json>(got).dump(),
            R"({"session":"s1234567","asks":0,"routes":0,"answered_self":0,"escalated":0,"overturned":0,"score":null})");
  // Spans journaled through the decision trace are read back from the project's store.
  const auto journal = t::tree() / "repo" / ".jiv" / "events.jsonl";
  decision_trace::Trace trace{"t-1", "s-1", std::nullopt, "s1234567", "lead", "mail", std::nullopt, std::nullopt};
  // The route goes in before the correction because `fold` counts a correction only against a
  // route it has already seen. A result that tests true would stop the test here.
  ASSERT_FALSE(decision_trace::emit_span_to(journal, "route", trace, {{"route", "self"}}));
  // The correction gets a span id of its own and names the route's `s-1` in `overturns`, so one
  // route and one overturn give the score 1.0.
  trace.span_id = "s-2";
  ASSERT_FALSE(decision_trace::emit_span_to(journal, "correction", trace, {{"overturns", "s-1"}}));
  got = reading();
  ASSERT_TRUE(std::holds_alternative<Json>(got)) << std::get<std::string>(got);
  EXPECT_EQ(std::get<Json>(got).dump(),
            R"({"session":"s1234567","asks":0,"routes":1,"answered_self":1,"escalated":0,"overturned":1,"score":1.0})");
}

}  // namespace
}  // namespace jiv::lead_pushback::pushback_testing
