/*
 * Checks how tracker items become backlog rows and how the last good snapshot is cached and
 * replayed. A table-backed tracker supplies items, sidecars and failures and records what it was
 * asked, so tests can compare both the JSON built and the calls made; two others use sidecar files
 * and the graph backend. Row tests mostly go through a helper that expects success, while failure
 * tests call `build` directly. Cache tests drive `door_snapshot` and look at files under the test
 * tree's sidecar root. The variables that pick the cache scope are process-wide, so the tests that
 * set them unset them again.
 */
#include "tracker/snapshot/snapshot.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "base/time_text/time_text.h"
#include "board/scope/scope.h"
#include "graph/store/testing/graph_test_util.h"
#include "tracker/core/testing/table_tracker.h"
#include "tracker/graph/graph_tracker.h"

namespace fs = std::filesystem;
namespace snapshot = jiv::tracker::snapshot;
using jiv::json_text::compact_dumps;
using jiv::tracker::Candidate;
using jiv::tracker::Json;
using jiv::tracker::State;
using jiv::tracker::TrackerError;
using jiv::tracker::testing::candidate;
using jiv::tracker::testing::item;
using jiv::tracker::testing::TableTracker;

namespace {

// Flattens the entries to "id/status" strings, so one comparison covers which rows exist, their
// order and their status. `at` throws when a row lacks either member.
std::vector<std::string> entry_ids(const Json& snap) {
  std::vector<std::string> out;
  for (const auto& e : snap.at("entries")) out.push_back(e.at("id").get<std::string>() + "/" + e.at("status").get<std::string>());
  return out;
}

// Builds under the tracker's own backend name. A failure is recorded without stopping the test,
// and the null returned then makes a later `at` throw. The error is read only when the expectation
// fails, so a good result is not asked for one.
Json built(const TableTracker& t) {
  auto snap = snapshot::build(t, t.backend);
  EXPECT_TRUE(snap) << snap.error().message();
  return snap ? *snap : Json();
}

// Spelled out by hand rather than taken from `cache_path`, so that PlaceAndName compares two
// independent paths.
fs::path cache_dir() { return jiv::testing::tree() / "home/.jiv/sidecar/.snapshot"; }

// Dereferences without a check: the stamp must parse, so pass literals only.
jiv::time_text::Clock::time_point at(const char* stamp) { return *jiv::time_text::parse_rfc3339(stamp); }

}  // namespace

// One row of each shape: an open item with a sidecar, the four-member row of a closed blocker, and
// a closed item with "completed_at" right after "status".
TEST(TrackerSnapshot, TheThreeRowShapesInOrder) {
  TableTracker t;
  Candidate open = candidate("acme/web#1", State::open, "p1");
  // Gives the slug "fix-login-page": lower case, with "the" and the "!" gone.
  open.node.title = "Fix the Login page!";
  open.node.parent = "acme/web#9";
  // Not in the open list, so `build` reads it from `items` and adds a row because it is closed.
  open.node.blocked_by = {"acme/web#2"};
  open.node.details = "body";
  open.node.url = "https://github.com/acme/web/issues/1";
  open.node.size = "3";
  open.rank = 2;
  open.created_at = "2024-05-01T09:30:00Z";
  t.open = {open};
  t.items["acme/web#2"] = item("acme/web#2", State::closed);
  // The differing "id" is dropped without a warning, which is why "errors" stays empty.
  // "plan_path" does two jobs: it makes the status "ready" and is appended after "size", the last
  // member of the tracker's row.
  t.sidecars["acme/web#1"] = Json{{"id", "acme/web#77"}, {"plan_path", "plans/login.md"}};
  Candidate closed = candidate("acme/web#3", State::closed, "p3");
  closed.closed_at = "2024-05-10T00:00:00Z";
  t.closed = {closed};

  // Compared as text, so the order of the members counts as well as their values. The closed item
  // has no title and therefore an empty slug.
  EXPECT_EQ(compact_dumps(built(t)),
            R"({"backend":"github","entries":[)"
            R"({"id":"acme/web#1","slug":"fix-login-page","title":"Fix the Login page!","state":"open","status":"ready",)"
            R"("priority":"p1","rank":2.0,"created_at":"2024-05-01T09:30:00Z","parent":"acme/web#9",)"
            R"("blocked_by":["acme/web#2"],"details":"body","url":"https://github.com/acme/web/issues/1","size":"3",)"
            R"("plan_path":"plans/login.md"},)"
            R"({"id":"acme/web#2","state":"closed","status":"done","completed_at":"closed"},)"
            R"({"id":"acme/web#3","slug":"","title":null,"state":"closed","status":"done",)"
            R"("completed_at":"2024-05-10T00:00:00Z","priority":"p3","rank":null,"created_at":null,"parent":null,)"
            R"("blocked_by":[],"details":null,"url":null,"size":null}],"errors":[]})");
  // The window is asked for once, with the value of `kClosedWindowDays`.
  EXPECT_EQ(t.closed_asks, (std::vector<std::uint32_t>{14}));
}

TEST(TrackerSnapshot, OpenStatusFromTheSidecar) {
  struct Case {
    Json sidecar;
    const char* status;
  };
  // A non-zero integer "pr_number" wins over a plan, and a negative one counts. A string, a float
  // or a number past the signed 64-bit range, such as 2^64 - 1, is not taken as an integer and
  // falls through to the plan check. The plan must be a non-empty string; otherwise the status is
  // "idea".
  const Case cases[] = {
      {Json::object(), "idea"},
      {Json{{"pr_number", 0}}, "idea"},
      {Json{{"pr_number", 0}, {"plan_path", "p.md"}}, "ready"},
      {Json{{"pr_number", 42}, {"plan_path", "p.md"}}, "in_review"},
      {Json{{"pr_number", -3}}, "in_review"},
      {Json{{"pr_number", "42"}}, "idea"},
      {Json{{"pr_number", 42.0}}, "idea"},
      {Json{{"pr_number", 18446744073709551615ull}}, "idea"},
      {Json{{"pr_number", nullptr}, {"plan_path", ""}}, "idea"},
      {Json{{"plan_path", 5}}, "idea"},
      {Json{{"plan_path", "plans/x.md"}}, "ready"},
  };
  for (const auto& c : cases) {
    TableTracker t;
    t.open = {candidate("N1")};
    t.sidecars["N1"] = c.sidecar;
    // The sidecar is printed on failure, since the cases carry no names.
    EXPECT_EQ(built(t).at("entries").at(0).at("status"), c.status) << compact_dumps(c.sidecar);
  }
}

TEST(TrackerSnapshot, ClosedBlockersAreReadInAscendingOrder) {
  TableTracker t;
  Candidate a = candidate("A");
  a.node.blocked_by = {"Z", "B", "A2", "C", "Y"};
  // Both open and a blocker of "A": its id is in the open set, so it gets its open row and is not
  // read.
  Candidate a2 = candidate("A2");
  // "B" is named by both open items. The blockers are gathered in an ordered set, so {Z, B, C, Y}
  // and {B, D} become B, C, D, Y, Z, with one read and at most one row each.
  a2.node.blocked_by = {"B", "D"};
  t.open = {a, a2};
  t.items["B"] = item("B", State::closed);
  t.items["D"] = item("D", State::closed);
  t.items["Z"] = item("Z", State::open);
  t.read_fails = {"C"};  // "Y" is not found at all
  const Json snap = built(t);
  // Open blockers are not read; each other blocker once, in byte order.
  EXPECT_EQ(t.reads, (std::vector<std::string>{"B", "C", "D", "Y", "Z"}));
  // A failed read and an open blocker give no row, and no warning.
  EXPECT_EQ(entry_ids(snap), (std::vector<std::string>{"A/idea", "A2/idea", "B/done", "D/done"}));
  EXPECT_EQ(snap.at("errors"), Json::array());
}

// "B" arrives by two ways, as a blocker of an open item and through the closed window, and `build`
// does not join them. Code that reads the entries can therefore meet the same id twice.
TEST(TrackerSnapshot, AClosedBlockerClosedRecentlyIsListedTwice) {
  TableTracker t;
  Candidate a = candidate("A");
  a.node.blocked_by = {"B"};
  t.open = {a};
  t.items["B"] = item("B", State::closed);
  Candidate b = candidate("B", State::closed);
  b.node.title = "Old work";
  t.closed = {b};
  const Json snap = built(t);
  EXPECT_EQ(entry_ids(snap), (std::vector<std::string>{"A/idea", "B/done", "B/done"}));
  // The blocker row holds just "id", "state", "status" and "completed_at"; the title and slug come
  // only with the row from the window.
  EXPECT_EQ(snap.at("entries").at(1).size(), 4u);
  EXPECT_EQ(snap.at("entries").at(2).at("slug"), "old-work");
}

TEST(TrackerSnapshot, IdsWithAColonAreSkippedWithAWarning) {
  TableTracker t;
  // The colon check comes before the sidecar lookup and only skips the one item, so "ok" after it
  // still gets its row.
  t.open = {candidate("a:b"), candidate("ok")};
  t.closed = {candidate("c:d", State::closed)};
  const Json snap = built(t);
  EXPECT_EQ(entry_ids(snap), (std::vector<std::string>{"ok/idea"}));
  EXPECT_EQ(snap.at("errors"), (Json{"skipped id containing ':': a:b", "skipped id containing ':': c:d"}));
  // Their sidecars are never asked for.
  EXPECT_EQ(t.sidecar_asks, (std::vector<std::string>{"ok"}));
}

TEST(TrackerSnapshot, SidecarMergeDropsTrackerFieldsAndKeepsPlaces) {
  TableTracker t;
  Candidate open = candidate("O");
  open.node.title = "Tracker title";
  t.open = {open};
  t.closed = {candidate("C", State::closed)};
  // Three keys name tracker fields and give a warning each; "id" goes silently. "completed_at" is
  // not in the tracker's field list, so it passes even on an open row.
  t.sidecars["O"] = Json{{"title", "Sidecar title"}, {"cwd", "/src"}, {"id", "X"}, {"completed_at", "2024-01-01"},
                         {"slug", "s"}, {"closed_at", "x"}};
  // Without a closing time the row starts with "completed_at" as "closed". The "pr_number" is
  // merged but does not make the status "in_review", because closed items get "done" without a
  // look at the sidecar.
  t.sidecars["C"] = Json{{"pr_number", 5}, {"completed_at", "2024-05-02T00:00:00Z"}};
  const Json snap = built(t);
  const Json& o = snap.at("entries").at(0);
  EXPECT_EQ(o.at("title"), "Tracker title");
  EXPECT_EQ(o.at("id"), "O");
  EXPECT_EQ(compact_dumps(o.at("cwd")), R"("/src")");
  // On an open row "completed_at" is new, so it goes at the end.
  EXPECT_EQ((std::prev(o.end())).key(), "completed_at");
  const Json& c = snap.at("entries").at(1);
  // A closed row without a closing time says "closed"; the sidecar's time replaces it in place.
  EXPECT_EQ(c.at("completed_at"), "2024-05-02T00:00:00Z");
  std::vector<std::string> keys;
  for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "slug", "title", "state", "status", "completed_at", "priority", "rank",
                                            "created_at", "parent", "blocked_by", "details", "url", "size", "pr_number"}));
  EXPECT_EQ(c.at("status"), "done");
  // The warnings follow the sidecar's own member order, not the order of the tracker's field list.
  EXPECT_EQ(snap.at("errors"), (Json{R"(sidecar key "title" names a tracker field; dropped)",
                                     R"(sidecar key "slug" names a tracker field; dropped)",
                                     R"(sidecar key "closed_at" names a tracker field; dropped)"}));
}

// Repeats the field list of `merge_sidecar` by hand. Removing a field there fails this test, but
// one added there is covered only once it is added here and the count is raised.
TEST(TrackerSnapshot, MergeNamesEveryTrackerField) {
  const char* fields[] = {"title", "state",    "status", "parent", "details", "blocked_by", "created_at",
                          "closed_at", "priority", "size",   "rank",   "slug",    "url"};
  Json sidecar = Json::object();
  for (const char* f : fields) sidecar[f] = 1;
  // Not a tracker field, so it is the one member that reaches the row.
  sidecar["pr_url"] = "u";
  Json row = Json{{"id", "N"}};
  std::vector<std::string> warnings;
  snapshot::merge_sidecar(row, sidecar, warnings);
  EXPECT_EQ(compact_dumps(row), R"({"id":"N","pr_url":"u"})");
  ASSERT_EQ(warnings.size(), 13u);
  EXPECT_EQ(warnings[12], R"(sidecar key "url" names a tracker field; dropped)");
}

// The first three blocks end `build` with the tracker's own message unchanged; the last turns the
// failure into a warning.
TEST(TrackerSnapshot, Failures) {
  {
    TableTracker t;
    t.open_fails = TrackerError::backend("gh issue list failed for acme/web: boom");
    auto snap = snapshot::build(t, "github");
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().message(), "gh issue list failed for acme/web: boom");
  }
  {
    TableTracker t;
    t.open = {candidate("A"), candidate("B")};
    // "A" has already been turned into a row by then, but the error replaces the whole result and
    // no partial snapshot comes back.
    t.sidecar_fails.emplace("B", TrackerError::backend("sidecar unreadable for B: bad"));
    auto snap = snapshot::build(t, "github");
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().message(), "sidecar unreadable for B: bad");
  }
  {
    TableTracker t;
    t.open = {candidate("A")};
    t.closed = {candidate("C", State::closed)};
    // The window itself was listed, so this is no warning: a closed item's sidecar failure ends
    // the build just as an open item's does.
    t.sidecar_fails.emplace("C", TrackerError::backend("sidecar unreadable for C: bad"));
    auto snap = snapshot::build(t, "github");
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().message(), "sidecar unreadable for C: bad");
  }
  {
    TableTracker t;
    t.open = {candidate("A")};
    // Only the listing of closed items may fail without losing the snapshot; the open rows are
    // kept.
    t.closed_fails = TrackerError::not_found("window");
    const Json snap = built(t);
    EXPECT_EQ(entry_ids(snap), (std::vector<std::string>{"A/idea"}));
    EXPECT_EQ(snap.at("errors"), (Json{"closed window failed: not found: window"}));
  }
}

TEST(TrackerSnapshot, SidecarFileFailureFailsTheSnapshot) {
  // The default sidecar: the file store under the state root.
  struct FileTracker : TableTracker {
    // Goes past the table to the base class, so the sidecar is read from disk.
    jiv::Result<Json, TrackerError> sidecar(std::string_view id) const override { return Tracker::sidecar(id); }
  } t;
  t.open = {candidate("acme/web#1")};
  // The file name is the encoded id: "/" becomes "%2F" and "#" becomes "%23".
  jiv::testing::write_file(jiv::testing::tree() / "home/.jiv/sidecar/acme%2Fweb%231.json", "{not json");
  auto snap = snapshot::build(t, "github");
  ASSERT_FALSE(snap);
  // `rfind` from position 0 is a prefix test; the parser's wording after the prefix is left open.
  EXPECT_EQ(snap.error().message().rfind("sidecar unreadable for acme/web#1: ", 0), 0u) << snap.error().message();
  // The same tracker now succeeds, so the earlier failure was not remembered.
  jiv::testing::write_file(jiv::testing::tree() / "home/.jiv/sidecar/acme%2Fweb%231.json", R"({"pr_number": 12})");
  ASSERT_OK_AND_ASSIGN(Json good, snapshot::build(t, "github"));
  EXPECT_EQ(good.at("entries").at(0).at("status"), "in_review");
}

TEST(TrackerSnapshot, OverTheGraphBackend) {
  // Fourteen days back from here is 2024-05-01. "D1", closed on 2024-05-10, falls inside the
  // window; "B1", closed on 2024-03-01, falls outside and appears only as the blocker of "N1".
  jiv::time_text::testing::FixedClock clock(at("2024-05-15T00:00:00Z"));
  jiv::graph_test::seed_at(jiv::org_board::scope::graph_json_path(),
                           {Json{{"id", "B1"}, {"title", "Blocker"}, {"status", "done"}, {"completed_at", "2024-03-01T00:00:00Z"}},
                            Json{{"id", "N1"}, {"title", "Planned work"}, {"plan_path", "plans/n1.md"}, {"blocked_by", Json::array({"B1"})}},
                            Json{{"id", "N2"}, {"title", "In review"}, {"pr_number", 42}},
                            Json{{"id", "N3"}, {"title", "Just an idea"}},
                            Json{{"id", "D1"}, {"title", "Shipped"}, {"status", "done"}, {"completed_at", "2024-05-10T00:00:00Z"}, {"pr_number", 40}}});
  jiv::tracker::GraphTracker t;
  ASSERT_OK_AND_ASSIGN(Json snap, snapshot::build(t, "graph"));
  EXPECT_EQ(snap.at("backend"), "graph");
  EXPECT_EQ(entry_ids(snap), (std::vector<std::string>{"N1/ready", "N2/in_review", "N3/idea", "B1/done", "D1/done"}));
  EXPECT_EQ(snap.at("entries").at(0).at("plan_path"), "plans/n1.md");
  EXPECT_EQ(snap.at("entries").at(1).at("pr_number"), 42);
  EXPECT_EQ(snap.at("entries").at(4).at("completed_at"), "2024-05-10T00:00:00Z");
  // The pull request number is carried over, yet the row stays "done".
  EXPECT_EQ(snap.at("entries").at(4).at("pr_number"), 40);
  EXPECT_EQ(snap.at("errors"), Json::array());
}

TEST(TrackerSnapshotCache, PlaceAndName) {
  const fs::path dir = cache_dir();
  // The "/" of the scope is encoded, so the repository name adds no directory level.
  EXPECT_EQ(snapshot::cache_path("github", "acme/web"), dir / "github-acme%2Fweb.json");
  EXPECT_EQ(snapshot::cache_path("graph", ""), dir / "graph-.json");
  // No cache without a working directory.
  const fs::path gone = jiv::testing::tree() / "gone";
  fs::create_directories(gone);
  // Must be taken before the move: once the directory is removed, the current path can no longer
  // be read.
  const fs::path saved = fs::current_path();
  fs::current_path(gone);
  fs::remove(gone);
  const auto without = snapshot::cache_path("graph", "");
  // Restored before the expectation, since the working directory belongs to the whole process and
  // later tests need a valid one.
  fs::current_path(saved);
  EXPECT_FALSE(without);
}

TEST(TrackerSnapshotCache, ScopeComesFromTheBackendsVariableUnchanged) {
  setenv("JIV_TRACKER_GITHUB_REPO", "acme/web", 1);
  // The leading space must survive: the value is not trimmed.
  setenv("JIV_TRACKER_LINEAR_TEAM", " ENG", 1);
  EXPECT_EQ(snapshot::scope_of("github"), "acme/web");
  EXPECT_EQ(snapshot::scope_of("linear"), " ENG");
  EXPECT_EQ(snapshot::scope_of("graph"), "");
  // The byte 0xff occurs nowhere in valid UTF-8, so the scope falls back to empty.
  setenv("JIV_TRACKER_LINEAR_TEAM", "\xff", 1);
  EXPECT_EQ(snapshot::scope_of("linear"), "");
  unsetenv("JIV_TRACKER_GITHUB_REPO");
  unsetenv("JIV_TRACKER_LINEAR_TEAM");
  EXPECT_EQ(snapshot::scope_of("github"), "");
}

TEST(TrackerSnapshotCache, AFreshSnapshotIsCachedCompactly) {
  // The quarter second is there to be lost: "taken_at" is written in whole seconds.
  jiv::time_text::testing::FixedClock clock(at("2024-05-01T09:30:00.250Z"));
  setenv("JIV_TRACKER_GITHUB_REPO", "acme/web", 1);
  TableTracker t;
  t.open = {candidate("acme/web#1")};
  // Caching does not depend on `stale_ok`; that flag matters only once the build has failed.
  const Json answer = snapshot::door_snapshot(t, "github", false);
  unsetenv("JIV_TRACKER_GITHUB_REPO");
  EXPECT_EQ(answer, built(t));
  // The stamp belongs to the wrapper in the cache file, not to the fresh answer.
  EXPECT_FALSE(answer.contains("taken_at"));
  EXPECT_EQ(jiv::testing::read_file(cache_dir() / "github-acme%2Fweb.json"),
            R"({"taken_at":"2024-05-01T09:30:00Z","snapshot":)" + compact_dumps(answer, false) + "}");
  // Only the cache file is left: the temporary was renamed onto it.
  EXPECT_EQ(jiv::testing::files_under(cache_dir()), (std::vector<fs::path>{cache_dir() / "github-acme%2Fweb.json"}));
}

TEST(TrackerSnapshotCache, FailingTrackerAnswers) {
  TableTracker good;
  good.backend = "graph";
  good.open = {candidate("N1")};
  {
    // Lives only for this block. The later "stale_since" must therefore come from the cached
    // "taken_at", not from the time of the failing call.
    jiv::time_text::testing::FixedClock clock(at("2024-05-01T09:30:00Z"));
    (void)snapshot::door_snapshot(good, "graph", true);
  }
  // Shares nothing with `good` but the backend name, which is enough to find the same cache file.
  TableTracker bad;
  bad.backend = "graph";
  bad.open_fails = TrackerError::backend("graph at x could not be read: boom");
  // Stale answers only when allowed.
  EXPECT_EQ(compact_dumps(snapshot::door_snapshot(bad, "graph", false)),
            R"({"error":"graph at x could not be read: boom"})");
  EXPECT_EQ(compact_dumps(snapshot::door_snapshot(bad, "graph", true)),
            R"({"backend":"graph","entries":[{"id":"N1","slug":"","title":null,"state":"open","status":"idea",)"
            R"("priority":"p2","rank":null,"created_at":null,"parent":null,"blocked_by":[],"details":null,)"
            R"("url":null,"size":null}],"errors":["graph at x could not be read: boom"],)"
            R"("stale_since":"2024-05-01T09:30:00Z"})");
  bad.open_fails = TrackerError::not_found("N7");
  EXPECT_EQ(compact_dumps(snapshot::door_snapshot(bad, "graph", false)), R"({"error":"not found: N7"})");
  // Another scope has no cache yet.
  EXPECT_EQ(compact_dumps(snapshot::door_snapshot(bad, "github", true)), R"({"error":"not found: N7"})");
}

TEST(TrackerSnapshotCache, CachedDocumentCases) {
  struct Case {
    const char* name;
    const char* cache;  ///< null: no cache file
    const char* want;
  };
  // A usable cache is an object with a string "taken_at" and a "snapshot" member; "T0" shows that
  // only the type of the stamp is checked. A snapshot that is not an object is returned as it is,
  // without the failure message or "stale_since".
  const Case cases[] = {
      {"no cache", nullptr, R"({"error":"down"})"},
      {"errors missing", R"({"taken_at":"T0","snapshot":{"backend":"graph","entries":[]}})",
       R"({"backend":"graph","entries":[],"errors":["down"],"stale_since":"T0"})"},
      {"errors not a list, stale_since replaced in place",
       R"({"taken_at":"T1","snapshot":{"stale_since":"old","errors":"x"}})", R"({"stale_since":"T1","errors":"x"})"},
      {"snapshot not an object", R"({"taken_at":"T2","snapshot":[1,2]})", "[1,2]"},
      {"taken_at a number", R"({"taken_at":5,"snapshot":{"errors":[]}})", R"({"error":"down"})"},
      {"no snapshot member", R"({"taken_at":"T3"})", R"({"error":"down"})"},
      {"not JSON", R"({"taken_at":)", R"({"error":"down"})"},
      {"not an object", R"(["T4"])", R"({"error":"down"})"},
  };
  TableTracker bad;
  bad.backend = "graph";
  bad.open_fails = TrackerError::backend("down");
  for (const auto& c : cases) {
    // Clears what the previous case left, so the case without a cache really has none; removing a
    // missing file is no error.
    fs::remove(cache_dir() / "graph-.json");
    if (c.cache) jiv::testing::write_file(cache_dir() / "graph-.json", c.cache);
    EXPECT_EQ(compact_dumps(snapshot::door_snapshot(bad, "graph", true)), c.want) << c.name;
  }
}

TEST(TrackerSnapshotCache, AWriteThatFailsLeavesTheCacheAndStillAnswers) {
  TableTracker t;
  t.backend = "graph";
  t.open = {candidate("N1")};
  // The temporary is this process's own; with a directory in its place the write fails.
  const fs::path temp = cache_dir() / (".tmp-snapshot-" + std::to_string(::getpid()));
  // Also creates the cache directory, so what fails is the write to the temporary and not the step
  // before it.
  fs::create_directories(temp);
  EXPECT_EQ(snapshot::door_snapshot(t, "graph", false), built(t));
  EXPECT_FALSE(fs::exists(cache_dir() / "graph-.json"));
  fs::remove(temp);
  // A file where the cache directory goes: no cache, the same answer.
  fs::remove_all(cache_dir());
  // Here `create_directories` fails, and the cache write ends before any temporary is made.
  jiv::testing::write_file(cache_dir(), "in the way");
  EXPECT_EQ(snapshot::door_snapshot(t, "graph", false), built(t));
  EXPECT_EQ(jiv::testing::read_file(cache_dir()), "in the way");
}
