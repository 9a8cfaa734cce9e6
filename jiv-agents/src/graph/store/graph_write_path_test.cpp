// The write path decides from the two row sets which rows to write and writes
// only those. Each case here runs a mutation through the verb frame and checks
// the stored rows against a fresh store into which the same result was
// published whole, so a row the diff wrongly skipped shows as a difference.

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"
#include "graph/store/internal/export_cache.h"
#include "graph/store/table_bridge.h"
#include "graph/store/testing/graph_test_util.h"

namespace write_path_test {

namespace gs = jiv::graph_store;
namespace fs = std::filesystem;
using gs::Json;
using gs::Rows;
using jiv::Result;
using namespace std::chrono_literals;

Json parse(const std::string& text) { return Json::parse(text); }

// Reads the stored rows back through a read connection. A failure is recorded as a test failure
// and yields an empty set, because a fatal assertion cannot be used in a function that returns a
// value.
Rows exported(const fs::path& graph_path) {
  auto conn = jiv::backlog::read_connection(graph_path);
  EXPECT_OK(conn);
  if (!conn) return {};
  auto rows = jiv::backlog::export_rows(*conn);
  EXPECT_OK(rows);
  return rows ? *rows : Rows{};
}

// The reference points into the rows passed in, or to a static null when the id is not there, so
// the caller must keep the rows alive for as long as it uses the result.
const Json& row_of(const Rows& rows, const char* id) {
  static const Json none = nullptr;
  const Json* r = gs::find_row(rows, id);
  return r ? *r : none;
}

// Publishes `rows` whole into a store of its own and returns what it holds.
Rows published_whole(const Rows& rows, const std::string& name) {
  fs::path other = jiv::testing::tree() / name / "graph.json";
  fs::create_directories(other.parent_path());
  auto written = jiv::backlog::authoritative_sync(other, {}, rows);
  EXPECT_OK(written);
  return exported(other);
}

// Every stored row, as text, the same in both stores.
void expect_same_rows(const Rows& got, const Rows& whole) {
  // Stops this helper before the loop can index past the shorter set; the calling test carries on.
  // Rows are compared by position, so order counts as well as content.
  ASSERT_EQ(got.size(), whole.size());
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(gs::to_python_json(got[i]), gs::to_python_json(whole[i])) << "row " << i;
}

// Turns a plain edit into a mutation step that answers write even when the edit changed nothing;
// whether a row is written is then for the diff to decide. The step keeps its own copy of the
// function.
gs::MutationStep edit(std::function<void(Rows&)> f) {
  return [f](Rows& rows) -> Result<gs::StepAnswer, gs::StoreError> {
    f(rows);
    return gs::StepAnswer::write;
  };
}

// Stored and read status are given apart because a blocked dependant can be stored as ready and
// shown as blocked only when read. In the deferral case d-1 is stored ready, yet reads as blocked
// with blocked-by-deferred:b-1.
struct Case {
  const char* name;
  std::vector<const char*> seed;
  std::function<void(Rows&)> change;
  const char* watched;        // a row the change does not edit but whose derived state moves
  const char* stored_status;  // its stored status afterwards
  const char* read_status;    // its status as read (readiness overlay applied)
  const char* read_reason;    // its blocked reason as read, or null
};

TEST(WritePath, DerivedChangesLandAsAWholePublishWouldStoreThem) {
  const char* done = "2030-01-01T00:00:00+00:00";
  // Each change edits one row and watches another. In the last two cases d-1 names s-1 as its
  // blocker, but what holds it is the end of the chain: with s-1 to s-2 to s-3, completing s-3
  // frees d-1, and pointing s-2 at s-3 turns the reason into blocked-by:s-3.
  std::vector<Case> cases = {
      {"completing the last open child rolls the parent up",
       {R"({"id":"e-1","title":"Epic"})",
        R"({"id":"c-1","title":"First","parent":"e-1","completed_at":"2029-01-01T00:00:00+00:00"})",
        R"({"id":"c-2","title":"Second","parent":"e-1"})"},
       [&](Rows& rows) { (*gs::find_row(rows, "c-2"))["completed_at"] = done; },
       "e-1",
       "done",
       "done",
       nullptr},
      {"completing a blocker makes its dependant ready",
       {R"({"id":"b-1","title":"Blocker"})", R"({"id":"d-1","title":"Dependant","blocked_by":["b-1"]})"},
       [&](Rows& rows) { (*gs::find_row(rows, "b-1"))["completed_at"] = done; },
       "d-1",
       "ready",
       "ready",
       nullptr},
      {"deferring a blocker changes the dependant's reason",
       {R"({"id":"b-1","title":"Blocker"})", R"({"id":"d-1","title":"Dependant","blocked_by":["b-1"]})"},
       [&](Rows& rows) { (*gs::find_row(rows, "b-1"))["deferred_at"] = done; },
       "d-1",
       "ready",
       "blocked",
       "blocked-by-deferred:b-1"},
      {"completing the live end of a supersession chain frees the dependant",
       {R"({"id":"s-1","title":"Old","superseded_by":"s-2"})", R"({"id":"s-2","title":"Newer","superseded_by":"s-3"})",
        R"({"id":"s-3","title":"Newest"})", R"({"id":"d-1","title":"Dependant","blocked_by":["s-1"]})"},
       [&](Rows& rows) { (*gs::find_row(rows, "s-3"))["completed_at"] = done; },
       "d-1",
       "ready",
       "ready",
       nullptr},
      {"extending a supersession chain moves the dependant's blocker",
       {R"({"id":"s-1","title":"Old","superseded_by":"s-2"})", R"({"id":"s-2","title":"Newer"})",
        R"({"id":"s-3","title":"Newest"})", R"({"id":"d-1","title":"Dependant","blocked_by":["s-1"]})"},
       [&](Rows& rows) { (*gs::find_row(rows, "s-2"))["superseded_by"] = "s-3"; },
       "d-1",
       "ready",
       "blocked",
       "blocked-by:s-3"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path graph_path = jiv::testing::tree() / ("case-" + std::to_string(n)) / "graph.json";
    fs::create_directories(graph_path.parent_path());
    Rows fresh;
    for (const char* t : c.seed) fresh.push_back(parse(t));
    gs::apply_defaults(fresh, false);
    ASSERT_OK(gs::mutate_rows(graph_path, 5s, std::nullopt, nullptr, edit([&](Rows& rows) {
                                for (auto& r : fresh) rows.push_back(r);
                              })));
    auto out = gs::mutate_rows(graph_path, 5s, std::nullopt, nullptr, edit(c.change));
    ASSERT_OK(out);
    ASSERT_TRUE(out->has_value());
    Rows got = exported(graph_path);
    expect_same_rows(got, published_whole((*out)->rows, "whole-" + std::to_string(n)));
    // Checked on the exported row, before the readiness overlay; the read_rows check further down
    // sees the same row with the overlay applied.
    EXPECT_EQ(row_of(got, c.watched)["status"], c.stored_status);
    auto read = gs::read_rows(graph_path);
    ASSERT_OK(read);
    const Json& shown = row_of(*read, c.watched);
    EXPECT_EQ(shown["status"], c.read_status);
    EXPECT_EQ(shown["blocked_reason"], c.read_reason ? Json(c.read_reason) : Json(nullptr));
    // The version names the rows the mutation returned.
    auto v = jiv::backlog::version(graph_path);
    ASSERT_OK(v);
    EXPECT_EQ(*v, jiv::backlog::content_version((*out)->rows));
    ++n;
  }
}

TEST(WritePath, ALargeGraphLandsAsAWholePublishWouldStoreIt) {
  // Large enough for the stored rows to be settled on a second thread.
  fs::path graph_path = jiv::graph_test::graph();
  Rows fresh;
  // Every tenth node is a parent and the nine after it are its children. For i = 24 the parent is
  // 10000 + 24 - 4, n-10020, and since 24 % 7 is 3 it is also blocked by n-10023.
  for (int i = 0; i < 2100; ++i) {
    Json r = Json::object();
    r["id"] = "n-" + std::to_string(10000 + i);
    r["title"] = "Node " + std::to_string(i);
    if (i % 10 != 0) r["parent"] = "n-" + std::to_string(10000 + i - i % 10);
    if (i % 7 == 3) r["blocked_by"] = Json::array({"n-" + std::to_string(10000 + i - 1)});
    fresh.push_back(std::move(r));
  }
  jiv::graph_test::seed(fresh);
  auto out = gs::mutate_rows(graph_path, 30s, std::nullopt, nullptr, edit([](Rows& rows) {
                               // Completes all nine children of n-10020, so the parent rolls up to
                               // done. The one blocker link out of these nodes runs from n-10023
                               // to n-10024, inside the group, so no other row's readiness moves.
                               for (int k = 1; k < 10; ++k)
                                 (*gs::find_row(rows, "n-" + std::to_string(10020 + k)))["completed_at"] =
                                     "2030-01-01T00:00:00+00:00";
                             }));
  ASSERT_OK(out);
  Rows got = exported(graph_path);
  EXPECT_EQ(row_of(got, "n-10020")["status"], "done");
  // Touched are the rows whose status moved against the prior statuses: the
  // completed children and their parent, nothing else.
  std::vector<std::string> touched;
  for (const auto& r : got)
    if (r.contains("touched_at") && r["touched_at"].is_string()) touched.push_back(r["id"].get<std::string>());
  // The parent and its nine children, n-10020 to n-10029, in row order. A stamp left by the
  // seeding would show up here as an extra id.
  std::vector<std::string> expected;
  for (int k = 0; k < 10; ++k) expected.push_back("n-" + std::to_string(10020 + k));
  EXPECT_EQ(touched, expected);
  expect_same_rows(got, published_whole((*out)->rows, "whole"));
}

TEST(WritePath, ARefusalOnALargeGraphWritesNothing) {
  // Large enough for the stored rows' strands to run beside the rows' own when
  // the refusal returns.
  fs::path graph_path = jiv::graph_test::graph();
  Rows fresh;
  for (int i = 0; i < 600; ++i)
    fresh.push_back(Json{{"id", "n-" + std::to_string(1000 + i)}, {"title", "Node " + std::to_string(i)}});
  jiv::graph_test::seed(fresh);
  Rows before = exported(graph_path);
  // A title of one blank counts as missing, so the edit to a row in the middle of the graph is
  // refused and the whole mutation returns an error.
  auto out = gs::mutate_rows(graph_path, 30s, std::nullopt, nullptr,
                             edit([](Rows& rows) { (*gs::find_row(rows, "n-1300"))["title"] = " "; }));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, gs::StoreError::Kind::MissingValue);
  expect_same_rows(exported(graph_path), before);
}

TEST(WritePath, ParentChildListFollowsAChildsReadiness) {
  fs::path graph_path = jiv::graph_test::graph();
  jiv::graph_test::seed({parse(R"({"id":"e-1","title":"Epic"})"), parse(R"({"id":"b-1","title":"Blocker"})"),
                         parse(R"({"id":"c-1","title":"Child","parent":"e-1","blocked_by":["b-1"]})")});
  // Returning by value copies the status while the temporary rows are still alive; a reference
  // would dangle once the call ends.
  auto kid_status = [&] { return row_of(exported(graph_path), "e-1")["children"][0]["status"]; };
  EXPECT_EQ(kid_status(), "blocked");
  // Only b-1 is edited. The stored e-1 embeds its child's status in its children list, so it has
  // to be rewritten although the step touches neither e-1 nor c-1.
  auto out = gs::mutate_rows(graph_path, 5s, std::nullopt, nullptr, edit([](Rows& rows) {
                               (*gs::find_row(rows, "b-1"))["completed_at"] = "2030-01-01T00:00:00+00:00";
                             }));
  ASSERT_OK(out);
  EXPECT_EQ(kid_status(), "ready");
  expect_same_rows(exported(graph_path), published_whole((*out)->rows, "whole"));
}

TEST(WritePath, AWriterBetweenTheReadAndTheLockIsKeptAndTheStepRunsAgain) {
  fs::path graph_path = jiv::graph_test::graph();
  jiv::graph_test::seed({parse(R"({"id":"n-1","title":"One"})"), parse(R"({"id":"n-2","title":"Two"})")});
  // Counts the attempts so that the competing write happens in the first one alone; otherwise
  // every attempt would be overtaken.
  int steps = 0;
  auto out = gs::mutate_rows(graph_path, 5s, std::nullopt, nullptr, edit([&](Rows& rows) {
                               if (steps++ == 0) {
                                 // Another writer commits after this attempt's read, before its lock.
                                 auto other = jiv::backlog::mutate_single_row(
                                     graph_path, "rank", [](Rows& rs) -> Result<bool, jiv::backlog::DbError> {
                                       (*gs::find_row(rs, "n-2"))["rank"] = 7.0;
                                       return true;
                                     });
                                 ASSERT_OK(other);
                               }
                               (*gs::find_row(rows, "n-1"))["title"] = "One, renamed";
                             }));
  ASSERT_OK(out);
  // The first attempt worked on rows that were out of date by the time it had the lock, so the
  // step runs again on fresh ones. Steps with side effects must allow for that, as this counter
  // shows.
  EXPECT_EQ(steps, 2);
  Rows got = exported(graph_path);
  EXPECT_EQ(row_of(got, "n-1")["title"], "One, renamed");
  EXPECT_EQ(row_of(got, "n-2")["rank"], 7.0);
  expect_same_rows(got, published_whole((*out)->rows, "whole"));
}

TEST(WritePath, TouchedStampFollowsTheCurationKeyAfterDefaults) {
  // The flag says whether n-1 should carry a touched_at stamp afterwards. Renaming leaves no
  // stamp, while a new rank, size or priority and a dropped parent do. The comparison comes after
  // defaults are filled in: dropping the default priority gives it back and counts as no change,
  // but an explicit null does count.
  struct TouchCase {
    const char* name;
    std::function<void(Json&)> change;
    bool touched;
  } cases[] = {
      {"title only", [](Json& r) { r["title"] = "Renamed"; }, false},
      {"rank", [](Json& r) { r["rank"] = 3.0; }, true},
      {"priority", [](Json& r) { r["priority"] = "p1"; }, true},
      {"a legacy priority spelling of the same priority", [](Json& r) { r["priority"] = "medium"; }, false},
      {"size", [](Json& r) { r["size"] = "M"; }, true},
      {"dropping an empty blocker list", [](Json& r) { r.erase("blocked_by"); }, false},
      {"dropping the default priority", [](Json& r) { r.erase("priority"); }, false},
      {"dropping the parent", [](Json& r) { r.erase("parent"); }, true},
      {"a null priority", [](Json& r) { r["priority"] = nullptr; }, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path graph_path = jiv::testing::tree() / ("touch-" + std::to_string(n++)) / "graph.json";
    fs::create_directories(graph_path.parent_path());
    Rows fresh = {parse(R"({"id":"e-1","title":"Epic"})"), parse(R"({"id":"n-1","title":"One","parent":"e-1"})")};
    gs::apply_defaults(fresh, false);
    ASSERT_OK(gs::mutate_rows(graph_path, 5s, std::nullopt, nullptr, edit([&](Rows& rows) {
                                for (auto& r : fresh) rows.push_back(r);
                              })));
    auto out = gs::mutate_rows(graph_path, 5s, std::nullopt, nullptr,
                               edit([&](Rows& rows) { c.change(*gs::find_row(rows, "n-1")); }));
    ASSERT_OK(out);
    Rows got = exported(graph_path);
    const Json& r = row_of(got, "n-1");
    // A missing or null touched_at counts as unstamped; contains is tested first because indexing
    // a const row needs the member to exist.
    EXPECT_EQ(r.contains("touched_at") && r["touched_at"].is_string(), c.touched) << gs::to_python_json(r);
  }
}

TEST(WritePath, StatusInputsRecomputeToTheWholeRowsStatuses) {
  // Ages are taken from the current time, as fixed stamps would grow older with each run. The rows
  // use a lock one hour old, another three hours old and a session started thirteen hours ago.
  auto ago = [](std::chrono::hours h) { return jiv::time_text::rfc3339_ms(std::chrono::system_clock::now() - h); };
  std::string fresh = ago(std::chrono::hours(1)), stale = ago(std::chrono::hours(13));
  // Row rules, legacy spellings, locks, open work phases, defects, blocked
  // reasons and roll-ups, each beside members the recompute never reads.
  Rows whole = {
      parse(R"({"id":"a","title":"t","completed_at":"","pr_number":3,"tags":["x"]})"),
      parse(R"({"id":"b","locked_by":"s1","locked_at":")" + fresh + R"(","pr_number":4,"details":"d"})"),
      parse(R"({"id":"c","locked_by":"s1","locked_at":")" + ago(std::chrono::hours(3)) + R"(","cwd":"/w"})"),
      parse(R"({"id":"c2","locked_by":"s1","claimed_at":"not a time","project":"p"})"),
      parse(R"({"id":"d","sessions":[{"phase":"execute","harness":"h","session_id":"x","started_at":")" + stale +
            R"("}],"related":["a"]})"),
      parse(R"({"id":"e","status":"blocked","blocked_reason":"blocked-by:a","slug":"e"})"),
      parse(R"({"status":"claimed","title":"no id"})"),
      parse(R"({"id":"f","completed_at":"deferred:2024-01-02T03:04:05+00:00","supersession":{"k":1}})"),
      parse(R"({"id":"g","superseded_by":"a","session_id":"s9"})"),
      parse(R"({"id":"h","deferred_at":"2024-01-01T00:00:00+00:00","priority":"high"})"),
      parse(R"({"id":"top","status":"ready","size":"L"})"),
      parse(R"({"id":"mid","parent":"top","status":"ready","rank":2.5})"),
      parse(R"({"id":"leaf","parent":"mid","completed_at":"2024-01-01T00:00:00+00:00","blocked_by":["b"]})"),
      parse(R"({"id":"p","status":"in_review"})"),
      parse(R"({"id":"k1","parent":"p","status":"idea"})"),
      parse(R"({"id":"k2","parent":"p","pr_number":1,"locked_by_harness":"h","locked_by_harness_session":"hs"})"),
      parse(R"({"id":"r1"})"),
      parse(R"({"id":"r2"})"),
  };
  gs::PlanRungs rungs = {{"r1", "design"}, {"r2", "shipped"}, {"p", "ready"}};
  const gs::PlanRungs* plans[] = {nullptr, &rungs};
  for (const gs::PlanRungs* plan : plans) {
    Rows full = whole;
    gs::apply_defaults(full, true);
    Rows inputs;
    // Cuts each row down to what the recompute is meant to read. This must come after the defaults
    // and before the next call, which rewrites the full rows in place.
    for (const auto& r : full) inputs.push_back(r.is_object() ? gs::status_inputs(r) : r);
    gs::recompute_statuses_with_plan_rungs(full, plan);
    gs::recompute_statuses_with_plan_rungs(inputs, plan);
    ASSERT_EQ(full.size(), inputs.size());
    for (size_t i = 0; i < full.size(); ++i) {
      SCOPED_TRACE(gs::to_python_json(whole[i]));
      // A member missing on one side and null on the other must differ, so a missing one is
      // compared as the text absent.
      for (const char* k : {"status", "blocked_reason", "ownership_defect", "priority", "locked_by", "session_id",
                            "completed_at", "deferred_at"})
        EXPECT_EQ(full[i].contains(k) ? full[i][k] : Json("absent"),
                  inputs[i].contains(k) ? inputs[i][k] : Json("absent"))
            << k;
    }
  }
}

TEST(WritePath, AWholeGraphIsComparedAndHashedInSlicesAsOneWouldBe) {
  // Large enough to be split across threads.
  Rows before, after;
  for (int i = 0; i < 5000; ++i) {
    Json r = parse(R"({"title":"Node","details":"Some \"quoted\" prose\n with a tab\t and caf\u00e9","rank":1.5})");
    r["id"] = "n-" + std::to_string(100000 + i);
    r["tags"] = Json::array({i, std::to_string(i)});
    before.push_back(r);
    after.push_back(std::move(r));
  }
  // Changes the first and last rows and rows around even cuts: a split of 5000 into four falls at
  // 1250, 2500 and 3750, so 1249 and 1250 lie on either side of one cut and 3751 just after
  // another.
  for (int i : {0, 1249, 1250, 2500, 3751, 4999}) after[static_cast<size_t>(i)]["rank"] = 2.0;
  after[10]["rank"] = 1.5;  // same value: no change
  auto prepared = jiv::backlog::prepare_sync(before, after);
  ASSERT_OK(prepared.plan);
  std::vector<std::string> ids;
  for (const auto& st : prepared.plan->steps) ids.push_back(st.id);
  // Index 1249 is n-101249. The steps must follow row order, whichever slice finishes first.
  EXPECT_EQ(ids, (std::vector<std::string>{"n-100000", "n-101249", "n-101250", "n-102500", "n-103751", "n-104999"}));
  EXPECT_EQ(prepared.version, jiv::backlog::content_version(after));
}

TEST(WritePath, PlanWritesOnlyWhatChanged) {
  // Row a changes its rank, b only swaps its members, c loses a null member, gone disappears and
  // new arrives, so three of the five ids need a step.
  Rows before = {parse(R"({"id":"a","title":"A","rank":1.0})"), parse(R"({"id":"b","title":"B"})"),
                 parse(R"({"id":"c","title":"C","extra":null})"), parse(R"({"id":"gone","title":"G"})")};
  Rows after = {parse(R"({"id":"a","title":"A","rank":2.0})"), parse(R"({"title":"B","id":"b"})"),
                parse(R"({"id":"c","title":"C"})"), parse(R"({"id":"new","title":"N"})")};
  auto plan = jiv::backlog::plan_changes(before, after);
  ASSERT_OK(plan);
  std::vector<std::string> ids;
  for (const auto& s : plan->steps) ids.push_back(s.id);
  // Member order and null members are not changes; a float rank is.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "gone", "new"}));
  EXPECT_EQ(plan->steps[1].kind, jiv::backlog::WritePlan::Kind::Delete);
  // The zero-based place of the new row among the after rows: a, b and c take 0 to 2.
  EXPECT_EQ(plan->steps[2].ordinal, 3);
  // Lists every after row, including b and c, which have no step.
  EXPECT_EQ(plan->after_ids, (std::vector<std::string>{"a", "b", "c", "new"}));
  Rows duplicate = {parse(R"({"id":"a"})"), parse(R"({"id":"a"})")};
  auto refused = jiv::backlog::plan_changes(before, duplicate);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "duplicate id in after rows: a");
}

// A run of locked mutations where the checks judge only the rows each step
// moved (the process keeps its finished rows), against the same run through
// the whole-graph path, where every check sees every row: each step ends
// alike (the same refusal, or the same rows returned), and the tables end up
// the same.
TEST(WritePath, ChecksOfTheMovedRowsAloneDecideAsTheWholeRowsDo) {
  namespace ec = jiv::backlog::export_cache;
  // Static, so the capture-free step lambdas below can name it.
  static constexpr const char* done = "2030-01-01T00:00:00+00:00";
  const std::vector<const char*> seed = {
      R"({"id":"e-1","title":"Epic"})",
      R"({"id":"c-1","title":"First","parent":"e-1","completed_at":"2029-01-01T00:00:00+00:00"})",
      R"({"id":"c-2","title":"Second","parent":"e-1"})",
      R"({"id":"b-1","title":"Blocker","status":"in_progress"})",
      R"({"id":"d-1","title":"Dependant","blocked_by":["b-1"],"status":"design"})",
      R"({"id":"x-1","title":"Bystander","details":"Some prose."})",
      R"({"id":"x-2","title":"Counted"})",
  };
  struct Step {
    const char* name;
    std::function<void(Rows&)> change;
    bool narrow;                 // the warm run judges the moved rows alone
    std::function<void()> gate;  // fills a gate slot for this step
  };
  // The steps run in this order on one graph, each on what the earlier ones left: c-2 is locked in
  // the third and completed in the fourth. The checks at the end pick steps by index, so adding or
  // moving one means adjusting those too. The first is not narrow because no finished rows are
  // kept yet, nor is the last, which adds a row.
  const std::vector<Step> steps = {
      {"a first rename, while the copy is read", [](Rows& r) { (*gs::find_row(r, "x-1"))["title"] = "One"; }, false,
       nullptr},
      {"a second rename, while the finished rows are kept", [](Rows& r) { (*gs::find_row(r, "x-1"))["title"] = "Two"; },
       true, nullptr},
      {"a child takes a lock, so its parent rolls up to in progress",
       [](Rows& r) { (*gs::find_row(r, "c-2"))["locked_by"] = "ses_a"; }, true, nullptr},
      {"the locked child completes and its lock is let go",
       [](Rows& r) { (*gs::find_row(r, "c-2"))["completed_at"] = done; }, true, nullptr},
      {"a dependant shown as blocked is retitled",
       [](Rows& r) { (*gs::find_row(r, "d-1"))["title"] = "Dependant, renamed"; }, true, nullptr},
      {"a blank details is refused", [](Rows& r) { (*gs::find_row(r, "x-1"))["details"] = "  "; }, true, nullptr},
      {"prose over the budget is refused",
       [](Rows& r) { (*gs::find_row(r, "x-1"))["details"] = std::string(6000, 'p'); }, true, nullptr},
      {"a title gate that reads every row refuses over a row the step did not move",
       [](Rows& r) { (*gs::find_row(r, "x-1"))["title"] = "Three"; }, true,
       [] {
         // Refuses over x-2 while the step moves x-1. A gate shown the moved rows alone would let
         // this pass, so the same refusal in both runs shows that this slot, which is given no
         // rule for moved rows, still gets the whole set.
         gs::write_gates().title_gate = [](const Rows&, const Rows& rows) -> Result<void, gs::StoreError> {
           for (const auto& r : rows)
             if (r.value("title", "") == "Counted") return jiv::Err(gs::StoreError::refused("a counted title"));
           return {};
         };
       }},
      {"the blocker completes, so the dependant is ready",
       [](Rows& r) { (*gs::find_row(r, "b-1"))["completed_at"] = done; }, true, nullptr},
      {"a row is added", [](Rows& r) { r.push_back(parse(R"({"id":"n-1","title":"New"})")); }, false, nullptr},
  };
  // Rows with `touched_at` stamps made alike: the two runs stamp moments apart.
  auto untimed = [](Rows rows) {
    std::vector<std::string> out;
    for (auto& r : rows) {
      // Only a string stamp is replaced, so a row stamped in one run and not in the other still
      // differs.
      if (r.is_object() && r.contains("touched_at") && r["touched_at"].is_string()) r["touched_at"] = "stamped";
      out.push_back(gs::to_python_json(r));
    }
    return out;
  };
  struct Run {
    std::vector<std::string> ends;  // each step's refusal, or the rows it returned
    std::vector<std::string> stored;
  };
  // Plays all steps on a graph of its own. The warm run goes through mutate_rows and keeps the
  // process's finished rows from step to step; the cold run empties the cache before each step and
  // uses the whole-graph path.
  auto run = [&](const std::string& name, bool warm) {
    Run out;
    fs::path graph_path = jiv::testing::tree() / name / "graph.json";
    fs::create_directories(graph_path.parent_path());
    Rows rows;
    for (const char* t : seed) rows.push_back(parse(t));
    gs::apply_defaults(rows, false);
    EXPECT_OK(gs::mutate_rows(graph_path, 5s, std::nullopt, nullptr, edit([&](Rows& current) {
                                for (auto& r : rows) current.push_back(r);
                              })));
    ec::clear();
    (void)exported(graph_path);
    (void)exported(graph_path);
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      // The slot is filled just for this step and emptied straight after it; the gates outlive the
      // step, so a leftover would judge later steps and the other run.
      if (step.gate) step.gate();
      std::optional<std::string> refusal;
      std::optional<gs::MutateOutcome> done_step;
      if (warm) {
        auto out_step = gs::mutate_rows(graph_path, 5s, std::nullopt, nullptr, edit(step.change));
        if (!out_step)
          refusal = out_step.error().message();
        else if (out_step->has_value())
          done_step.emplace(std::move(**out_step));
      } else {
        ec::clear();
        auto out_step = jiv::graph_test::whole_mutation(graph_path, std::nullopt, step.change);
        if (!out_step)
          refusal = out_step.error().message();
        else
          done_step.emplace(std::move(*out_step));
      }
      gs::write_gates() = {};
      // Reports on the latest mutation, so it is asked before the next step runs. The cold run
      // must never be narrowed.
      EXPECT_EQ(gs::last_mutation_narrowed(), warm && step.narrow);
      if (refusal) {
        out.ends.push_back("refused: " + *refusal);
      } else if (!done_step) {
        out.ends.push_back("no change");
      } else {
        std::string all;
        for (const auto& t : untimed(done_step->rows)) all += t + "\n";
        out.ends.push_back(all);
      }
    }
    // Emptied first, so the final export comes from the tables and not from rows the process kept.
    ec::clear();
    out.stored = untimed(exported(graph_path));
    return out;
  };
  Run warm = run("narrow-warm", true);
  Run cold = run("narrow-cold", false);
  ASSERT_EQ(warm.ends.size(), steps.size());
  ASSERT_EQ(cold.ends.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(warm.ends[i], cold.ends[i]) << steps[i].name;
  EXPECT_EQ(warm.stored, cold.stored);
  // The steps did what they say in both runs.
  for (size_t i : {5, 6, 7}) EXPECT_EQ(cold.ends[i].rfind("refused: ", 0), 0u) << steps[i].name;
  // Matches the printed text, so it needs status to follow id directly in the row, with an indent
  // of two blanks.
  EXPECT_NE(cold.ends[2].find("\"id\": \"e-1\",\n  \"status\": \"in_progress\""), std::string::npos);
  EXPECT_NE(cold.ends[3].find("\"id\": \"c-2\",\n  \"status\": \"done\""), std::string::npos);
}

}  // namespace write_path_test

namespace write_path_test {

// Each gate slot takes a write whose moved rows are known as its rule says: on
// the moved rows beside their twins, on the whole rows, or not at all. A slot
// without a rule judges the whole rows.
TEST(WritePath, EachGateSlotTakesTheMovedRowsAsItsRuleSays) {
  // Two rows with one moved let the row count tell the cases apart: 1 is the moved row alone, 2
  // the whole set.
  jiv::graph_test::seed({parse(R"({"id":"x-1","title":"Moved"})"), parse(R"({"id":"x-2","title":"Counted"})")});
  struct Case {
    const char* name;
    std::optional<gs::MovedRows> rule;  // none: no rule
    std::optional<size_t> saw;          // the rows after the slot was given, when it ran
  } cases[] = {
      {"alone", gs::MovedRows::alone, 1},
      {"whole", gs::MovedRows::whole, 2},
      {"passes", gs::MovedRows::passes, std::nullopt},
      {"no rule", std::nullopt, 2},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The gate below holds a reference to this variable, so the gates must be emptied before the
    // iteration ends. It stays empty when the gate is skipped, as in the passes case.
    std::optional<size_t> saw;
    auto& g = gs::write_gates();
    g.done_evidence = [&saw](const Rows&, const Rows& rows) -> std::optional<std::string> {
      saw = rows.size();
      return std::nullopt;
    };
    // The rule is copied into the lambda. It gets the moved row's earlier twin and the moved row,
    // one of each here, and without it the slot stays on the whole rows.
    if (c.rule) g.done_evidence_moved = [rule = *c.rule](const Rows& twins, const Rows& moved) {
      EXPECT_EQ(twins.size(), 1u);
      EXPECT_EQ(moved.size(), 1u);
      return rule;
    };
    // The counter gives a new title for each case; writing the same title again would leave no
    // moved row to judge.
    auto written = jiv::backlog::mutate_single_row_once(jiv::graph_test::graph(), [&](Rows& rows) -> Result<bool, jiv::backlog::DbError> {
      (*gs::find_row(rows, "x-1"))["title"] = "Moved " + std::to_string(k++);
      return true;
    });
    gs::write_gates() = {};
    EXPECT_OK(written);
    EXPECT_EQ(saw, c.saw);
  }
}

}  // namespace write_path_test
