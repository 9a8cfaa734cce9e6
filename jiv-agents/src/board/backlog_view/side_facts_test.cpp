/*
 * Feeds hand-written JSON to the side-fact readers and compares whole maps and sets, so an entry
 * that should have been skipped fails a test just as a missing one does. Each input mixes good
 * entries with ones that have a wrong type, a missing field or a repeated id, which shows that a
 * bad entry does not spoil its neighbours.
 */
#include "board/backlog_view/side_facts.h"

#include <gtest/gtest.h>

namespace jiv::backlog_view {
namespace {

TEST(SideFacts, LiveClaimsByKindAndPrecedence) {
  // Node `a` has a dispatch claim on each side of its node claim, so n1 must both replace an
  // earlier holder and resist a later one. For `c`, with dispatch claims only, the first holder d3
  // stays.
  auto got = live_claims_from_sweep(R"(  {"claims":[
      {"state":"live","key":"dispatch:a","holder":"d1"},
      {"state":"live","key":"node:a","holder":"n1"},
      {"state":"live","key":"dispatch:a","holder":"d2"},
      {"state":"live","key":"node:b","holder":7},
      {"state":"live","key":"dispatch:c","holder":"d3"},
      {"state":"live","key":"dispatch:c","holder":"d4"},
      {"state":"expired","key":"node:e","holder":"x"},
      {"state":"live","key":"lane:f","holder":"x"},
      {"state":"live","key":5},
      {"state":"live","key":"node:","holder":"empty"}]}
  )");
  ASSERT_TRUE(got);
  // The numeric holder of `b` reads as empty text. The key "node:" has nothing after its prefix
  // and gives an entry with an empty id.
  EXPECT_EQ(*got, (LiveClaims{{"a", "n1"}, {"b", ""}, {"c", "d3"}, {"", "empty"}}));
  // An empty claim list is a readable answer and gives an empty map, while the texts below give
  // nothing.
  EXPECT_EQ(live_claims_from_sweep(R"({"claims":[]})"), LiveClaims{});
  for (const char* bad : {"", "nope", R"({"claims":{}})", R"({})"}) EXPECT_EQ(live_claims_from_sweep(bad), std::nullopt) << bad;
}

TEST(SideFacts, PullRequestNumbers) {
  // Negative, fractional and quoted numbers are skipped, 0 is kept, and the later of the two
  // entries for `a` wins with 13.
  EXPECT_EQ(derive_pr_map(R"({"nodes":[{"id":"a","pr_number":12},{"id":"b","pr_number":-1},{"id":"c","pr_number":3.5},)"
                          R"({"id":"d","pr_number":"4"},{"id":"a","pr_number":13},{"id":"e","pr_number":0},{"pr_number":9}]})"),
            (std::map<std::string, std::uint64_t>{{"a", 13}, {"e", 0}}));
  // An empty "entries" still hides "nodes", so the number 1 is not found.
  EXPECT_TRUE(derive_pr_map(R"({"entries":[],"nodes":[{"id":"a","pr_number":1}]})").empty());
  EXPECT_TRUE(derive_pr_map("not json").empty());
}

TEST(SideFacts, SessionPrefixesByCharacters) {
  // The lock of the first node has eight two-byte letters before xyz, so a cut by bytes would
  // leave only four of them. In `last` the plan session at the end is passed over and the ship
  // session before it is used.
  auto got = derive_session_map(R"({"entries":[
      {"id":"lock","locked_by_harness_session":"ééééééééxyz","sessions":[{"phase":"ship","session_id":"zzzzzzzzzz"}]},
      {"id":"empty","locked_by_harness_session":""},
      {"id":"last","sessions":[{"phase":"execute","session_id":"aaaaaaaaaa"},{"phase":"ship","session_id":"bbbbbbbbbb"},{"phase":"plan","session_id":"cccccccccc"}]},
      {"id":"noid","sessions":[{"phase":"plan","session_id":"x"},{"phase":"execute","session_id":7}]},
      {"id":"short","locked_by_harness_session":5,"sessions":[{"phase":"execute","session_id":"abc"}]}]})");
  // `noid` is absent because its last execute session has a numeric id. `short` has a lock that is
  // not a string, so its session is used, and an id under 8 characters stays whole.
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"lock", "éééééééé"}, {"empty", ""}, {"last", "bbbbbbbb"}, {"short", "abc"}}));
}

TEST(SideFacts, SessionsOfFinishedNodes) {
  std::vector<json_text::Json> rows;
  for (const char* r : {
           R"({"status":"done","sessions":[{"harness":"claude","session_id":"s1"},{"harness":"codex"}]})",
           R"({"_status":"done","sessions":[{"harness":"claude","session_id":"s1"}]})",
           R"({"status":"ready","merge_status":"merged","sessions":[{"harness":"codex","session_id":"s2"}]})",
           R"({"status":"ready","completed_at":"t","sessions":[{"harness":"codex","session_id":"s3"}]})",
           R"({"status":"ready","completed_at":"","sessions":[{"harness":"codex","session_id":"s4"}]})",
           R"({"status":7,"_status":"done","sessions":[{"harness":"codex","session_id":"s5"}]})",
       })
    rows.push_back(json_text::Json::parse(r));
  // s4 is missing because an empty completion time does not finish a node, and s5 because the
  // number in "status" is not passed over in favour of "_status". The pair for s1 occurs on two
  // rows and is kept once.
  EXPECT_EQ(done_session_ids_in(rows), (std::set<std::pair<std::string, std::string>>{
                                           {"claude", "s1"}, {"codex", "s2"}, {"codex", "s3"}}));
}

}  // namespace
}  // namespace jiv::backlog_view
