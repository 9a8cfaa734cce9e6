/*
 * These tests check which claims bind_pr_rows refuses, which outcome each kind of row gets, and
 * how bind_claims differs between memory and the stored graph. Rows come from JSON text and are
 * compared after the call, both through the returned bindings and through the fields written. The
 * path tests run under a controlled HOME. The claim test seeds the store once, and its steps run
 * in order against that same graph.
 */
#include "backlog/binding/binding.h"

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::backlog::binding {
namespace {

namespace t = jiv::testing;
namespace gs = jiv::graph_store;

// Rows keep the order of the JSON array, which is why the tests can address them by position.
Rows rows_of(const char* text) {
  Rows rows;
  for (auto& r : Json::parse(text)) rows.push_back(r);
  return rows;
}

// The URL and kRepo name the same repository; cases that need a conflict put it in the row or drop
// the repository.
const std::string kUrl = "https://github.com/team/widgets/pull/42";
const std::optional<std::string> kRepo = "team/widgets";

TEST(BindPrRows, RefusalsChangeNoRow) {
  // The rows cover no PR at all, a PR of another repository, a PR without a URL, and one whose
  // slug differs from kRepo only in letter case.
  const char* base = R"([
    {"id":"ab-1","title":"clean"},
    {"id":"ab-2","title":"clean too"},
    {"id":"ab-3","pr_number":5,"pr_url":"https://github.com/other/place/pull/5"},
    {"id":"ab-4","pr_number":5},
    {"id":"ab-5","pr_number":5,"pr_url":"https://github.com/TEAM/Widgets/pull/5"}])";
  struct Case {
    std::vector<std::string> refs;
    std::optional<std::string> url;
    std::optional<std::string> repo;
    const char* reason;
  } cases[] = {
      {{}, kUrl, kRepo, "no closure claims to bind"},
      {{"ab-1", "ab-9", "ab-2"}, kUrl, kRepo, "unknown node: ab-9"},
      {{"ab-1", "ab-3"}, kUrl, kRepo,
       "ab-3 already carries a other/place PR ref; this PR is team/widgets - refusing a cross-repo claim"},
      {{"ab-4"}, kUrl, kRepo,
       "ab-4 already carries a PR #5 ref with no resolvable repo; this PR is team/widgets - refusing an "
       "unverifiable cross-repo claim"},
      {{"ab-1", "ab-5"}, std::string("not a url"), std::nullopt,
       "ab-5 already carries a PR ref and this PR's repo is unresolvable - refusing an unscoped claim"},
  };
  // Several claims name the clean ab-1 before the offending ref. An implementation that wrote
  // while it was still checking would alter that row and fail the comparison with the saved copy.
  for (const auto& c : cases) {
    Rows rows = rows_of(base);
    const Rows before = rows;
    auto r = bind_pr_rows(rows, c.refs, 42, c.url, c.repo, false);
    EXPECT_EQ(r.status, "refused") << c.reason;
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_TRUE(r.bindings.empty());
    EXPECT_EQ(rows, before) << c.reason;
  }
  // The slug of the URL stands in for a missing repository, in any letter case.
  Rows rows = rows_of(base);
  // ab-5 keeps PR 5 as its primary and gains 42 as an additional one; the slug taken from the URL
  // matches TEAM/Widgets.
  auto r = bind_pr_rows(rows, {"ab-5"}, 42, std::string("https://github.com/team/widgets/pull/42"), std::nullopt, false);
  EXPECT_EQ(r.status, "bound");
  // Unscoped claims still bind nodes that carry nothing.
  r = bind_pr_rows(rows, {"ab-1"}, 42, std::nullopt, std::nullopt, false);
  EXPECT_EQ(r.bound_ids(), (std::vector<std::string>{"ab-1"}));
}

TEST(BindPrRows, Outcomes) {
  // Each row is shaped for one outcome. The fractional 7.5 in ab-3 is not a usable number, so the
  // new PR replaces it as primary, and ab-6 counts as released only because ab-9 is claimed in the
  // same call.
  Rows rows = rows_of(R"([
    {"id":"ab-1","title":"fresh"},
    {"id":"ab-2","pr_number":7,"pr_url":"https://github.com/team/widgets/pull/7"},
    {"id":"ab-3","pr_number":7.5},
    {"id":"ab-4","completed_at":"t"},
    {"id":"ab-5","additional_prs":[{"number":42,"url":"https://github.com/team/widgets/pull/42"}]},
    {"id":"ab-6","released_from":"ab-9"},
    {"id":"ab-9","title":"container"}])");
  // ab-1 is named twice on purpose: the first pass over it fills the primary, and the second then
  // finds 42 already there.
  auto r = bind_pr_rows(rows, {"ab-1", "ab-2", "ab-3", "ab-4", "ab-5", "ab-6", "ab-9", "ab-1"}, 42, kUrl, kRepo, false);
  EXPECT_EQ(r.status, "bound");
  EXPECT_EQ(r.bindings, (std::vector<PrRowBinding>{{"ab-1", "filled_primary"},
                                                   {"ab-2", "appended_additional"},
                                                   {"ab-3", "filled_primary"},
                                                   {"ab-4", "already_done"},
                                                   {"ab-5", "already_bound"},
                                                   {"ab-6", "released"},
                                                   {"ab-9", "filled_primary"},
                                                   {"ab-1", "already_bound"}}));
  // ab-1 is listed once although it was claimed twice, and the rows that took nothing are absent.
  EXPECT_EQ(r.bound_ids(), (std::vector<std::string>{"ab-1", "ab-2", "ab-3", "ab-9"}));
  EXPECT_EQ(rows[0]["pr_number"], 42);
  EXPECT_EQ(rows[0]["pr_url"], kUrl);
  EXPECT_EQ(rows[1]["pr_number"], 7);
  // The whole text is compared, so the fields and the length of the list are fixed too; the old
  // primary 7 stays where it was.
  EXPECT_EQ(rows[1]["additional_prs"].dump(), R"([{"number":42,"url":"https://github.com/team/widgets/pull/42"}])");
  EXPECT_EQ(rows[2]["pr_number"], 42);
  // Finished and released nodes must come through without the PR being written to them.
  EXPECT_FALSE(rows[3].contains("pr_number"));
  EXPECT_FALSE(rows[5].contains("pr_number"));
}

TEST(BindPrRows, RebindMovesTheOldPrimaryFirst) {
  Rows rows = rows_of(R"([{"id":"ab-2","pr_number":7,"pr_url":"https://github.com/team/widgets/pull/7",
                           "merge_status":"MERGED","additional_prs":[{"number":8,"url":"https://github.com/team/widgets/pull/8"}]}])");
  // No URL is passed, so the new primary must store null and not keep the URL of PR 7.
  auto r = bind_pr_rows(rows, {"ab-2"}, 42, std::nullopt, kRepo, true);
  EXPECT_EQ(r.bindings, (std::vector<PrRowBinding>{{"ab-2", "appended_additional"}}));
  EXPECT_EQ(rows[0]["pr_number"], 42);
  EXPECT_TRUE(rows[0]["pr_url"].is_null());
  EXPECT_TRUE(rows[0]["merge_status"].is_null());
  // The former primary 7 goes ahead of the existing 8, so the list runs from the latest replaced
  // PR to the older entries.
  EXPECT_EQ(rows[0]["additional_prs"].dump(),
            R"([{"number":7,"url":"https://github.com/team/widgets/pull/7"},{"number":8,"url":"https://github.com/team/widgets/pull/8"}])");
}

TEST(BindClaims, ADryRunBindsInMemoryOnlyAndALiveRunWritesTheStore) {
  Rows seeded = rows_of(R"([{"id":"ab-1","title":"one"},{"id":"ab-2","title":"two"}])");
  // The store has to hold the rows before either run, since the live path looks up its refs there
  // and not in the rows passed in.
  jiv::graph_test::seed(seeded);
  Rows memory = seeded;
  auto [refusal, bound] = bind_claims(memory, jiv::graph_test::graph(), {"ab-1"}, 42, kUrl, kRepo, true);
  EXPECT_FALSE(refusal);
  EXPECT_EQ(bound, (std::vector<std::string>{"ab-1"}));
  EXPECT_EQ(memory[0]["pr_number"], 42);
  auto stored = gs::read_rows(jiv::graph_test::graph());
  ASSERT_OK(stored);
  // Passing a null default lets the check accept both a missing field and one stored as null.
  EXPECT_TRUE((*gs::find_row(*stored, "ab-1")).value("pr_number", Json()).is_null());

  Rows untouched = seeded;
  std::tie(refusal, bound) = bind_claims(untouched, jiv::graph_test::graph(), {"ab-2"}, 43, std::nullopt, kRepo, false);
  // The message is evaluated only when the expectation fails, which is exactly when refusal holds
  // a value to dereference.
  EXPECT_FALSE(refusal) << *refusal;
  EXPECT_EQ(bound, (std::vector<std::string>{"ab-2"}));
  // A live run must leave the caller's rows alone; the change shows up only when the store is read
  // again.
  EXPECT_EQ(untouched, seeded);
  stored = gs::read_rows(jiv::graph_test::graph());
  ASSERT_OK(stored);
  EXPECT_EQ((*gs::find_row(*stored, "ab-2"))["pr_number"], 43);
  EXPECT_TRUE((*gs::find_row(*stored, "ab-2"))["pr_url"].is_null());

  std::tie(refusal, bound) = bind_claims(untouched, jiv::graph_test::graph(), {"ab-7"}, 44, kUrl, kRepo, false);
  // The refusal text from the row check arrives unchanged through the store path.
  EXPECT_EQ(refusal, "unknown node: ab-7");
  EXPECT_TRUE(bound.empty());
}

TEST(Paths, NormalizeAndInsideTheRepository) {
  EXPECT_EQ(normalize_path("/a/./b/../c//"), "/a/c");
  EXPECT_EQ(normalize_path("../x"), "x");
  EXPECT_EQ(normalize_path(""), "");
  EXPECT_EQ(normalize_path("/.."), "/");
  struct Case {
    const char* cwd;  // nullptr: no cwd
    bool inside;
  } cases[] = {{"/repo", true}, {"/repo/sub/x", true}, {"/repository", false}, {"/re", false},
               {"/repo/../other", false}, {"~/repo", true}, {"~", false}, {"", true}, {nullptr, true}};
  // With HOME set to "/", "~/repo" expands to "//repo" and normalises to /repo, which is inside,
  // while "~" alone is "/" and lies outside.
  t::EnvScope home(std::map<std::string, std::optional<std::string>>{{"HOME", std::string("/")}});
  for (const auto& c : cases) {
    Json row = c.cwd ? Json{{"cwd", c.cwd}} : Json::object();
    // The root is given with a trailing slash, which must not affect the match.
    EXPECT_EQ(node_cwd_in_repo(row, "/repo/"), c.inside) << (c.cwd ? c.cwd : "(none)");
  }
  // A cwd that is not text is treated like a missing one and counts as inside.
  EXPECT_TRUE(node_cwd_in_repo(Json{{"cwd", 5}}, "/repo"));
  t::EnvScope no_home(std::map<std::string, std::optional<std::string>>{{"HOME", std::nullopt}});
  // With HOME unset the tilde is not expanded, so the path remains relative and cannot lie under
  // /repo.
  EXPECT_FALSE(node_cwd_in_repo(Json{{"cwd", "~/repo"}}, "/repo"));
}

}  // namespace
}  // namespace jiv::backlog::binding
