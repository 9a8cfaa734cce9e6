/*
 * Checks the scope readings on hand-built boards and folds, without gh or a real escalation vault.
 * The shared queues and fold carry deliberately odd members, such as a text count and a numeric
 * id, so the same data serves the normal results and the tolerant paths. Whole readings are mostly
 * compared as dumped JSON, which pins member order as well as values. Failures are compared as
 * exact text, since that text is what a reader of the beat gets.
 */
#include "checkin/beat/scope_readings.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "checkin/beat/fold_fetch.h"
#include "mail/inject/hold_clock.h"
#include "mail/inject/testing/hold_fixture.h"

namespace jiv::lead_checkin {
namespace {

Json board(Json queues) { return Json{{"queues", std::move(queues)}}; }

// The second blocked_child row has only an id, to show that its other members come out as null.
// That queue also has no status, and must still be accepted.
const Json kQueues = Json::array(
    {Json{{"name", "undriven_pr"}, {"status", "ok"}, {"count", 2}},
     Json{{"name", "blocked_child"},
          {"rows", Json::array({Json{{"id", "ab-1"}, {"session", "s1"}, {"age_minutes", 12}, {"reason", "waits"}},
                                Json{{"id", "ab-2"}}})}}});

// Each oddity has a purpose: the text under blocked must count as 0, the empty owned_counts must
// give 0 and not null, the text "false" must not drop ab-2, and the numeric id 5 must print as
// "?".
Json fold() {
  return Json::parse(R"({
    "fold": {"counts": {"in_progress": 2, "ready": 1, "done": 9, "blocked": "x"}, "owned_counts": {},
             "total": 14, "epics": ["e1"],
             "nodes": [{"id": "ab-1", "status": "ready", "owned": false},
                       {"id": "ab-2", "status": "in_progress", "owned": "false", "sessions": ["s2", "s3"], "pr_number": 7},
                       {"id": "ab-3"}]},
    "stuck": {"blocked": [{"id": 5, "blocked_by": ["ab-3", 4]}, {"id": "ab-2"}]}})");
}

// Empty for a success, so asserting that it equals "" prints the failure text when a reading
// unexpectedly fails.
std::string error_of(const ValueOrError& v) {
  return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "";
}
// Throws if the reading failed, so the tests check error_of first where a failure would need
// explaining.
const Json& value_of(const ValueOrError& v) { return std::get<Json>(v); }

// Covers the normal result, then the order in which failures win.
TEST(ScopeReadings, Board) {
  auto prs = [](Result<std::uint64_t, std::string> r) { return [r] { return r; }; };
  int listed = 0;
  auto counting = [&] {
    ++listed;
    return Result<std::uint64_t, std::string>(std::uint64_t{107});
  };
  auto v = r_board(Beat{board(kQueues), fold(), std::nullopt}, counting);
  ASSERT_EQ(error_of(v), "");
  EXPECT_EQ(value_of(v).dump(),
            R"({"open_prs":107,"free_claim_no_driver":2,"blocked":2,"blocked_on":["? on ab-3,4","ab-2 on "]})");
  struct Case {
    const char* what;
    Beat beat;
    Result<std::uint64_t, std::string> listing;
    std::string error;
  };
  // Each case repairs the input that failed in the one before, so the next failure in line shows
  // through. The first three also carry a failing listing, whose text "x" must not surface.
  const std::vector<Case> cases = {
      {"board first", Beat{std::string("board down"), std::string("fold down"), std::nullopt}, Err(std::string("x")),
       "board down"},
      {"then the fold", Beat{board(kQueues), std::string("fold down"), std::nullopt}, Err(std::string("x")),
       "fold down"},
      {"then the queue", Beat{board(Json::array()), fold(), std::nullopt}, Err(std::string("x")),
       "board payload names no undriven_pr queue"},
      {"a sick queue",
       Beat{board(Json::array({Json{{"name", "undriven_pr"}, {"status", "stale"}, {"error", "late"}}})), fold(),
            std::nullopt},
       std::uint64_t{1}, "undriven_pr queue stale: late"},
      {"then the listing", Beat{board(kQueues), fold(), std::nullopt}, Err(std::string("open PR listing failed: auth")),
       "open PR listing failed: auth"},
  };
  for (const auto& c : cases) {
    // Reset for each case, so that the count of one proves a single listing call even when the
    // board has already failed.
    listed = 0;
    auto r = r_board(c.beat, [&] {
      ++listed;
      return c.listing;
    });
    EXPECT_EQ(error_of(r), c.error) << c.what;
    EXPECT_EQ(listed, 1) << c.what << ": the listing is always made";
  }
  (void)prs;
}

// The two readings need different inputs: the children fail with the board, while the organisation
// reading succeeds with the board down and fails with the fold.
TEST(ScopeReadings, BlockedChildAndOrg) {
  auto children = r_blocked_child(Beat{board(kQueues), fold(), std::nullopt});
  EXPECT_EQ(
      value_of(children).dump(),
      R"([{"node":"ab-1","session":"s1","age_minutes":12,"reason":"waits"},{"node":"ab-2","session":null,"age_minutes":null,"reason":null}])");
  EXPECT_EQ(error_of(r_blocked_child(Beat{std::string("board down"), fold(), std::nullopt})), "board down");
  auto org = r_org(Beat{std::string("board down"), fold(), std::nullopt});
  // Active is 2 in progress plus 1 ready, so 3. ab-1 is dropped as not owned, and ab-2 shows s2,
  // the first of its two sessions.
  EXPECT_EQ(
      value_of(org).dump(),
      R"({"active_nodes":3,"owned_active":0,"owned_reason":null,"total_nodes":14,"rows":[{"id":"ab-2","status":"in_progress","worker":null,"pr_number":7,"session":"s2"},{"id":"ab-3","status":null,"worker":null,"pr_number":null,"session":null}],"epics":["e1"],"epic_cap":null})");
  // Without the member the count becomes null, where the empty object above gave 0.
  Json no_owned = fold();
  no_owned["fold"].erase("owned_counts");
  EXPECT_TRUE(value_of(r_org(Beat{Json(), no_owned, std::nullopt}))["owned_active"].is_null());
  EXPECT_EQ(error_of(r_org(Beat{Json(), std::string("graph unreadable: sqlite: locked"), std::nullopt})),
            "graph unreadable: sqlite: locked");
}

// Passes a fixed now, so what is overdue does not depend on the day the test runs.
TEST(ScopeReadings, Escalations) {
  const auto now = *time_text::parse_rfc3339("2030-01-01T12:00:00Z");
  // The defaults describe an open money matter that waits on silence; each page below changes only
  // what its case is about.
  auto page = [](std::string title, std::optional<std::string> node, std::string deadline, std::string cls = "money",
                 std::string on_silence = "wait", std::optional<std::uint64_t> rec = std::nullopt,
                 std::string status = "open") {
    escalation::Escalation e;
    e.title = std::move(title);
    e.node = std::move(node);
    e.deadline = std::move(deadline);
    e.class_ = std::move(cls);
    e.on_silence = std::move(on_silence);
    e.recommend = rec;
    e.status = std::move(status);
    return e;
  };
  // Seven pages leave five open: "outside" names a node the fold lacks, and "closed" is already
  // decided. Three of the five have a deadline in 2029 and are overdue.
  std::vector<escalation::Escalation> pages = {
      page("no node", std::nullopt, "2030-01-02T00:00:00Z"),
      page("outside", "zz-9", "2029-01-01T00:00:00Z"),
      page("irreversible", "ab-2", "2029-01-01T00:00:00Z", "irreversible", "take-recommended", 2),
      page("take", "ab-3", "2029-01-01T00:00:00Z", "money", "take-recommended", 2),
      page("option zero", "ab-3", "2029-01-01T00:00:00Z", "money", "take-recommended", 0),
      page("bad deadline", std::nullopt, "soon"),
      page("closed", std::nullopt, "2029-01-01T00:00:00Z", "money", "wait", std::nullopt, "decided"),
  };
  auto v = escalations_of(pages, Beat{Json(), fold(), std::nullopt}, now);
  ASSERT_EQ(error_of(v), "");
  EXPECT_EQ(value_of(v)["open"], 5);
  EXPECT_EQ(value_of(v)["overdue"], 3);
  std::vector<std::string> states;
  for (const auto& r : value_of(v)["rows"])
    states.push_back(r["title"].get<std::string>() + ": " + r["state"].get<std::string>());
  // The irreversible page also says take-recommended with option 2, yet must wait. Option 0 must
  // wait as well, and the deadline "soon" must stay open.
  EXPECT_EQ(states, (std::vector<std::string>{"no node: open", "irreversible: overdue: waits (irreversible)",
                                              "take: overdue: take option 2 and record it",
                                              "option zero: overdue: waits (on_silence wait)", "bad deadline: open"}));
  EXPECT_EQ(error_of(escalations_of(pages, Beat{Json(), std::string("no fold"), std::nullopt}, now)),
            "board fold unreadable, so scope filtering is down (no fold)");
  // A scan failure is reported ahead of the fold, and keeps its own cause in brackets.
  EXPECT_EQ(error_of(escalations_of(Err(std::string("No such file")), Beat{Json(), fold(), std::nullopt}, now)),
            "unreadable (No such file)");
}

TEST(ScopeReadings, TerritoryAndSelfHold) {
  EXPECT_EQ(error_of(territory_of(Json::parse(R"([{"membership":"unknown"}])"))), "territory attribution unreadable");
  EXPECT_EQ(error_of(territory_of(Json::parse(R"([{"membership":"unknown","reason":"no registry"}])"))), "no registry");
  // With a second row present, the unknown one is plain data and not a failure.
  EXPECT_EQ(value_of(territory_of(Json::parse(R"([{"membership":"unknown"},{"membership":"member"}])"))).size(), 2u);

  EXPECT_EQ(error_of(self_hold_of(std::nullopt)), "current session identity is unavailable");
  EXPECT_EQ(error_of(self_hold_of(std::string("ghost"))), "no registry row carries session ghost");
  // The worker must be seeded before the lookup, since a session without a registry row is a
  // failure, as the ghost case shows.
  mail_hold::testing::seed_worker("bus-only");
  auto v = self_hold_of(mail_hold::testing::kSid);
  ASSERT_EQ(error_of(v), "");
  EXPECT_EQ(value_of(v).dump(),
            R"({"clock_live":false,"clock_until":null,"delivery_policy":"bus-only","conversation":false})");
}

}  // namespace
}  // namespace jiv::lead_checkin
