/*
 * Pins the JSON that fold_one and ordered_counts produce, field by field and in key order. The row
 * and fold helpers supply a level 1 scope "alpha", a project map that leaves "alpha" as it is, and
 * a fixed clock, so a test states just what it varies: statuses, claims, creation times or
 * territory. Several checks compare dumped text, so a change in key order or in null versus empty
 * fails them even when the values agree.
 */
#include "board/fold/fold_one.h"

#include <gtest/gtest.h>

namespace jiv::org_fold {
namespace {

using json_text::Json;
using Projects = Result<std::map<std::string, std::string>, std::string>;
constexpr std::uint64_t kNow = 1'767'225'600;  // 2026-01-01T00:00:00Z

const Projects kAlpha = std::map<std::string, std::string>{{"alpha", "alpha"}};

// Fields in `extra` are written last and replace the defaults, which is how a test moves a row to
// project "beta". With no status given, the key is left out instead of being set to null.
Json row(const std::string& id, std::optional<std::string> status, Json extra = Json::object()) {
  Json r = {{"id", id}, {"project", "alpha"}};
  if (status) r["status"] = *status;
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

// The defaults mean a claim store that was read and held nothing, and a territory view that is
// unknown with a reason. Ownership totals are therefore null unless a test passes an Ownership.
Json fold(const std::vector<Json>& rows, const std::optional<std::map<std::string, Json>>& claims = std::nullopt,
          bool claims_read = true, const TerritoryView& territory = std::string("registry unreadable")) {
  return fold_one("alpha", 1, rows, kAlpha, claims, claims_read, territory, kNow);
}

// Both failures give "unresolved" instead of a fold with zero counts. The missing level has its
// reason pinned word for word, while the empty scope must merely carry some text.
TEST(FoldOne, WithoutALevelOrACompilingScopeTheTeamIsUnresolved) {
  const Json none = fold_one("alpha", std::nullopt, {row("a", "ready")}, kAlpha, std::nullopt, true, "x", kNow);
  EXPECT_EQ(none.dump(), R"({"status":"unresolved","reason":"the row carries no scope or no team level"})");
  const Json bad = fold_one("", 1, {row("a", "ready")}, kAlpha, std::nullopt, true, "x", kNow);
  EXPECT_EQ(bad["status"], "unresolved");
  EXPECT_FALSE(bad["reason"].get<std::string>().empty());
}

TEST(FoldOne, CountsEveryStatusAndListsTheOpenNodes) {
  // Seven rows cover the project: two done, one each of ready, in_review, "zeta" and "alpha" (here
  // a status, not the project), and one without a status, which is counted as "unknown". Just r1
  // and v are listed as nodes, so omitted is 7 - 2 = 5.
  const Json f = fold({row("d2", "done"), row("r1", "ready"), row("d1", "done"), row("z", "zeta"), row("q", "alpha"),
                       row("v", "in_review"), row("u", std::nullopt)});
  std::vector<std::string> keys;
  for (const auto& [k, v] : f.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "total", "counts", "owned_total", "owned_counts", "owned_reason",
                                            "nodes", "omitted"}));
  EXPECT_EQ(f["total"], 7);
  EXPECT_EQ(f["counts"].dump(), R"({"in_review":1,"ready":1,"done":2,"alpha":1,"unknown":1,"zeta":1})");
  ASSERT_EQ(f["nodes"].size(), 2u);
  EXPECT_EQ(f["nodes"][0]["id"], "r1");  // byte order of id
  EXPECT_EQ(f["nodes"][1]["id"], "v");
  EXPECT_EQ(f["omitted"], 5);
  EXPECT_EQ(f["owned_reason"], "registry unreadable");
  EXPECT_TRUE(f["owned_total"].is_null());

  // A row of another project is outside the scope altogether: it adds neither to total nor to
  // omitted, and the counts are an empty object, not null.
  const Json empty = fold({row("x", "ready", {{"project", "beta"}})});
  EXPECT_EQ(empty["total"], 0);
  EXPECT_EQ(empty["counts"], Json::object());
  EXPECT_EQ(empty["nodes"], Json::array());
  EXPECT_EQ(empty["omitted"], 0);
}

TEST(FoldOne, TheNodeEntryOfEachClaimAndRow) {
  // The session sources overlap on purpose. `sessions` yields A and B, its empty string and the
  // number 4 are dropped, `session_id` repeats A, `cost_sessions` adds C and repeats B, and the
  // lock adds D, giving A, B, C, D. The numeric slug becomes an empty string, while the absent
  // fields become null.
  const Json r = row("n", "in_progress",
                     {{"sessions", Json::array({{{"session_id", "A"}}, "B", "", 4})},
                      {"session_id", "A"},
                      {"cost_sessions", Json::array({"C", "B"})},
                      {"locked_by_harness_session", "D"},
                      {"slug", 7},
                      {"cwd", "/w"},
                      {"pr_number", 12}});
  const Json plain = fold({r})["nodes"][0];
  EXPECT_EQ(plain.dump(),
            R"({"id":"n","cwd":"/w","slug":"","status":"in_progress","worker":null,"claim_state":"no-record",)"
            R"("claim_basis":null,"pr_number":12,"sessions":["A","B","C","D"],"age_hours":null,"blocked_by":null,)"
            R"("blocked_reason":null,"owned":null})");

  struct Case {
    const char* what;
    std::optional<Json> claim;
    bool claims_read;
    std::string state;
    Json worker, basis;
  };
  // A stale claim loses its worker even though it has a holder, while suspect and live keep
  // theirs. An unread store overrides the state with "unreadable" but does not erase the holder of
  // a claim that was passed in. A state that is not text counts as "no-record", yet the basis
  // still comes through.
  const Case cases[] = {
      {"claims not read, no map", std::nullopt, false, "unreadable", nullptr, nullptr},
      {"stale", Json{{"state", "stale"}, {"holder", "w"}, {"basis", "pid"}}, true, "stale", nullptr, "pid"},
      {"suspect", Json{{"state", "suspect"}, {"holder", "w"}}, true, "suspect", "w", nullptr},
      {"live", Json{{"state", "live"}, {"holder", "w"}}, true, "live", "w", nullptr},
      {"live, but the store was not read", Json{{"state", "live"}, {"holder", "w"}}, false, "unreadable", "w",
       nullptr},
      {"no text state", Json{{"state", 3}, {"holder", "w"}, {"basis", "b"}}, true, "no-record", nullptr, "b"},
  };
  for (const auto& c : cases) {
    std::optional<std::map<std::string, Json>> claims;
    if (c.claim) claims = std::map<std::string, Json>{{"n", *c.claim}};
    const Json e = fold({row("n", "ready")}, claims, c.claims_read)["nodes"][0];
    EXPECT_EQ(e["claim_state"], c.state) << c.what;
    EXPECT_EQ(e["worker"], c.worker) << c.what;
    EXPECT_EQ(e["claim_basis"], c.basis) << c.what;
  }
}

TEST(FoldOne, AgeInHoursToOneDecimal) {
  // The clock stands at midnight on 1 January 2026. 22:30 the evening before is 5400 seconds back,
  // so 1.5 hours; 90 seconds is 0.025 hours and shows as 0.0. A creation time in the future gives
  // 0.0, not a negative age, and one that is no timestamp gives null.
  const std::pair<Json, Json> cases[] = {
      {"2025-12-31T22:30:00Z", 1.5}, {"2025-12-31T23:58:30Z", 0.0}, {"2026-01-02T00:00:00Z", 0.0},
      {"yesterday", nullptr},         {42, nullptr},
  };
  for (const auto& [created, want] : cases) {
    const Json e = fold({row("n", "blocked", {{"created_at", created}})})["nodes"][0];
    EXPECT_EQ(e["age_hours"], want) << created.dump();
  }
}

TEST(FoldOne, OwnershipFromTheTerritoryView) {
  // Rows a and c are open and so become nodes 0 and 1; b is done and shows up in the counts alone.
  // c lies in project alpha but is owned by "other", which separates covered from owned.
  const std::vector<Json> rows = {row("a", "ready"), row("b", "done"), row("c", "ready")};
  Ownership view;
  view.owners = {{"a", "alpha"}, {"b", "alpha"}, {"c", "other"}};
  // Known, but no live team holds this scope: the nodes still say who owns them.
  const Json unheld = fold(rows, std::nullopt, true, view);
  EXPECT_TRUE(unheld["owned_total"].is_null());
  EXPECT_TRUE(unheld["owned_counts"].is_null());
  EXPECT_EQ(unheld["owned_reason"], "no live registry row holds this team");
  EXPECT_EQ(unheld["nodes"][0]["owned"], true);
  EXPECT_EQ(unheld["nodes"][1]["owned"], false);

  // Listing the scope as live is the sole change, and it turns the owned totals from null into
  // numbers: a and b make 2, with the done node counted too.
  view.live_scopes = {"alpha"};
  const Json held = fold(rows, std::nullopt, true, view);
  EXPECT_EQ(held["owned_total"], 2);
  EXPECT_EQ(held["owned_counts"].dump(), R"({"ready":1,"done":1})");
  EXPECT_TRUE(held["owned_reason"].is_null());

  // An empty owners map knows no node's owner.
  const Json nobody = fold(rows, std::nullopt, true, Ownership{{}, {"alpha"}});
  EXPECT_TRUE(nobody["nodes"][0]["owned"].is_null());
  // The scope is live, so the total is a known 0 and the counts an empty object, in contrast to
  // the null that an unheld scope gets.
  EXPECT_EQ(nobody["owned_total"], 0);
  EXPECT_EQ(nobody["owned_counts"], Json::object());
}

TEST(FoldOne, OrderedCountsPutTheWorkingStatusesFirst) {
  // "a" sorts before "in_review" by bytes but comes after "ready", which shows that the working
  // statuses go ahead of the rest whatever their spelling.
  EXPECT_EQ(ordered_counts({{"b", 1}, {"a", 2}, {"ready", 3}, {"in_review", 4}}).dump(),
            R"({"in_review":4,"ready":3,"a":2,"b":1})");
  EXPECT_EQ(ordered_counts({}), Json::object());
}

}  // namespace
}  // namespace jiv::org_fold
