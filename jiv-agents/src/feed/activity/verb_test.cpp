/*
 * Exercises the feed verb from the outside in: argument parsing first, then leg skipping and row
 * filtering on values built in memory, then whole runs against journals and a graph on disk. The
 * on-disk tests share a fixture whose paths come from the environment, the same place the
 * in-process runner takes its home from, so what a test seeds is what the verb reads. Most of
 * those runs capture output and errors in string streams; the last two tests start the built
 * programs as child processes. Seeding has to come before the run, since each run reads its
 * sources afresh.
 */
#include "feed/activity/verb.h"

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "feed/activity/project.h"
#include "base/testkit/test_env.h"
#include "graph/db/graph_meta.h"
#include "graph/store/testing/graph_test_util.h"
#include "home/paths/paths.h"
#include "journal/event_store/append.h"
#include "journal/event_store/schema.h"

namespace jiv::feed {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

struct VerbRun {
  // Starts at a value that is neither of the verb's exit codes (0 and 2), so an unset result
  // cannot pass for a real one.
  int code = -1;
  std::string out, err;
};

// Runs the verb inside the test process. The home is looked up again on each call, so no state
// passes from one run to the next except through the files on disk.
VerbRun feed_run(const std::vector<std::string>& words) {
  std::ostringstream out, err;
  VerbRun r;
  r.code = run_feed(words, paths::AgentsHome::from_env(), out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// One journal envelope as JSON text without a line break: a caller that writes it straight to a
// file has to add the break itself.
std::string verb_line(const std::string& type, const std::string& ts, Json data) {
  return Json{{"ts", ts}, {"type", type}, {"source", "daemon"}, {"data", std::move(data)}}.dump();
}

// Appends through the event store, not by plain file writing. The ASSERT needs a void function and
// leaves only this helper when it fails: the calling test is marked failed but carries on.
void stored(const fs::path& journal, const std::string& line) {
  auto done = event_store::append_envelope(journal, line);
  ASSERT_TRUE(done) << done.error().message();
}

// A well-formed cursor: a JSON array of exactly six strings, where empty strings are allowed. It
// gets past the cursor checks, so the case that combines both flags reaches the refusal about
// combining them.
const std::string kCursor = R"(["2026-01-01T00:00:00Z","k","","","","t"])";

// Each case is refused with one exact message. Boundary values matter here: 18446744073709551616
// is 2^64, one more than a 64-bit unsigned integer can hold, and must be refused, not wrapped to
// 0. A lone "+" is a sign without digits. In the last case --json is accepted and the error comes
// from the option after it.
TEST(FeedArgs, RefusalsAndTheirMessages) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  const std::vector<Case> cases{
      {{"--frob"}, "unknown feed flag: --frob"},
      {{"extra"}, "unknown feed flag: extra"},
      {{"-j"}, "unknown feed flag: -j"},
      {{"--before"}, "--before needs a cursor"},
      {{"--after"}, "--after needs a cursor"},
      {{"--before", "{}"}, "--before: not a JSON array"},
      {{"--after", "not json"}, "--after: not a JSON array"},
      {{"--before", R"(["a","b"])"}, "--before: expected six elements, got 2"},
      {{"--before", "[1,2,3,4,5,6]"}, "--before: element is not a string"},
      {{"--before", kCursor, "--after", kCursor}, "--before and --after cannot combine: page from one edge"},
      {{"--limit", "0"}, "--limit needs a positive integer"},
      {{"--limit", "-3"}, "--limit needs a positive integer"},
      {{"--limit=x"}, "--limit needs a positive integer"},
      {{"--limit"}, "--limit needs a positive integer"},
      {{"--limit", "18446744073709551616"}, "--limit needs a positive integer"},
      {{"--since-epoch", "-1"}, "--since-epoch needs a non-negative integer"},
      {{"--since-epoch", "+"}, "--since-epoch needs a non-negative integer"},
      {{"--until-epoch"}, "--until-epoch needs a non-negative integer"},
      {{"--node"}, "--node needs an id"},
      {{"--session"}, "--session needs an id"},
      {{"--kind"}, "--kind needs a kind name"},
      {{"--area"}, "--area needs a name"},
      {{"--agent"}, "--agent needs a name"},
      {{"--harness"}, "--harness needs a name"},
      {{"--json", "--lead"}, "--lead needs a name"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_args(c.words);
    // Must stop the test on a mismatch, because std::get on the wrong alternative throws.
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.message;
    EXPECT_EQ(std::get<std::string>(parsed), c.message);
  }
  // Through the verb: the prefix, exit 2 and nothing printed or read.
  auto r = feed_run({"--limit", "0"});
  EXPECT_EQ(r.code, 2);
  // The verb adds the program name and a line break to the message that parse_args returns bare.
  EXPECT_EQ(r.err, "jiv-agents: --limit needs a positive integer\n");
  EXPECT_EQ(r.out, "");
}

// One command line mixes both value forms, "--limit=5" and "--until-epoch 20", with a signed
// number, empty values and a repeated option, so the cases also show that none of them disturbs
// its neighbours.
TEST(FeedArgs, ValuesEqualsSignsAndEmptyFilters) {
  auto parsed = parse_args({"--limit=5", "--since-epoch", "+10", "--until-epoch", "20", "-J", "--node", "", "--kind",
                            "node_", "--kind", "pr", "--lead=", "--session", "--json", "--after", kCursor});
  ASSERT_TRUE(std::holds_alternative<FeedArgs>(parsed)) << std::get<std::string>(parsed);
  const FeedArgs& a = std::get<FeedArgs>(parsed);
  EXPECT_EQ(a.limit, 5u);
  // A leading plus is accepted, whereas "-1" is refused in the test above.
  EXPECT_EQ(a.since_epoch, 10u);
  EXPECT_EQ(a.until_epoch, 20u);
  // This comes from -J alone: the word --json further on is taken as the value of --session.
  EXPECT_TRUE(a.json);
  EXPECT_FALSE(a.node) << "an empty value is absent";
  EXPECT_FALSE(a.lead);
  EXPECT_EQ(a.kind, "pr") << "a later value replaces the earlier";
  EXPECT_EQ(a.session, "--json") << "an option takes the next word whatever it looks like";
  EXPECT_EQ(a.after, kCursor);
  auto defaults = std::get<FeedArgs>(parse_args({}));
  EXPECT_EQ(defaults.limit, 200u);
  EXPECT_FALSE(defaults.json);
}

// A leg is left unread only if no kind it yields could pass the filters. Kind terms match by
// prefix and are separated by commas: "pr" reaches pr_merged, and "question,day" reaches
// question_asked and day_boundary.
TEST(FeedLegs, KindAndAreaFiltersSkipLegs) {
  const std::vector<std::string_view> graph{"node_created", "node_started", "node_ended", "node_shipped", "pr_merged"};
  const std::vector<std::string_view> questions{"question_asked", "question_closed", "decision_recorded",
                                                "day_boundary"};
  const auto with = [](std::optional<std::string> kind, std::optional<std::string> area) {
    FeedArgs a;
    a.kind = std::move(kind);
    a.area = std::move(area);
    return a;
  };
  struct Case {
    FeedArgs args;
    bool graph_skipped, questions_skipped;
  };
  // With ",," the filter is present but has no usable term, so it matches nothing and both legs
  // are skipped, unlike the first case where no filter is set. In the last case "pr" alone would
  // keep the graph leg, but the area rules it out: both filters have to leave something.
  for (const auto& c : std::vector<Case>{{with(std::nullopt, std::nullopt), false, false},
                                         {with("pr", std::nullopt), false, true},
                                         {with("node_", std::nullopt), false, true},
                                         {with("question,day", std::nullopt), true, false},
                                         {with(",,", std::nullopt), true, true},
                                         {with(std::nullopt, "ship"), false, true},
                                         {with(std::nullopt, "ci"), true, true},
                                         {with("pr", "mail"), true, true}}) {
    EXPECT_EQ(leg_skipped(c.args, graph), c.graph_skipped) << c.args.kind.value_or("-") << c.args.area.value_or("-");
    EXPECT_EQ(leg_skipped(c.args, questions), c.questions_skipped) << c.args.kind.value_or("-");
  }
  EXPECT_FALSE(leg_skipped(with(",", std::nullopt), {})) << "a leg with no kinds is never skipped";
}

// A row that has only the common fields. Its cursor is not set, so tests that page must fill that
// in themselves.
FeedRow filter_row(std::string title, std::string ts = "2026-01-01T00:00:00Z") {
  FeedRow r;
  r.ts = std::move(ts);
  r.kind = "node_created";
  r.area = "backlog";
  r.title = std::move(title);
  return r;
}

std::vector<std::string> titles(const std::vector<FeedRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.title);
  return out;
}

// Each special row differs from "plain" in the field its filter looks at, so a filter that lets
// too much through shows up as extra titles. Expected titles stand in the order the rows were
// inserted, which is not time order.
TEST(FeedFilter, EachFilterKeepsOnlyItsRows) {
  std::vector<FeedRow> rows;
  rows.push_back(filter_row("plain"));
  FeedRow n = filter_row("node");
  n.node = "n1";
  FeedRow s = filter_row("session");
  s.session_id = "abc-123-xyz";
  s.kind = "session_spawned";
  s.area = "agents";
  FeedRow named = filter_row("named");
  named.name = "worker-7";
  FeedRow h = filter_row("harness");
  h.harness = "codex";
  FeedRow led = filter_row("led");
  led.lead = "Ada";
  led.owner = "Lead of x (zed)";
  FeedRow owned = filter_row("owned");
  owned.owner = "epic e1 Ada's";
  FeedRow old = filter_row("old", "2025-12-31T23:59:59.999Z");
  FeedRow late = filter_row("late", "2026-01-01T00:00:01Z");
  FeedRow untimed = filter_row("untimed", "whenever");
  rows.insert(rows.end(), {n, s, named, h, led, owned, old, late, untimed});
  // filter_rows takes its rows by value, so every call works on a copy and each case starts from
  // the full set.
  const auto keep = [&](auto set) {
    FeedArgs a;
    set(a);
    return titles(filter_rows(rows, a));
  };
  using V = std::vector<std::string>;
  // The empty terms around n1 must be ignored; if they counted, rows without a node could match
  // them.
  EXPECT_EQ(keep([](FeedArgs& a) { a.node = ",n1,"; }), V{"node"});
  EXPECT_EQ(keep([](FeedArgs& a) { a.kind = "session,zzz"; }), V{"session"});
  EXPECT_EQ(keep([](FeedArgs& a) { a.area = "agents"; }), V{"session"});
  EXPECT_EQ(keep([](FeedArgs& a) { a.session = "abc"; }), V{"session"});
  EXPECT_EQ(keep([](FeedArgs& a) { a.session = "xyz"; }), V{"session"});
  EXPECT_EQ(keep([](FeedArgs& a) { a.session = "123"; }), V{}) << "neither prefix nor suffix";
  EXPECT_EQ(keep([](FeedArgs& a) { a.agent = "worker"; }), V{"named"});
  // An agent filter matches the start of the name but not its end, unlike the session filter,
  // which accepts either.
  EXPECT_EQ(keep([](FeedArgs& a) { a.agent = "7"; }), V{});
  EXPECT_EQ(keep([](FeedArgs& a) { a.harness = "pi,CODEX"; }), V{"harness"});
  // "led" matches through its lead, while "owned" has no lead and matches through the owner text
  // "epic e1 Ada's".
  EXPECT_EQ(keep([](FeedArgs& a) { a.lead = "Ada"; }), (V{"led", "owned"}));
  EXPECT_EQ(keep([](FeedArgs& a) { a.lead = "zed"; }), V{}) << "the lead is read before the owner";
  // 1767225600 is 2026-01-01T00:00:00Z. Both bounds are inclusive: rows at exactly that second
  // pass this case and the next. Here "old" falls out by one millisecond, and there "late" by one
  // second. A row whose time does not parse passes either bound.
  EXPECT_EQ(keep([](FeedArgs& a) { a.since_epoch = 1767225600; }),
            (V{"plain", "node", "session", "named", "harness", "led", "owned", "late", "untimed"}));
  EXPECT_EQ(keep([](FeedArgs& a) { a.until_epoch = 1767225600; }),
            (V{"plain", "node", "session", "named", "harness", "led", "owned", "old", "untimed"}));
}

// Uses 250 rows one second apart, titled 1 to 250, which is more than the default limit of 200.
// Which end of the range gets cut therefore depends on the cursor given.
TEST(FeedFilter, PagesFromEitherEdgeOfTheCursor) {
  std::vector<FeedRow> rows;
  for (int i = 1; i <= 250; ++i) {
    FeedRow r =
        filter_row(std::to_string(i), "2026-01-01T00:" + std::string(i / 60 < 10 ? "0" : "") + std::to_string(i / 60) +
                                          ":" + (i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + "Z");
    r.cursor = cursor_text(r);
    rows.push_back(std::move(r));
  }
  // Reduces a page to its first and last titles; an empty page gives (0, 0), which no row is
  // titled.
  const auto page = [&](std::optional<std::string> before, std::optional<std::string> after) {
    FeedArgs a;
    a.before = std::move(before);
    a.after = std::move(after);
    auto kept = filter_rows(rows, a);
    return kept.empty() ? std::pair(0, 0) : std::pair(std::stoi(kept.front().title), std::stoi(kept.back().title));
  };
  // Without a cursor the page is the newest 200 rows: 250 - 200 + 1 = 51.
  EXPECT_EQ(page(std::nullopt, std::nullopt), std::pair(51, 250));
  // rows[9] is titled 10. The cursor's own row is left out, and the page is the 200 rows nearest
  // to it, 11 to 210, not the newest ones.
  EXPECT_EQ(page(std::nullopt, rows[9].cursor), std::pair(11, 210));
  EXPECT_EQ(page(rows[9].cursor, std::nullopt), std::pair(1, 9));
  // A row whose time does not parse sorts before every cursor with a time.
  std::vector<FeedRow> with_untimed{filter_row("untimed", "soon"), rows[0]};
  FeedArgs before;
  before.before = rows[0].cursor;
  EXPECT_EQ(titles(filter_rows(with_untimed, before)), std::vector<std::string>{"untimed"});
}

// Second `i` of the first minute of 2026 (UTC).
std::string page_stamp(int i) { return "2026-01-01T00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "Z"; }

// The verb pages the projection where its rows were made; that page is the one
// the filters give of project()'s sorted rows, for every kind of filter.
TEST(FeedFilter, ThePageOfTheUnorderedProjectionIsTheSortedRowsPage) {
  const auto line = [](const std::string& type, int i, Json data) {
    // Every seventh index from 3 on gets a time that does not parse, so the comparison also covers
    // where untimed rows sort.
    const std::string ts = i % 7 == 3 ? "whenever" : page_stamp(i);
    return Json{{"ts", ts}, {"type", type}, {"data", std::move(data)}}.dump() + "\n";
  };
  std::string questions, spawns, mux, main_store, teams;
  std::vector<Json> graph;
  for (int i = 0; i < 60; ++i) {
    const std::string node = "n" + std::to_string(i % 6);
    questions += line("operator_question", i, {{"question_id", "q" + std::to_string(i)}, {"node", node}});
    spawns += line("agent_spawned", i, {{"name", "w" + std::to_string(i)}, {"harness", i % 2 ? "codex" : "pi"}});
    // Rows of equal key, kept in the order of their lines.
    mux += line("server_stopped", i / 3, {{"cause", "c"}});
    // Times run backwards here, so the line order of this source disagrees with the sorted order.
    main_store += line("worker_silent", 59 - i, {{"handle", "h"}, {"age_s", i}, {"node", node}});
    if (i % 6 == 0) graph.push_back(Json{{"id", node}, {"created_at", page_stamp(i)}, {"parent", "e1"}});
  }
  teams += line("agent_teamed", 20, {{"name", "ann"}, {"scope", "n1"}, {"level", 3}});
  const auto project_all = [&] { return project(questions, graph, {}, spawns, teams, mux, main_store, std::nullopt); };
  const Projection sorted = project_all();
  // Has to exceed the default limit, or the case without a filter would not cut anything. It also
  // makes index 120 below valid.
  ASSERT_GT(sorted.rows.size(), 200u);
  const std::string middle = sorted.rows[120].cursor;
  std::vector<std::pair<const char*, std::function<void(FeedArgs&)>>> cases{
      {"no filter", [](FeedArgs&) {}},
      {"a small page", [](FeedArgs& a) { a.limit = 7; }},
      {"a kind", [](FeedArgs& a) { a.kind = "question,server"; }},
      {"an area", [](FeedArgs& a) { a.area = "agents"; }},
      {"a node", [](FeedArgs& a) { a.node = "n1,n2"; }},
      {"a harness", [](FeedArgs& a) { a.harness = "CODEX"; }},
      {"a lead", [](FeedArgs& a) { a.lead = "ann"; }},
      {"an epic owner", [](FeedArgs& a) { a.lead = "epic e1"; }},
      {"since and until", [](FeedArgs& a) {
         // Seconds 10 and 40 of the same first minute that page_stamp writes.
         a.since_epoch = 1767225610;
         a.until_epoch = 1767225640;
       }},
      {"before a cursor", [&](FeedArgs& a) {
         a.before = middle;
         a.limit = 30;
       }},
      {"after a cursor", [&](FeedArgs& a) {
         a.after = middle;
         a.limit = 30;
       }},
  };
  for (const auto& [name, set] : cases) {
    SCOPED_TRACE(name);
    FeedArgs a;
    set(a);
    const std::vector<FeedRow> want = filter_rows(sorted.rows, a);
    // Projected anew for each case, because page_of moves the page's rows out and leaves the
    // projection unfit for another use. The sorted rows above can be reused, as filter_rows copies
    // them.
    UnorderedProjection unordered = project_unordered(questions, graph, {}, spawns, teams, mux, main_store, std::nullopt);
    const std::vector<FeedRow> got = page_of(unordered, a);
    // Two empty pages would compare equal and prove nothing.
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(rows_json(got), rows_json(want));
  }
}

// Three places are involved: the home's own journal, and beside the home directory, in its parent,
// the main journal and the questions journal. Mixing up the first two would put a line in a
// different leg.
class FeedVerb : public ::testing::Test {
 protected:
  paths::AgentsHome home_ = paths::AgentsHome::from_env();
  fs::path parent_journal() const { return home_.path().parent_path() / "events.jsonl"; }
  fs::path questions() const { return home_.path().parent_path() / "questions.jsonl"; }

  // Every leg's source with a row or two; some lines only in the live tail.
  void seed() {
    // The seeded times run from second 0 to second 6, one per row and spread over the sources, so
    // the merged order is fixed: team, question, spawn, pane, silent worker, update, node.
    stored(questions(), verb_line("operator_question", "2026-01-01T00:00:01Z",
                                  {{"question_id", "q1"}, {"node", "n1"}, {"question", "Ship it?"}}));
    stored(home_.events_jsonl(), verb_line("agent_spawned", "2026-01-01T00:00:02Z",
                                           {{"name", "w1"}, {"substrate", "pane"}, {"harness", "codex"}}));
    stored(home_.events_jsonl(), verb_line("pane_closed", "2026-01-01T00:00:03Z", {{"name", "w1"}, {"pane", 2}}));
    // The store knows no team type, so the team lines live in the journal file.
    std::ofstream(parent_journal(), std::ios::app)
        << verb_line("agent_teamed", "2026-01-01T00:00:00Z", {{"name", "ann"}, {"scope", "n1"}, {"level", 3}}) << "\n";
    // The stream above is a temporary, closed and flushed at the end of its statement, so the team
    // line is on disk before this append to the same journal.
    stored(parent_journal(), verb_line("worker_silent", "2026-01-01T00:00:04Z", {{"handle", "w1"}, {"age_s", 90}}));
    // The live tail: a line the store has not imported.
    std::ofstream(parent_journal(), std::ios::app)
        << verb_line("jiv_update_started", "2026-01-01T00:00:05Z", {{"new_rev", "abcdef0123"}}) << "\n";
    graph_test::seed_at(graph_path(home_),
                        {Json{{"id", "n1"}, {"title", "Build"}, {"created_at", "2026-01-01T00:00:06Z"}}});
  }
};

TEST_F(FeedVerb, EverySourceMakesRowsInOrderWithOwners) {
  seed();
  auto r = feed_run({"--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto doc = json_text::parse(r.out);
  ASSERT_TRUE(doc && doc->is_array()) << r.out;
  std::vector<std::string> kinds;
  for (const auto& row : *doc) kinds.push_back(row["kind"]);
  // These are row kinds, not the journal's event types: worker_silent comes out as worker_stalled
  // and agent_teamed as team_granted.
  EXPECT_EQ(kinds, (std::vector<std::string>{"team_granted", "question_asked", "session_spawned", "pane_closed",
                                             "worker_stalled", "update_started", "node_created"}));
  // The grant for scope n1 at level 3 to ann is joined to the question through its node n1. The
  // node's own row below takes its lead from the same grant.
  EXPECT_EQ((*doc)[1]["owner"], "L3 n1 (ann)");
  EXPECT_EQ((*doc)[6]["lead"], "ann");
  auto text = feed_run({"--kind", "question"});
  EXPECT_EQ(text.out, "2026-01-01T00:00:01Z question_asked n1 - Ship it?\n");
  EXPECT_EQ(feed_run({"-J"}).out, r.out) << "-J is --json";
  EXPECT_EQ(feed_run({"--json", "--kind", ","}).out, "[]\n");
  EXPECT_EQ(feed_run({"--json", "--kind", "pr"}).out, "[]\n");
  // A limit without a cursor keeps the newest row, the node created at second 6, not the first in
  // order.
  EXPECT_EQ(feed_run({"--limit", "1"}).out, "2026-01-01T00:00:06Z node_created n1 - Build\n");
}

TEST_F(FeedVerb, UnreadableSourcesWarnAndThePageStillPrints) {
  // Nothing seeded: the graph, the reap receipts and the main store are absent.
  auto r = feed_run({"--json"});
  // A source that is missing costs a warning on the error stream only; the exit code stays 0 and
  // the output stays valid JSON.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "[]\n");
  EXPECT_NE(r.err.find("jiv-agents feed: graph store skipped (absent)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("jiv-agents feed: reap-receipts store skipped ("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("jiv-agents feed: main store skipped (absent): " + parent_journal().string() + "\n"),
            std::string::npos)
      << r.err;

  // A graph database that is no database, malformed question lines.
  t::write_file(backlog::database_path(graph_path(home_)), "not a database at all, just text");
  stored(home_.events_jsonl(), verb_line("agent_spawned", "2026-01-01T00:00:02Z", {{"name", "w1"}}));
  // Both lines count as malformed: the first is not JSON, and the second has the right type but no
  // time or data.
  t::write_file(questions(), "not json\n{\"type\":\"operator_question\"}\n");
  auto bad = feed_run({});
  EXPECT_EQ(bad.code, 0);
  EXPECT_EQ(bad.out, "2026-01-01T00:00:02Z session_spawned - - w1 spawned (unknown)\n");
  EXPECT_NE(bad.err.find("jiv-agents feed: graph store skipped ("), std::string::npos) << bad.err;
  // The file exists now, so the reason must be the failed open and not absence.
  EXPECT_EQ(bad.err.find("graph store skipped (absent)"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("jiv-agents feed: skipped 2 malformed question line(s)\n"), std::string::npos) << bad.err;
}

TEST_F(FeedVerb, StoresThatCannotOpenWarnWithTheirErrors) {
  // Each journal's store is a file that is no database: the reads fail.
  for (const fs::path& journal : {questions(), parent_journal()}) {
    // The journal itself exists and holds a well-formed line, so the failure can only come from
    // its store, which is overwritten next.
    t::write_file(journal, verb_line("worker_silent", "2026-01-01T00:00:00Z", {{"handle", "w"}}) + "\n");
    auto store = event_store::try_store_path(journal);
    ASSERT_TRUE(store) << store.error().message();
    t::write_file(*store, std::string(4096, 'x'));
  }
  auto r = feed_run({"--json"});
  EXPECT_EQ(r.code, 0);
  // The line in the main journal gives no row: a leg whose store fails is dropped whole.
  EXPECT_EQ(r.out, "[]\n");
  EXPECT_NE(r.err.find("jiv-agents feed: questions store unreadable, skipped: " + questions().string() + " ("),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("jiv-agents feed: main store skipped ("), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("main store skipped (absent)"), std::string::npos) << r.err;
}

TEST_F(FeedVerb, TheBuiltProgramAndTheFrontDoorPrintTheSameArray) {
  seed();
  const auto direct = t::run({t::bin("jiv-agents").string(), "feed", "--json"});
  ASSERT_EQ(direct.exit_code, 0) << direct.err;
  auto doc = json_text::parse(direct.out);
  // Seven is one row for each line and node that seed() writes.
  ASSERT_TRUE(doc && doc->size() == 7u) << direct.out;
  // No front end: jiv hands the words to jiv-agents itself.
  t::RunOptions no_front_end;
  no_front_end.env["JIV_PY"] = std::nullopt;
  // 200 is the default limit, so passing it must not change the output, while it shows that words
  // after the verb get through.
  const auto door = t::run({t::bin("jiv").string(), "agents", "feed", "--json", "--limit", "200"}, no_front_end);
  ASSERT_EQ(door.exit_code, 0) << door.err;
  EXPECT_EQ(door.out, direct.out);
}

// Eight reader processes run while one thread appends 10000 lines. Each reader must exit cleanly
// and print a complete, ordered page, whatever part of the writing it sees.
TEST_F(FeedVerb, ConcurrentReadersWhileAWriterAppends) {
  // Stored before any thread starts, so even the earliest reader has a row to find.
  stored(home_.events_jsonl(), verb_line("agent_spawned", "2026-01-01T00:00:00Z", {{"name", "w0"}}));
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 1; i <= 10000; ++i) {
      // One second per line from hour 10, so the hour keeps two digits without padding: the last,
      // i = 10000, is 12:46:40.
      const std::string ts = "2026-01-01T" + std::to_string(10 + i / 3600) + ":" + (i / 60 % 60 < 10 ? "0" : "") +
                             std::to_string(i / 60 % 60) + ":" + (i % 60 < 10 ? "0" : "") + std::to_string(i % 60) +
                             "Z";
      auto done = event_store::append_envelope(
          home_.events_jsonl(), verb_line("agent_spawned", ts, {{"name", "w" + std::to_string(i)}, {"n", i}}));
      if (!done) ADD_FAILURE() << done.error().message();
    }
    writing = false;
  });
  std::vector<std::thread> readers;
  // Sized in full before the threads start. Each reader writes only its own element, so no lock is
  // needed, and k is captured by value because the loop goes on changing it.
  std::vector<t::ProcResult> results(8);
  for (int k = 0; k < 8; ++k)
    readers.emplace_back([&, k] {
      t::RunOptions o;
      o.timeout_ms = 120000;
      results[k] = t::run({t::bin("jiv-agents").string(), "feed", "--json", "--kind", "session"}, o);
    });
  // All threads are joined before the results are read and before any ASSERT can return early;
  // destroying a thread that is still joinable would end the process.
  for (auto& r : readers) r.join();
  writer.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto doc = json_text::parse(r.out);
    ASSERT_TRUE(doc && doc->is_array()) << r.out.substr(0, 200);
    EXPECT_GE(doc->size(), 1u);
    // The times share one fixed-width UTC form, so comparing them as text compares them as times.
    for (std::size_t i = 1; i < doc->size(); ++i)
      EXPECT_LE((*doc)[i - 1]["ts"].get<std::string>(), (*doc)[i]["ts"].get<std::string>());
  }
}

}  // namespace
}  // namespace jiv::feed
