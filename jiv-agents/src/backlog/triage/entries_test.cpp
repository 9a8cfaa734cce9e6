// The pending and idea tests, the candidate order and records, and the plan excerpt.
#include "backlog/triage/entries.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::backlog::triage {
namespace {

namespace t = jiv::testing;

Json J(const char* text) { return Json::parse(text); }

// Both predicates run on every entry because they exclude each other without covering everything:
// "claimed", "deferred" and roadmaps are neither pending nor ideas.
TEST(TriageEntries, PendingAndIdeaPredicates) {
  struct Case {
    const char* entry;
    bool pending, idea;
  };
  // The pairs to watch are those with `completed_at`. Empty text leaves a ready entry pending but
  // disqualifies an idea, and the number 5 does not complete a ready entry, since only non-empty
  // text does. A status of 7 is treated like an absent one, while "Ready" is text that matches
  // nothing.
  for (const Case& c : std::vector<Case>{
           {R"({})", true, false},
           {R"({"status":"ready","completed_at":""})", true, false},
           {R"({"status":"idea","completed_at":""})", false, false},
           {R"({"status":"idea"})", false, true},
           {R"({"status":"idea","completed_at":null})", false, true},
           {R"({"status":"blocked"})", true, false},
           {R"({"status":"ready","completed_at":"2026-01-01"})", false, false},
           {R"({"status":"ready","completed_at":5})", true, false},
           {R"({"status":7})", true, false},
           {R"({"type":"roadmap"})", false, false},
           {R"({"type":"roadmap","status":"idea"})", false, false},
           {R"({"status":"in_progress"})", false, false},
           {R"({"status":"claimed"})", false, false},
           {R"({"status":"deferred"})", false, false},
           {R"({"status":"Ready"})", false, false},
       }) {
    EXPECT_EQ(is_pending(J(c.entry)), c.pending) << c.entry;
    EXPECT_EQ(is_idea(J(c.entry)), c.idea) << c.entry;
  }
}

TEST(TriageEntries, OrderIsPriorityThenCreatedAndStable) {
  // The entry c has the latest date and still must lead, because dates are compared only between
  // entries of equal rank.
  Entries e = {J(R"({"id":"a","priority":"p1","created_at":"2026-01-03"})"),
               J(R"({"id":"b","created_at":"2026-01-02"})"),
               J(R"({"id":"c","priority":"p0","created_at":"2026-01-09"})"),
               J(R"({"id":"d","priority":"high","created_at":"2026-01-01"})"),
               J(R"({"id":"e","priority":"P0"})"),
               J(R"({"id":"f","priority":"p3"})"),
               J(R"({"id":"g","priority":"p2","created_at":"2026-01-02"})")};
  sort_entries_by_priority_created(e);
  std::string order;
  for (const Json& x : e) order += x["id"].get<std::string>();
  // "P0" and "high" rank as p2; no created_at comes first; b and g tie and keep input order.
  EXPECT_EQ(order, "caedbgf");
}

TEST(TriageEntries, CandidateRecordMembersDefaultsAndCost) {
  // The entry joins several edge cases: `details` and `locked_at` are present but null, `extra`
  // must not be copied, and two of the four cost sessions carry no usable cost.
  Json rec = candidate_record(J(R"({"id":"ab-1","details":null,"locked_at":null,"claimed_at":"x","extra":1,
      "cost_sessions":[{"cost_usd":1.234},{"cost_usd":2.5},{"note":"none"},"odd"],"pr_number":7})"),
                              true);
  // Comparing the whole text pins the member order as well as the values. Only the two numeric
  // costs are counted, and their sum of 3.734 is rounded to 3.73. The null lock time wins over the
  // claim time "x".
  EXPECT_EQ(json_text::compact_dumps(rec),
            R"({"id":"ab-1","title":null,"priority":"p2","blocked_by":[],"plan_path":null,"roadmap_id":null,)"
            R"("created_at":null,"source":null,"status":null,"size":null,"domain":null,"details":null,)"
            R"("claim_history":{"session_count":2,"total_cost_usd":3.73,"last_locked_at":null},)"
            R"("ship_state":{"pr_number":7,"merge_status":null}})");
  struct Case {
    const char* entry;
    const char* history;
  };
  // The cost 0.125 is exact in binary and gives 12.5 cents, which std::round takes away from zero
  // to 13. An object in place of the session list counts as no sessions, and the claim time is
  // used only when `locked_at` is absent.
  for (const Case& c : std::vector<Case>{
           {R"({"cost_sessions":[{"cost_usd":0.125}]})", R"({"session_count":1,"total_cost_usd":0.13,"last_locked_at":null})"},
           {R"({"cost_sessions":[]})", R"({"session_count":0,"total_cost_usd":0.0,"last_locked_at":null})"},
           {R"({"cost_sessions":{"cost_usd":3}})", R"({"session_count":0,"total_cost_usd":0.0,"last_locked_at":null})"},
           {R"({"cost_sessions":[{"cost_usd":2}],"claimed_at":"c"})", R"({"session_count":1,"total_cost_usd":2.0,"last_locked_at":"c"})"},
           {R"({"locked_at":"l","claimed_at":"c"})", R"({"session_count":0,"total_cost_usd":0.0,"last_locked_at":"l"})"},
       })
    EXPECT_EQ(json_text::compact_dumps(candidate_record(J(c.entry), false)["claim_history"]), c.history) << c.entry;
  // A present null priority stays null.
  EXPECT_TRUE(candidate_record(J(R"({"priority":null})"), false)["priority"].is_null());
}

TEST(TriageEntries, PlanExcerptInDeepModeOnly) {
  std::string plan;
  // Odd lines end in CRLF and even ones in LF, while the expected excerpt has LF alone. With 400
  // lines the plan is well past the limit of 150.
  for (int i = 1; i <= 400; ++i) plan += "line " + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
  const auto path = t::tree() / "plan.md";
  t::write_file(path, plan);
  std::string want;
  for (int i = 1; i <= 150; ++i) want += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(plan_excerpt(path.string(), 150), want);
  // The last line has no newline in the file but gains one in the excerpt.
  t::write_file(t::tree() / "short.md", "one\ntwo");
  EXPECT_EQ(plan_excerpt((t::tree() / "short.md").string(), 150), "one\ntwo\n");
  // Bytes that are not UTF-8 on the second line empty the whole excerpt, the good first line
  // included.
  t::write_file(t::tree() / "bad.md", "ok\n\xff\xfe\n");
  EXPECT_EQ(plan_excerpt((t::tree() / "bad.md").string(), 150), "");
  EXPECT_EQ(plan_excerpt(t::tree().string(), 150), "");  // a directory
  EXPECT_EQ(plan_excerpt("", 150), "");

  Json entry = {{"id", "ab-1"}, {"plan_path", path.string()}};
  Json deep = candidate_record(entry, true);
  EXPECT_EQ(deep["plan_excerpt"], want);
  // The excerpt is the last member, so a deep record is a plain one with a single key added at its
  // end.
  EXPECT_EQ(std::prev(deep.end()).key(), "plan_excerpt");
  EXPECT_FALSE(candidate_record(entry, false).contains("plan_excerpt"));
  // Unreadable plans still carry the member, empty; an empty path carries none.
  EXPECT_EQ(candidate_record({{"plan_path", (t::tree() / "missing.md").string()}}, true)["plan_excerpt"], "");
  EXPECT_FALSE(candidate_record({{"plan_path", ""}}, true).contains("plan_excerpt"));
}

TEST(TriageEntries, CollectCandidatesFiltersByRoadmapAndKind) {
  // The entry e has a status that is neither pending nor an idea, so no call may return it. The
  // entry c has no roadmap and must vanish as soon as one is asked for.
  const Entries e = {J(R"({"id":"a","roadmap_id":"r1","priority":"p3"})"),
                     J(R"({"id":"b","roadmap_id":"r2","status":"idea"})"),
                     J(R"({"id":"c","priority":"p0"})"),
                     J(R"({"id":"d","roadmap_id":"r1","status":"idea"})"),
                     J(R"({"id":"e","roadmap_id":"r1","status":"done"})")};
  auto ids = [](const std::vector<Json>& recs) {
    std::string s;
    for (const Json& r : recs) s += r["id"].get<std::string>();
    return s;
  };
  // The p0 entry c comes before the p3 entry a, although a stands first in the input.
  EXPECT_EQ(ids(collect_candidates(e, std::nullopt, false, false)), "ca");
  // An empty roadmap id filters nothing, just like no id at all.
  EXPECT_EQ(ids(collect_candidates(e, std::string(""), false, false)), "ca");
  EXPECT_EQ(ids(collect_candidates(e, std::string("r1"), false, false)), "a");
  EXPECT_EQ(ids(collect_candidates(e, std::string("r1"), false, true)), "d");
  // Both ideas have rank 2 and no creation time, so they tie and keep their input order.
  EXPECT_EQ(ids(collect_candidates(e, std::nullopt, false, true)), "bd");
  EXPECT_EQ(ids(collect_candidates(e, std::string("none"), false, false)), "");
  EXPECT_EQ(e[0]["id"], "a");  // the input is left in its order
}

}  // namespace
}  // namespace jiv::backlog::triage
