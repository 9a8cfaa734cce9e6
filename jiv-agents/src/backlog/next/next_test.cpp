/*
 * Pins the behaviour of `next` from its words to its reports: option parsing, container detection,
 * the observer's additions to a selection, classification with given claims, and the receipts for
 * passed-over nodes. The rows are built in memory by `row`, which yields a ready, planned task
 * that each case then spoils in one or two members. Time comes in as `kNow`, so no verdict depends
 * on the day of the run. Tests that expect journal events wrap the call in `journaled`, which
 * moves into a project directory of the test tree and reads that project's event store afterwards.
 */
#include "backlog/next/next.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "store/store_conn/store_conn.h"

namespace jiv::backlog::next {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using V = std::vector<std::string>;

// Milliseconds since the epoch, the unit `now_ms` takes. The review date in `hold` lies far beyond
// it, so those holds are not yet due.
constexpr std::int64_t kNow = 1'767'225'600'000;  // 2026-01-01

}  // namespace
// The unnamed namespace is closed around this function because GoogleTest finds `PrintTo` by
// argument-dependent lookup, which searches the namespace of `Receipt` itself and would not see an
// overload inside an unnamed one.
void PrintTo(const Receipt& r, std::ostream* os) { *os << r.id << ": " << r.reason; }
namespace {

// The members of `extra` are assigned last, so they override the defaults. Passing `{"plan_path",
// nullptr}` leaves the key present with a null value, which the code under test treats as no plan.
Json row(const std::string& id, Json extra = Json::object()) {
  Json r{{"id", id}, {"status", "ready"}, {"plan_path", "plans/" + id + ".md"}, {"type", "task"}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

Json hold() {
  return Json{{"reason", "wait"}, {"release_when", "v2"}, {"set_by", "operator"}, {"review_on", "2999-01-01"}};
}

// Runs `body` in a project directory of the test tree; returns the journal lines of its space.
template <class F>
std::vector<Json> journaled(F&& body) {
  // The body runs with the project as its working directory, and the old directory is restored
  // before the store is read, so the early returns below cannot leave the process in the wrong
  // place.
  const fs::path project = testing::tree() / "project";
  fs::create_directories(project);
  const fs::path before = fs::current_path();
  fs::current_path(project);
  body();
  auto space = paths::space_dir_opt(project);
  fs::current_path(before);
  std::vector<Json> out;
  // A missing space or an unopenable store reads as no events, so a body that journals nothing
  // needs no special case.
  if (!space) return out;
  auto c = store_conn::open_read(*space / "events.db");
  if (!c) return out;
  // The whole table is read in insertion order. A second call in the same space would therefore
  // also return the lines of the first, which matters to a test that calls this twice.
  auto q = c->prepare("SELECT line FROM events ORDER BY seq");
  while (q && *q->step()) out.push_back(Json::parse(q->col_text(0)));
  return out;
}

TEST(NextWords, Parse) {
  struct Case {
    V words;
    bool ok;
  };
  // Besides the missing values, the refused forms are `--flag=value`, bundled short flags, unknown
  // flags and stray words.
  for (const auto& c : std::vector<Case>{
           {{}, true},
           {{"-p", "jiv", "-A", "-I", "--include-deferred"}, true},
           {{"--project", "--all"}, true},  // a value flag takes the next word, whatever it is
           {{"--claim"}, false},
           {{"--parent", "x", "--mission"}, false},
           {{"--project=jiv"}, false},
           {{"-AI"}, false},
           {{"--json"}, false},
           {{"stray"}, false},
       })
    EXPECT_EQ(parse(c.words).has_value(), c.ok) << ::testing::PrintToString(c.words);
  auto o = parse({"--project", "a", "--project", "b", "--include-ideas", "--claim", "S", "--roadmap-id", "r"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->project, "b");  // the last value wins
  EXPECT_TRUE(o->ideas);
  EXPECT_EQ(o->claim, "S");
  EXPECT_EQ(o->roadmap_id, "r");
  // The word after `--project` is consumed as its value, so it is not seen again as a flag and
  // `all` stays false.
  EXPECT_EQ(parse({"--project", "--all"})->project, "--all");
  EXPECT_FALSE(parse({"--project", "--all"})->all);
}

TEST(Containers, ContainedChildrenDoNotMakeAContainer) {
  // p1 has only a child contained in it, so it is no container. p2 has such a child too, but c
  // makes it one. d is contained somewhere other than its parent, so p3 counts. The numeric parent
  // of e is ignored.
  const std::vector<Json> rows = {
      row("a", {{"parent", "p1"}, {"contained_in", "p1"}}),
      row("b", {{"parent", "p2"}, {"contained_in", "p2"}}),
      row("c", {{"parent", "p2"}}),
      row("d", {{"parent", "p3"}, {"contained_in", "other"}}),
      row("e", {{"parent", 7}}),
  };
  EXPECT_EQ(container_ids(rows), (IdSet{"p2", "p3"}));
  EXPECT_TRUE(has_unmerged_open_pr(row("x", {{"pr_number", 4}})));
  EXPECT_FALSE(has_unmerged_open_pr(row("x", {{"pr_number", 4}, {"completed_at", "2026"}})));
  EXPECT_FALSE(has_unmerged_open_pr(row("x", {{"pr_number", 0}})));
}

TEST(Observer, PutsMissedNodesFirstAndJournalsEach) {
  // Each row named for a state fails one check of `with_observer`; `kid` exists only to make
  // `parent` a container.
  const std::vector<Json> rows = {row("a"), row("b"), row("c", {{"title", "own row"}}), row("d"),
                                  row("claimed"), row("done", {{"completed_at", "2026-01-01"}}),
                                  row("pr", {{"pr_number", 9}}), row("batch", {{"batch", "b1"}}),
                                  row("held", {{"dispatch_hold", hold()}}), row("parent"),
                                  row("kid", {{"parent", "parent"}})};
  Json classification{{"rows", Json::array()}, {"entries_scanned", 11}};
  // The order matters: the missed nodes must come out as c then d, as offered here. `a` is already
  // selected and `ghost` has no row, so neither is added.
  for (const char* id : {"a", "c", "claimed", "done", "pr", "batch", "held", "parent", "ghost", "d"})
    classification["rows"].push_back(Json{{"id", id}, {"title", "report row"}});
  // An offered entry whose id is not a string is skipped and does not fail the call.
  classification["rows"].push_back(Json{{"id", 5}});
  const std::vector<Json> selected = {Json{{"id", "a"}}, Json{{"id", "b"}}};
  ObserverScope scope{"jiv", false, "m1", std::nullopt, kNow, 21, {}, "jiv backlog next"};
  std::vector<Json> out;
  auto events = journaled([&] { out = with_observer(selected, rows, {"claimed"}, classification, scope); });
  V ids;
  for (const auto& r : out) ids.push_back(r["id"].get<std::string>());
  // The missed nodes go ahead of the whole selection, whose own order a, b is kept.
  EXPECT_EQ(ids, (V{"c", "d", "a", "b"}));
  EXPECT_EQ(out[0]["title"], "own row");  // next's own row, not the report's
  ASSERT_EQ(events.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const Json& data = events[i]["data"];
    // The expected keys are not alphabetical, so this also pins that the event keeps its members
    // in the order they were set.
    V keys;
    for (auto& [k, v] : data.items()) keys.push_back(k);
    EXPECT_EQ(keys, (V{"node_id", "selector_command", "observer_command", "scope", "selector_entries_scanned",
                       "observer_entries_scanned"}));
    EXPECT_EQ(data["node_id"], i == 0 ? "c" : "d");
    EXPECT_EQ(data["selector_command"], "jiv backlog next");
    EXPECT_EQ(data["observer_command"], "jiv backlog undispatched --json");
    // The members in the event store's canonical order.
    EXPECT_EQ(data["scope"], "mission=m1,project=jiv");
    EXPECT_EQ(data["selector_entries_scanned"], 0);
    EXPECT_EQ(data["observer_entries_scanned"], 11);
    EXPECT_EQ(events[i]["type"], "dispatch_selection_diverged");
  }
}

TEST(Observer, NothingPrependedWhenTheSelectionHasTheNode) {
  const std::vector<Json> rows = {row("a")};
  // Row a carries no roadmap, yet the second call below still adds it: `with_observer` uses
  // project, mission and roadmap only for the journaled scope text and does not filter by them.
  ObserverScope scope{std::nullopt, true, std::nullopt, "r9", kNow, 21, {}, "jiv backlog next"};
  std::vector<Json> out;
  auto events = journaled([&] {
    out = with_observer({Json{{"id", "a"}}}, rows, {}, Json{{"rows", Json::array({Json{{"id", "a"}}})}}, scope);
  });
  EXPECT_EQ(out.size(), 1u);
  EXPECT_TRUE(events.empty());
  // Without entries_scanned the count is 0; --all names the project "*".
  events = journaled([&] { out = with_observer({}, rows, {}, Json{{"rows", Json::array({Json{{"id", "a"}}})}}, scope); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["data"]["observer_entries_scanned"], 0);
  EXPECT_EQ(events[0]["data"]["scope"], "project=*,roadmap=r9");
  // A classification without a rows list offers nothing.
  out = with_observer({Json{{"id", "z"}}}, rows, {}, Json{{"rows", "x"}}, scope);
  EXPECT_EQ(out.size(), 1u);
}

TEST(ClassifyWith, ClaimedAndWorkedRecordsExcludeTheirNodes) {
  const std::vector<Json> rows = {row("a", {{"project", "jiv"}}), row("b", {{"project", "jiv"}}),
                                  row("c", {{"project", "other"}})};
  Opts opts;
  // Node a is both claimed and worked on. It yields two records and b one, hence 3 scanned, while
  // the excluded set holds a only once. No row is left to report, since c belongs to another
  // project.
  auto got = classify_with(rows, opts, "jiv", std::nullopt, {"a"}, {"a", "b"});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->first, (IdSet{"a", "b"}));
  EXPECT_EQ(got->second["claims_scanned"], 3);
  EXPECT_TRUE(got->second["rows"].empty());
  // --all lifts the project from the classification.
  opts.all = true;
  got = classify_with(rows, opts, "jiv", std::nullopt, {}, {});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second["rows"].size(), 3u);
}

TEST(Receipts, OneReasonPerCandidate) {
  // Many rows would fit several reasons, so the expected list pins the precedence as well as the
  // reasons. Rows with status `in_progress`, `done` or `blocked` are there as ancestors or as
  // non-candidates.
  const std::vector<Json> rows = {
      Json{{"id", "ep"}, {"status", "in_progress"}, {"type", "epic"}, {"dispatch_hold", hold()}},
      row("under-hold", {{"parent", "ep"}, {"plan_path", nullptr}}),
      Json{{"id", "gp"}, {"status", "done"}, {"completed_at", "2025-01-01"}},
      Json{{"id", "mid"}, {"status", "in_progress"}, {"parent", "gp"}},
      row("stranded", {{"parent", "mid"}}),
      row("stranded-batch", {{"parent", "mid"}, {"batch", true}, {"plan_path", nullptr}}),
      Json{{"id", "sup"}, {"status", "in_progress"}, {"superseded_by", "x"}, {"supersession", Json::object()}},
      row("under-unverified", {{"parent", "sup"}}),
      Json{{"id", "def"}, {"status", "in_progress"}, {"deferred_at", "2025-01-01"}},
      row("under-deferred", {{"parent", "def"}}),
      Json{{"id", "idea-noplan"}, {"status", "idea"}},
      row("idea-plan", {{"status", "idea"}}),
      row("design", {{"status", "design"}}),
      row("pr", {{"pr_number", 3}}),
      row("plain"),
      row("claimed"),
      row("box"),
      row("in-box", {{"parent", "box"}, {"contained_in", "box"}}),
      row("box2"),
      row("in-box2", {{"parent", "box2"}}),
      row("contained", {{"contained_in", "box"}}),
      row("wip", {{"status", "in_progress"}}),
      row("cyc1", {{"parent", "cyc2"}}),
      row("cyc2", {{"parent", "cyc1"}, {"status", "blocked"}}),
      row("orphaned", {{"parent", "nobody"}}),
      Json{{"id", 5}, {"status", "ready"}},
  };
  ReceiptScope scope;
  scope.now_ms = kNow;
  auto receipts = starvation_receipts(rows, {"claimed"}, scope);
  // Receipts follow row order. `under-hold` has no plan either, but the hold wins;
  // `stranded-batch` is exempt from the ancestor rule as a batch and falls through to its missing
  // plan. `pr`, `plain`, `box` and `orphaned` are candidates without a receipt.
  const std::vector<Receipt> want = {
      {"under-hold", "dispatch-hold:ep"},
      {"stranded", "dead-ancestor"},
      {"stranded-batch", "plan-less"},
      // The guard's own dead-ancestor rule counts a superseded parent; the receipts' does not.
      {"under-unverified", "quarantined"},
      {"under-deferred", "dead-ancestor"},
      {"idea-noplan", "plan-less"},
      {"idea-plan", "idea"},
      {"design", "design"},
      {"claimed", "claimed"},
      {"in-box", "contained"},
      {"box2", "container"},
      {"contained", "contained"},
      {"cyc1", "container"},
  };
  EXPECT_EQ(receipts, want);

  // Scopes: project (lifted by --all), mission, roadmap and descendants.
  const std::vector<Json> scoped = {Json{{"id", "p"}, {"status", "idea"}, {"project", "jiv"}, {"mission_id", "m"}},
                                    Json{{"id", "q"}, {"status", "idea"}, {"project", "other"}, {"roadmap_id", "r"}}};
  auto ids = [&](const ReceiptScope& s) {
    V out;
    for (const auto& r : starvation_receipts(scoped, {}, s)) out.push_back(r.id);
    return out;
  };
  ReceiptScope s;
  EXPECT_EQ(ids(s), (V{"p", "q"}));
  s.project = "jiv";
  EXPECT_EQ(ids(s), (V{"p"}));
  // The project is still set here; `all` overrides it.
  s.all = true;
  EXPECT_EQ(ids(s), (V{"p", "q"}));
  s = {};
  s.mission = "m";
  EXPECT_EQ(ids(s), (V{"p"}));
  s = {};
  s.roadmap_id = "r";
  EXPECT_EQ(ids(s), (V{"q"}));
  s = {};
  s.descendants = IdSet{"q"};
  EXPECT_EQ(ids(s), (V{"q"}));
}

TEST(Receipts, AncestorWalkStopsAt64Lookups) {
  // A chain of 70 open parents above a completed root: the root is the 71st lookup.
  std::vector<Json> rows = {Json{{"id", "n70"}, {"status", "done"}, {"completed_at", "2025-01-01"}}};
  for (int i = 0; i < 70; ++i)
    rows.push_back(Json{{"id", "n" + std::to_string(i)}, {"status", "in_progress"}, {"parent", "n" + std::to_string(i + 1)}});
  rows.push_back(row("far", {{"parent", "n0"}}));
  // From n7 to n70 is 64 lookups, the last one allowed, and the completed root is still recognised
  // there. From n0 it would take 71, so `far` is not reported as stranded.
  rows.push_back(row("near", {{"parent", "n7"}}));  // the root is its 64th lookup
  ReceiptScope scope;
  scope.now_ms = kNow;
  auto receipts = starvation_receipts(rows, {}, scope);
  V dead;
  for (const auto& r : receipts)
    if (r.reason == "dead-ancestor") dead.push_back(r.id);
  EXPECT_EQ(dead, (V{"near"}));
}

TEST(Receipts, StrandedReportShowsTen) {
  auto make = [](int n) {
    // The leading `claimed` receipt must be neither listed nor counted.
    std::vector<Receipt> out = {{"x", "claimed"}};
    for (int i = 0; i < n; ++i) out.push_back({"s" + std::to_string(i), "dead-ancestor"});
    return out;
  };
  auto twelve = stranded_next_receipts(make(12));
  // Ten listed nodes plus the closing summary line, which still gives the full count of 12.
  ASSERT_EQ(twelve.size(), 11u);
  EXPECT_EQ(twelve[0], "stranded s0: dead-ancestor");
  EXPECT_EQ(twelve[9], "stranded s9: dead-ancestor");
  EXPECT_EQ(twelve[10],
            "12 node(s) stranded under terminal parents (showing 10); `jiv backlog reconcile` re-parents them");
  auto ten = stranded_next_receipts(make(10));
  // Also 11 lines, but nothing was cut, so the summary has no "(showing 10)".
  ASSERT_EQ(ten.size(), 11u);
  EXPECT_EQ(ten[10], "10 node(s) stranded under terminal parents; `jiv backlog reconcile` re-parents them");
  EXPECT_TRUE(stranded_next_receipts({{"x", "claimed"}}).empty());
}

}  // namespace
}  // namespace jiv::backlog::next
