/*
 * Pins down `r_blueprint` and `other_owned_scopes` with tables of boards, claim holders and slot
 * shares. Each case goes through `inputs`, which wraps a board made by `board` and plugs in
 * `queue_named` as the lookup; most runs also pass `by_name`, so a row's verb follows from the
 * first letter of its id. Successful values are compared as dumped JSON, which makes key order and
 * the order of skips part of what is checked. Failures are compared as exact text. One test uses
 * the overload without a derivation, so the real verb rules run there.
 */
#include "checkin/readers/blueprint.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace jiv::lead_checkin_blueprint {
namespace {

// The board's queue by name, as the beat's own lookup answers it for these boards.
Result<const Json*, std::string> queue_named(const Json& board, std::string_view name) {
  // The loop variable has to be a reference: the pointer handed back points into `board` itself,
  // so it lasts just as long as the caller's board does.
  for (const auto& q : board["queues"])
    if (q["name"] == name) return &q;
  return Err("board payload names no " + std::string(name) + " queue");
}

// Rows named "p…" plan, "t…" target, "h…" have no verb, "e…" cannot be derived.
Result<DerivedVerb, std::string> by_name(const Json& row, const std::string& floor) {
  // Needs a row with a text id; rows without one have to be skipped before the derivation is
  // asked, as the "row carries no id" case expects.
  const std::string id = row["id"];
  if (id[0] == 'p') return DerivedVerb{"/blueprint", "unplanned under " + floor};
  if (id[0] == 't') return DerivedVerb{"/target", "planned"};
  if (id[0] == 'h') return DerivedVerb{std::nullopt, "held from dispatch"};
  return Err("cannot derive " + id);
}

// Builds a board with an "unplanned" and an "undispatched" queue. The id "-" stands for a row that
// has a title but no id. The count is taken as JSON, not as a number type, so that a case can pass
// a value that is no count, such as -2.
Json board(const std::vector<std::string>& ids, const Json& undispatched_count) {
  Json rows = Json::array();
  for (const auto& id : ids) rows.push_back(id == "-" ? Json{{"title", "no id"}} : Json{{"id", id}});
  return Json{{"queues",
               {{{"name", "unplanned"}, {"status", "ok"}, {"rows", rows}},
                {{"name", "undispatched"}, {"status", "ok"}, {"count", undispatched_count}}}}};
}

// The braces fill `Inputs` by position, so reordering its fields breaks this. Every case built
// here is for session "s1" and has node "o1" owned by team "b".
Inputs inputs(Json b, std::vector<std::string> holders, Result<std::uint32_t, std::string> share) {
  Inputs in{b, queue_named, "/w", std::string("s1"), std::move(holders), std::move(share), "high",
            std::map<std::string, std::string>{{"o1", "b"}}};
  return in;
}

// Both gates are covered: the ceiling of one running blueprint per lead, and ready plans against
// the slot share. With share 5, a count of 4 still lets p1 start while 5 stops it, so the
// comparison is strictly less than.
TEST(Blueprint, StartsSkipsAndTheSlotWeighing) {
  // Only this holder counts as running. Other names in the list, such as "other" or "x", leave the
  // count unchanged.
  const std::string mine = blueprint_holder("s1");
  struct Case {
    std::string name;
    Inputs in;
    std::string want;
  };
  // In the first case p1 takes the single place, and p2 and p3 are skipped with "at ceiling 0 of
  // 1": the 0 is the count of those already running, which the new start does not raise. In the
  // mixed case the skips of rows that cannot plan come before p2's ceiling skip, although target
  // rows stand between them on the board. An empty scope gets a skip with a null id only while
  // nothing runs.
  std::vector<Case> cases = {
      {"none running, three plans, enough slots", inputs(board({"p1", "p2", "p3"}, 2), {"other"}, 5u),
       R"({"running":0,"ceiling":1,"ceiling_source":"one per lead","plans_ready":2,"slots":5,"starts":["p1"],"target_ready":[],"skips":[{"id":"p2","reason":"at ceiling 0 of 1"},{"id":"p3","reason":"at ceiling 0 of 1"}]})"},
      {"one running", inputs(board({"p1", "p2", "p3"}, 2), {mine, "x"}, 5u),
       R"({"running":1,"ceiling":1,"ceiling_source":"one per lead","plans_ready":2,"slots":5,"starts":[],"target_ready":[],"skips":[{"id":"p1","reason":"at ceiling 1 of 1"},{"id":"p2","reason":"at ceiling 1 of 1"},{"id":"p3","reason":"at ceiling 1 of 1"}]})"},
      {"undispatched equals the share", inputs(board({"p1"}, 5), {}, 5u),
       R"({"running":0,"ceiling":1,"ceiling_source":"one per lead","plans_ready":5,"slots":5,"starts":[],"target_ready":[],"skips":[{"id":"p1","reason":"plans ready 5 / slots 5: build slots are the bottleneck"}]})"},
      {"one under the share", inputs(board({"p1"}, 4), {}, 5u),
       R"({"running":0,"ceiling":1,"ceiling_source":"one per lead","plans_ready":4,"slots":5,"starts":["p1"],"target_ready":[],"skips":[]})"},
      {"unreadable share", inputs(board({"p1", "p2"}, 1), {}, Err(std::string("lead share unreadable"))),
       R"({"running":0,"ceiling":1,"ceiling_source":"one per lead","plans_ready":null,"slots":null,"starts":[],"target_ready":[],"skips":[{"id":"p1","reason":"plans ready unmeasured: lead share unreadable"},{"id":"p2","reason":"plans ready unmeasured: lead share unreadable"}]})"},
      {"no usable count", inputs(board({"p1"}, -2), {}, 3u),
       R"({"running":0,"ceiling":1,"ceiling_source":"one per lead","plans_ready":null,"slots":3,"starts":[],"target_ready":[],"skips":[{"id":"p1","reason":"plans ready unmeasured: the board names no undispatched count"}]})"},
      {"row skips before plan skips", inputs(board({"p1", "-", "o1", "t1", "h1", "e1", "t2", "p2"}, 0), {}, 3u),
       R"({"running":0,"ceiling":1,"ceiling_source":"one per lead","plans_ready":0,"slots":3,"starts":["p1"],"target_ready":["t1","t2"],"skips":[{"id":null,"reason":"row carries no id"},{"id":"o1","reason":"owned by team b"},{"id":"h1","reason":"held from dispatch"},{"id":"e1","reason":"cannot derive e1"},{"id":"p2","reason":"at ceiling 0 of 1"}]})"},
      {"empty scope", inputs(board({}, 0), {}, 3u),
       R"({"running":0,"ceiling":1,"ceiling_source":"one per lead","plans_ready":0,"slots":3,"starts":[],"target_ready":[],"skips":[{"id":null,"reason":"no unplanned node in scope"}]})"},
      {"empty scope while one runs", inputs(board({}, 0), {mine}, 3u),
       R"({"running":1,"ceiling":1,"ceiling_source":"one per lead","plans_ready":0,"slots":3,"starts":[],"target_ready":[],"skips":[]})"},
  };
  for (const auto& c : cases) {
    auto v = r_blueprint(c.in, by_name);
    // The error text is read only when the assertion fails; reading it from a successful value
    // would throw.
    ASSERT_TRUE(std::holds_alternative<Json>(v)) << c.name << ": " << std::get<std::string>(v);
    EXPECT_EQ(std::get<Json>(v).dump(), c.want) << c.name;
  }
}

// Most cases break two inputs at once and expect the text of the one checked first, which fixes
// the order: session id, claims, owned map, board, then the unplanned queue.
TEST(Blueprint, TheFailuresComeInTheirOrder) {
  struct Case {
    std::string name;
    Inputs in;
    std::string want;
  };
  // Nothing is wrong with these inputs by themselves, so a failure comes from what a case changes
  // afterwards.
  auto base = [] { return inputs(board({}, 0), {}, 1u); };
  std::vector<Case> cases;
  {
    auto in = base();
    in.session_id.reset();
    in.node_claim_holders = Err(std::string("claims unreadable"));
    cases.push_back({"no session id first", in, "no session id; cannot count this lead's blueprint subagents"});
  }
  {
    auto in = base();
    in.node_claim_holders = Err(std::string("claims unreadable"));
    in.owned_elsewhere = Err(std::string("fold failed"));
    cases.push_back({"claims", in, "claims unreadable"});
  }
  {
    auto in = base();
    in.owned_elsewhere = Err(std::string("fold failed"));
    in.board = std::string("board failed");
    cases.push_back({"owned map", in, "fold failed"});
  }
  {
    auto in = base();
    in.board = std::string("board failed");
    cases.push_back({"board", in, "board failed"});
  }
  {
    // The board itself reads fine here; the text comes from `queue_named` and must be passed on
    // unchanged.
    auto in = base();
    in.board = Json{{"queues", Json::array()}};
    cases.push_back({"no unplanned queue", in, "board payload names no unplanned queue"});
  }
  for (const auto& c : cases) {
    auto v = r_blueprint(c.in, by_name);
    ASSERT_TRUE(std::holds_alternative<std::string>(v)) << c.name;
    EXPECT_EQ(std::get<std::string>(v), c.want) << c.name;
  }
}

TEST(Blueprint, TheBacklogsOwnDerivationDecidesEachRow) {
  Json b = board({}, 0);
  // `board` can only make rows with an id, so the rows are replaced to add difficulties.
  b["queues"][0]["rows"] = Json::array({Json{{"id", "p1"}}, Json{{"id", "p2"}, {"difficulty", "low"}},
                                         Json{{"id", "p3"}, {"difficulty", "high"}}});
  // A share of 1 with 0 undispatched leaves room, so a row owed a blueprint does start and no slot
  // skip hides the derivation's result.
  auto v = r_blueprint(inputs(b, {}, 1u));
  ASSERT_TRUE(std::holds_alternative<Json>(v));
  const Json& out = std::get<Json>(v);
  // A planless node without a difficulty cannot be derived; a low one plans inline at target; a high one is owed a blueprint.
  EXPECT_EQ(out["skips"].dump(),
            R"([{"id":"p1","reason":"dispatch verb cannot be derived for node p1: plan rung \"none\" with difficulty \"\" answers no lifecycle rung"}])");
  EXPECT_EQ(out["target_ready"].dump(), R"(["p2"])");
  EXPECT_EQ(out["starts"].dump(), R"(["p3"])");
}

TEST(Blueprint, OtherOwnedScopes) {
  // The scope matches an owner as a set of names: " b , a" equals "a,b" despite order and blanks,
  // so x-1 counts as the lead's own and is left out. x-3 is dropped because its owner is not text,
  // which leaves x-2.
  auto owned = other_owned_scopes(Json::parse(R"({"owned_scopes":{"x-1":"a,b","x-2":"c","x-3":7}})"), " b , a");
  ASSERT_TRUE(owned) << owned.error();
  EXPECT_EQ(*owned, (std::map<std::string, std::string>{{"x-2", "c"}}));
  EXPECT_EQ(other_owned_scopes(std::string("scope fold unreadable: x"), "a").error(), "scope fold unreadable: x");
  EXPECT_EQ(other_owned_scopes(Json::parse(R"({"fold":{"owned_reason":"no owners yet"}})"), "a").error(),
            "no owners yet");
  // An empty reason is still a reason and comes back as it is, not replaced by the general text.
  EXPECT_EQ(other_owned_scopes(Json::parse(R"({"fold":{"owned_reason":""}})"), "a").error(), "");
  // An owner map of the wrong JSON type, with no reason beside it, ends in the general text.
  EXPECT_EQ(other_owned_scopes(Json::parse(R"({"owned_scopes":[]})"), "a").error(), "the fold names no owner map");
}

}  // namespace
}  // namespace jiv::lead_checkin_blueprint
