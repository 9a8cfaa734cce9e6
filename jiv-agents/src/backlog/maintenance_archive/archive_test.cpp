/*
 * Checks the archive sweep twice over: first as a plain function on in-memory rows, then as the
 * two command-line verbs on a stored graph. The sweep tests pass `kNow` as the clock and count
 * node ages back from it, so the expected holds, moves and stamps are exact. The verb tests seed a
 * store, run a verb with its output captured, then compare exit code, text, stored rows and
 * journal events; those whose result depends on the time also pin the process clock to `kNow`.
 * Exact event counts need each test to start from an empty store and journal.
 */
#include "backlog/maintenance_archive/archive.h"

#include <gtest/gtest.h>

#include "base/testkit/captured.h"
#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "base/time_text/time_text.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "graph/store/testing/graph_test_util.h"
#include "journal/event_store/query.h"

namespace jiv::backlog::maintenance_archive {
namespace {

namespace t = jiv::testing;
using namespace std::chrono;

// Dereferences the parse result without a check, so the text must be valid JSON.
Json AJ(const char* text) { return *json_text::parse(text); }

// A fixed "now": 2024-06-01T12:00:00Z.
const Clock::time_point kNow = sys_days(year(2024) / 6 / 1) + hours(12);

// Steps back in whole 24-hour days from noon UTC, so `days_ago(31)` is noon on 2024-05-01. No test
// age falls exactly on the 30-day limit; the ages sit at 29 and 31 on either side of it.
std::string days_ago(int days) { return time_text::rfc3339_seconds(kNow - hours(24 * days)); }

// The extra fields are merged last and so override the defaults. A test can replace `completed_at`
// itself with an unusable value this way.
Json done_node(const std::string& id, int age_days, Json more = Json::object()) {
  Json n = {{"id", id}, {"title", "node " + id}, {"status", "done"}, {"completed_at", days_ago(age_days)}};
  for (auto& [k, v] : more.items()) n[k] = v;
  return n;
}
// Carries no time field by default. That is no hold, because the timestamp rules apply to terminal
// nodes only.
Json open_node(const std::string& id, Json more = Json::object()) {
  Json n = {{"id", id}, {"title", "node " + id}, {"status", "ready"}};
  for (auto& [k, v] : more.items()) n[k] = v;
  return n;
}

// An unknown label fails the test and does not just read as zero; otherwise a renamed label would
// pass every check that expects a count of 0.
std::uint64_t held(const Sweep& s, std::string_view label) {
  for (const auto& [l, n] : s.held_back)
    if (l == label) return n;
  ADD_FAILURE() << "no label " << label;
  return 0;
}

// The sweep uses this rule to choose between fields, so an empty or false value counts the same as
// a missing key.
TEST(ArchiveSet, TheSetRuleOfEveryKey) {
  for (const char* unset : {R"({})", R"({"k":null})", R"({"k":false})", R"({"k":0})", R"({"k":0.0})", R"({"k":""})",
                            R"({"k":[]})", R"({"k":{}})"})
    EXPECT_FALSE(is_set_value(AJ(unset), "k")) << unset;
  // Containers count by having any element at all, not by what they hold: `[0]` is set although 0
  // alone is not.
  for (const char* set : {R"({"k":true})", R"({"k":-1})", R"({"k":0.5})", R"({"k":"x"})", R"({"k":[0]})", R"({"k":{"a":0}})"})
    EXPECT_TRUE(is_set_value(AJ(set), "k")) << set;
  // JSON text has no literal for NaN, so this row has to be built in code.
  Json nan = Json::object();
  nan["k"] = std::nan("");
  EXPECT_TRUE(is_set_value(nan, "k"));
}

TEST(ArchiveParseTs, FormsAndRefusals) {
  auto micros = [](int y, unsigned mo, unsigned d, int h, int mi, int s, int us) {
    return Micros(sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s) + microseconds(us));
  };
  // An offset is removed to reach UTC: 12:00 at +02:00 becomes 10:00, and 12:00 at -01:30 becomes
  // 13:30. A form without an offset reads as UTC. Fraction digits past the sixth are cut, not
  // rounded, so .123456789 gives 123456 microseconds. Impossible dates such as 30 February are
  // refused and not carried over into March, and numbers or booleans are refused whatever their
  // value.
  const std::pair<Json, std::optional<Micros>> cases[] = {
      {"2024-05-01T12:00:00Z", micros(2024, 5, 1, 12, 0, 0, 0)},
      {"2024-05-01 12:00:00.5+02:00", micros(2024, 5, 1, 10, 0, 0, 500000)},
      {"2024-05-01T12:00", micros(2024, 5, 1, 12, 0, 0, 0)},
      {"2024-05-01", micros(2024, 5, 1, 0, 0, 0, 0)},
      {"  2024-05-01T12:00:00.123456789-01:30  ", micros(2024, 5, 1, 13, 30, 0, 123456)},
      {"2024-05-01T12:00:00", micros(2024, 5, 1, 12, 0, 0, 0)},
      {"2024-05-01 12:00", std::nullopt},  // the minute form takes only "T"
      {"2024-05-01T12:00Z", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-02-30", std::nullopt},
      {"2024-05-01T12:00:00.", std::nullopt},
      {"yesterday", std::nullopt},
      {"   ", std::nullopt},
      {1714564800, std::nullopt},
      {true, std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parse_ts(&in), want) << in.dump();
  // A null pointer stands for an absent field, so a caller can pass the result of a failed lookup
  // straight in.
  EXPECT_EQ(parse_ts(nullptr), std::nullopt);
}

// The first time field that is set decides, even when it cannot be read. So `completed_at: true`
// on 0003 and `updated: "soon"` on 0004 hold their nodes although both have an old `created_at`,
// while the empty `updated` on 0005 is not set and lets its 40-day-old `created_at` count.
TEST(ArchiveSweep, AgeAndTimestampSources) {
  Rows rows = {done_node("ab-0001", 31), done_node("ab-0002", 29),
               done_node("ab-0003", 31, {{"completed_at", true}, {"created_at", days_ago(90)}}),
               // `updated` is set but unreadable: `created_at` is not consulted.
               Json{{"id", "ab-0004"}, {"status", "superseded"}, {"updated", "soon"}, {"created_at", days_ago(90)}},
               Json{{"id", "ab-0005"}, {"status", "done"}, {"updated", ""}, {"created_at", days_ago(40)}},
               Json{{"id", "ab-0006"}, {"status", "done"}},
               open_node("ab-0007", {{"created_at", days_ago(400)}})};
  Sweep s = sweep(rows, 30, std::nullopt, kNow, false);
  EXPECT_EQ(s.moved, 2u);  // 0001 and 0005
  EXPECT_EQ(held(s, kTooRecent), 1u);
  // These are 0003, 0004 and 0006, the last having no time at all. The open node is 400 days old
  // but belongs in no count, since only terminal nodes are candidates.
  EXPECT_EQ(held(s, kNoTimestamp), 3u);
  EXPECT_EQ(held(s, kReferenced), 0u);
  EXPECT_EQ(s.soft_edges_stripped, 0u);
  for (const Json& r : rows) EXPECT_FALSE(r.contains("archived_at")) << "a dry run stamps nothing";

  // Reuses the same rows, which works because the dry run left them unstamped.
  sweep(rows, 30, std::nullopt, kNow, true);
  std::vector<std::string> stamped;
  for (const Json& r : rows)
    if (r.contains("archived_at")) stamped.push_back(r["id"]);
  EXPECT_EQ(stamped, (std::vector<std::string>{"ab-0001", "ab-0005"}));
  EXPECT_EQ(rows[0]["archived_at"], "2024-06-01T12:00:00Z");
}

// Each key that can hold a node is tried twice, once from an open node and once from a terminal
// one, to show that the state of the pointing node decides and not the edge alone.
TEST(ArchiveSweep, HardReferencesOnlyFromOpenNodes) {
  struct Case {
    const char* key;
    Json value;
  };
  // The list for `blocked_by` has an unrelated id first, so a check of the first element alone
  // would miss the reference.
  const Case cases[] = {{"blocked_by", Json::array({"x", "ab-0001"})},
                        {"supersedes", Json::array({"ab-0001"})},
                        {"parent", "ab-0001"},
                        {"superseded_by", "ab-0001"}};
  for (const auto& c : cases) {
    // `superseded_by` makes the pointing node terminal itself, so it is
    // checked from an open node only through the other keys' terminal twin.
    Rows from_open = {done_node("ab-0001", 100), open_node("ab-0002", {{c.key, c.value}})};
    if (std::string(c.key) != "superseded_by") {
      Sweep s = sweep(from_open, 30, std::nullopt, kNow, false);
      EXPECT_EQ(held(s, kReferenced), 1u) << c.key;
      EXPECT_EQ(s.moved, 0u) << c.key;
    }
    // The pointing node is terminal but one day old, so it stays in the working graph itself. It
    // still holds nothing back: being terminal is enough to make its edges irrelevant here,
    // whether or not it moves.
    Rows from_done = {done_node("ab-0001", 100), done_node("ab-0002", 1, {{c.key, c.value}})};
    Sweep d = sweep(from_done, 30, std::nullopt, kNow, false);
    EXPECT_EQ(held(d, kReferenced), 0u) << c.key;
    EXPECT_EQ(d.moved, 1u) << c.key;
  }
  // An open node may carry a `superseded_by` that is not set enough to make it terminal? No: any
  // string is set, so the fourth key is shown holding through a non-string `parent` adding nothing.
  Rows rows = {done_node("ab-0001", 100), open_node("ab-0002", {{"parent", Json::array({"ab-0001"})}}),
               open_node("ab-0003", {{"blocked_by", "ab-0001"}})};
  EXPECT_EQ(sweep(rows, 30, std::nullopt, kNow, false).moved, 1u) << "non-array and non-string edges add nothing";
}

// A hold on one node can create a hold on another, so the sweep must repeat the related-peer check
// until nothing changes. Here b is two days old and stays, which holds a, which in turn holds c. A
// single pass that looked at c before a was held would archive c and leave its peer behind.
TEST(ArchiveSweep, RelatedPeersHoldOverTwoPasses) {
  Rows rows = {done_node("ab-000a", 100, {{"related", Json::array({"ab-000b"})}}), done_node("ab-000b", 2),
               done_node("ab-000c", 100, {{"related", Json::array({"ab-000a"})}}),
               done_node("ab-000d", 100, {{"related", Json::array({"ab-00ff"})}}),
               open_node("ab-00ff", {{"related", Json::array({"ab-000d"})}})};
  Sweep s = sweep(rows, 30, std::nullopt, kNow, true);
  EXPECT_EQ(held(s, kRelated), 2u);  // A, then C in the next pass
  EXPECT_EQ(held(s, kTooRecent), 1u);
  EXPECT_EQ(s.moved, 1u) << "an open related node holds nothing back";
  // Row d is the one that moves: its related peer is open, and only a terminal peer that stays
  // behind counts for this hold.
  EXPECT_TRUE(rows[3].contains("archived_at"));
  // The open node's soft edge to the archived node is stripped.
  EXPECT_EQ(rows[4]["related"], Json::array());
  EXPECT_EQ(s.soft_edges_stripped, 1u);
}

// The count covers both kinds of soft edge: two ids leave the `related` list of 0003 and its
// `source_node_id` is cleared, which makes 3. Edges to nodes that did not move in this sweep are
// left alone.
TEST(ArchiveSweep, SoftEdgesStrippedInOrderAndSourceNulled) {
  Rows rows = {done_node("ab-0001", 100), done_node("ab-0002", 100),
               open_node("ab-0003", {{"related", Json::array({"ab-0001", 7, "ab-0009", "ab-0002", "ab-0004"})},
                                     {"source_node_id", "ab-0002"}}),
               open_node("ab-0004", {{"source_node_id", "ab-0003"}}),
               Json{{"id", "ab-0005"}, {"status", "done"}, {"archived_at", "2024-01-01T00:00:00Z"},
                    {"related", Json::array({"ab-0001"})}}};
  // The copy is kept apart so that the whole row set can be compared after the dry run, which must
  // change no field at all.
  Rows dry = rows;
  EXPECT_EQ(sweep(dry, 30, std::nullopt, kNow, false).soft_edges_stripped, 0u);
  EXPECT_EQ(dry, rows);

  Sweep s = sweep(rows, 30, std::nullopt, kNow, true);
  EXPECT_EQ(s.moved, 2u);
  EXPECT_EQ(s.soft_edges_stripped, 3u);
  // The number 7 and the unknown id ab-0009 survive in their old order. Filtering removes just the
  // ids that moved and does not tidy the list in other ways.
  EXPECT_EQ(rows[2]["related"], AJ(R"([7,"ab-0009","ab-0004"])"));
  // The key stays in the row with a null value and is not erased.
  EXPECT_TRUE(rows[2]["source_node_id"].is_null());
  EXPECT_EQ(rows[3]["source_node_id"], "ab-0003");
  EXPECT_EQ(rows[4]["related"], AJ(R"(["ab-0001"])")) << "already-archived rows pass through unchanged";
  EXPECT_EQ(rows[4]["archived_at"], "2024-01-01T00:00:00Z");
}

// Retiring closes an old idea node that came from a triage run with no pull request. Its new
// completion time is the moment of the sweep, so the same sweep then holds it as too recent, and
// it can move only in a later one.
TEST(ArchiveSweep, StaleReceiptRetiredAndCountedTooRecent) {
  // Meets every condition at once: idea status, both marker texts in the details, never queued,
  // and created 31 days ago against a limit of 30.
  Json receipt = {{"id", "ab-0001"},     {"status", "idea"},       {"title", "t"},
                  {"details", "from retro-triage source_pr=None; look"}, {"created_at", days_ago(31)}};
  // Each near miss changes a single field of the receipt, so a failure points at the one condition
  // that broke.
  Rows rows = {receipt,
               // not receipts: queued, with a pull request, too young, not an idea
               [&] { Json r = receipt; r["id"] = "ab-0002"; r["queued_at"] = days_ago(1); return r; }(),
               [&] { Json r = receipt; r["id"] = "ab-0003"; r["details"] = "retro-triage source_pr=12"; return r; }(),
               [&] { Json r = receipt; r["id"] = "ab-0004"; r["created_at"] = days_ago(29); return r; }(),
               [&] { Json r = receipt; r["id"] = "ab-0005"; r["status"] = "ready"; return r; }(),
               // details that are no string are read as their JSON text
               [&] { Json r = receipt; r["id"] = "ab-0006"; r["details"] = Json::array({"retro-triage source_pr=None"}); return r; }()};
  Rows dry = rows;
  Sweep d = sweep(dry, 30, std::nullopt, kNow, false);
  EXPECT_EQ(d.retired, 2u);
  // The dry run must report the same hold counts as an apply, so the two receipts it would close
  // are counted as too recent here as well.
  EXPECT_EQ(held(d, kTooRecent), 2u);
  EXPECT_EQ(d.moved, 0u);

  Sweep s = sweep(rows, 30, std::nullopt, kNow, true);
  EXPECT_EQ(s.retired, 2u);
  EXPECT_EQ(rows[0]["status"], "done");
  // This stamp has microseconds and a numeric offset, unlike `archived_at`, which is written in
  // whole seconds with a Z.
  EXPECT_EQ(rows[0]["completed_at"], "2024-06-01T12:00:00.000000+00:00");
  EXPECT_EQ(rows[0]["retired"], "stale-postmortem-receipt");
  // Key order is part of the stored row: `status` is overwritten where it stands, and the two new
  // keys go to the end.
  std::vector<std::string> keys;
  for (auto& [k, v] : rows[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "status", "title", "details", "created_at", "completed_at", "retired"}));
  EXPECT_EQ(rows[5]["status"], "done");
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(rows[i].contains("retired")) << i;
}

// The filter limits what is moved and counted, not what is looked at. Node 0002 is in R and is
// held by an open node of S; if the rows were filtered before the references were gathered, it
// would be archived while still blocking that node.
TEST(ArchiveSweep, RoadmapFilterCountsOneGroupButHoldsAcrossGroups) {
  Rows rows = {done_node("ab-0001", 100, {{"roadmap_id", "R"}}), done_node("ab-0002", 100, {{"roadmap_id", "R"}}),
               done_node("ab-0003", 100, {{"roadmap_id", "S"}}), done_node("ab-0004", 1, {{"roadmap_id", "S"}}),
               open_node("ab-0005", {{"roadmap_id", "S"}, {"blocked_by", Json::array({"ab-0002"})}})};
  Sweep s = sweep(rows, 30, std::string("R"), kNow, true);
  EXPECT_EQ(s.moved, 1u);
  EXPECT_EQ(held(s, kReferenced), 1u);
  EXPECT_EQ(held(s, kTooRecent), 0u) << "S's recent node is not counted";
  EXPECT_TRUE(rows[0].contains("archived_at"));
  // Old enough to move, but outside the requested roadmap.
  EXPECT_FALSE(rows[2].contains("archived_at"));
}

TEST(ArchiveLastSweep, Lines) {
  // Each stamp is stored as given, so values that are not times can be tested too.
  auto with = [](std::vector<Json> stamps) {
    Rows rows;
    for (auto& s : stamps) rows.push_back(Json{{"id", "x"}, {"archived_at", s}});
    return Result<Rows, std::string>(std::move(rows));
  };
  EXPECT_EQ(last_sweep_line(Result<Rows, std::string>(Err(std::string("boom"))), kNow), "unknown (archive unreadable)");
  EXPECT_EQ(last_sweep_line(with({}), kNow), "none on record");
  // Archived rows exist but none has a readable stamp, which is reported differently from having
  // no archived rows.
  EXPECT_EQ(last_sweep_line(with({"later", true}), kNow), "none stamped");
  // Ages below one hour, and stamps in the future, share one text. Hours are shown up to 47, and
  // from 48 on the age is in whole days, so 48 hours reads as 2d. Each case also has a stamp from
  // 2020 placed first, which must lose to the later one.
  const std::pair<Clock::time_point, const char*> ages[] = {
      {kNow - minutes(59), "2024-06-01T11:01:00Z (<1h ago)"},
      {kNow + hours(5), "2024-06-01T17:00:00Z (<1h ago)"},
      {kNow - hours(47), "2024-05-30T13:00:00Z (47h ago)"},
      {kNow - hours(48), "2024-05-30T12:00:00Z (2d ago)"},
  };
  for (const auto& [at, want] : ages)
    EXPECT_EQ(last_sweep_line(with({"2020-01-01", time_text::rfc3339_seconds(at)}), kNow), want);
}

// ---- the verbs against a store ----------------------------------------------------------

t::Captured run_archive_words(std::vector<std::string> words) {
  return t::captured_stdio([&] { return run_archive(words); });
}
t::Captured run_unarchive_words(std::vector<std::string> words) {
  return t::captured_stdio([&] { return run_unarchive(words); });
}

// Gives an empty list when the query fails, so a test has to assert the count before it indexes
// into the result.
std::vector<Json> swept_events() {
  auto dir = settings::state_dir();
  EXPECT_TRUE(dir);
  auto rows = event_store::query_events(*dir / "events.jsonl", event_store::EventQuery::of_types({"graph_archive_swept"}));
  std::vector<Json> out;
  if (rows)
    for (const auto& r : *rows) out.push_back(AJ(r.line.c_str())["data"]);
  return out;
}

// Reads through `read_all` because default reads leave archived rows out, and those are the rows
// most tests ask about. An unknown id gives JSON null, which no test can mistake for a row.
Json stored_row(const std::string& id) {
  auto rows = read_all(settings::graph_path());
  EXPECT_TRUE(rows);
  if (rows)
    for (const Json& r : *rows)
      if (r.value("id", "") == id) return r;
  return nullptr;
}

// Both verbs share this frame around a usage message; it goes to stderr with exit code 2.
std::string usage(const std::string& verb, const std::string& msg) {
  return "Usage: jiv backlog " + verb + " [OPTIONS]\nTry 'jiv backlog " + verb + " -h' for help.\n\nError: " + msg + "\n";
}

// All four hold lines are printed even when they are zero, in the fixed label order.
TEST(ArchiveVerb, EmptyBacklogDryRunReport) {
  time_text::testing::FixedClock clock(kNow);
  auto r = run_archive_words({});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "[dry-run] would archive 0 terminal node(s) older than 30d into archive residency\n"
            "  would retire 0 stale postmortem receipt(s)\n"
            "  held back (referenced-by-open-node): 0\n"
            "  held back (related-peer-not-archived): 0\n"
            "  held back (too-recent): 0\n"
            "  held back (no-parseable-timestamp): 0\n"
            "  soft edges stripped from open nodes: 0\n"
            "  last sweep: none on record\n"
            "Re-run with --apply to move them.\n");
  // A dry run is journaled as well, told apart by its mode. Comparing the dumped text fixes the
  // key order together with the values.
  auto ev = swept_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].dump(),
            R"({"moved":0,"held_referenced":0,"held_related":0,"held_too_recent":0,"held_no_timestamp":0,"soft_edges_stripped":0,"mode":"dry-run","older_than_days":30})");
}

TEST(ArchiveVerb, UsageErrors) {
  // Covers both spellings, `--name=value` and two separate words. A number too large for 64 bits
  // is reported like text that is no number, and an empty word counts as a stray argument.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--older-than-days=abc"}, "Invalid value for '--older-than-days': 'abc' is not a valid integer."},
      {{"--older-than-days"}, "Option '--older-than-days' requires an argument."},
      {{"--roadmap-id"}, "Option '--roadmap-id' requires an argument."},
      {{"--older-than-days", "1.5"}, "Invalid value for '--older-than-days': '1.5' is not a valid integer."},
      {{"--older-than-days", "99999999999999999999"},
       "Invalid value for '--older-than-days': '99999999999999999999' is not a valid integer."},
      {{"--bogus=1"}, "No such option: --bogus"},
      {{"-x"}, "No such option: -x"},
      {{"stray"}, "Got unexpected extra argument (stray)"},
      {{""}, "Got unexpected extra argument ()"},
      {{"--apply", "--older-than-days", "3", "extra"}, "Got unexpected extra argument (extra)"},
  };
  for (const auto& [words, msg] : cases) {
    auto r = run_archive_words(words);
    EXPECT_EQ(r.code, 2) << msg;
    EXPECT_EQ(r.err, usage("archive", msg));
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(swept_events().empty()) << "a usage error journals nothing";
  // Words are read from left to right, so the bad value is reported before `--help` is reached.
  auto help = run_archive_words({"--older-than-days", "x", "--help"});
  EXPECT_EQ(help.code, 2) << "the first error ends parsing";
  // With no error before it, the help flag wins over `--apply`: the run prints help, exits with 0
  // and sweeps nothing.
  auto h = run_archive_words({"--apply", "-h"});
  EXPECT_EQ(h.code, 0);
  EXPECT_EQ(h.out.rfind("Usage: jiv backlog archive [OPTIONS]\n\n", 0), 0u);
  EXPECT_TRUE(h.out.ends_with("Unlike `remove`, archiving keeps the node readable.\n")) << h.out;
}

TEST(ArchiveVerb, DaysValueFormsAndTheValueThatLooksLikeAnOption) {
  time_text::testing::FixedClock clock(kNow);
  graph_test::seed({done_node("ab-0001", 50), done_node("ab-0002", 40)});
  // With nodes of 50 and 40 days, a limit of 45 takes one and 35 takes both, and the last of two
  // repeated options counts. A limit of -1 puts the cut-off a day ahead of now, so everything old
  // enough is included. In the final case `--apply` is consumed as the roadmap id, which matches
  // no node and leaves the run dry.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--older-than-days", " 45 "}, "would archive 1 terminal node(s) older than 45d"},
      {{"--older-than-days=45", "--older-than-days=35"}, "would archive 2 terminal node(s) older than 35d"},
      {{"--older-than-days", "-1"}, "would archive 2 terminal node(s) older than -1d"},
      {{"--roadmap-id", "--apply"}, "would archive 0 terminal node(s) older than 30d"},
  };
  // The cases can share one seeded store because every one of them is a dry run.
  for (const auto& [words, want] : cases) {
    auto r = run_archive_words(words);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
  }
  EXPECT_FALSE(is_set_value(stored_row("ab-0001"), "archived_at")) << "--apply given as a roadmap id applies nothing";
}

// Follows one apply through all its effects: a moved node, a recent one, an open node pointing at
// both, and a receipt to retire.
TEST(ArchiveVerb, ApplyStampsRetiresStripsAndJournals) {
  time_text::testing::FixedClock clock(kNow);
  graph_test::seed({done_node("ab-0001", 100), done_node("ab-0002", 3),
                    open_node("ab-0003", {{"related", Json::array({"ab-0001", "ab-0002"})}}),
                    Json{{"id", "ab-0004"}, {"title", "receipt"}, {"status", "idea"},
                         {"details", "retro-triage source_pr=None"}, {"created_at", days_ago(60)}}});
  auto r = run_archive_words({"--apply"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The two too-recent holds are the three-day-old node and the receipt closed by this very run.
  // The last-sweep line already shows the stamp just written, so it reflects the state after the
  // apply and not the one before.
  EXPECT_EQ(r.out,
            "Archived 1 terminal node(s)\n"
            "Retired 1 stale postmortem receipt(s) (closed by age rule)\n"
            "  held back (referenced-by-open-node): 0\n"
            "  held back (related-peer-not-archived): 0\n"
            "  held back (too-recent): 2\n"
            "  held back (no-parseable-timestamp): 0\n"
            "  soft edges stripped from open nodes: 1\n"
            "  last sweep: 2024-06-01T12:00:00Z (<1h ago)\n");
  EXPECT_EQ(stored_row("ab-0001")["archived_at"], "2024-06-01T12:00:00Z");
  EXPECT_EQ(stored_row("ab-0003")["related"], AJ(R"(["ab-0002"])"));
  Json receipt = stored_row("ab-0004");
  EXPECT_EQ(receipt["status"], "done");
  EXPECT_EQ(receipt["retired"], "stale-postmortem-receipt");
  // The counterpart of `stored_row`: the row still exists, but a normal read must not return it.
  auto plain = backlog::read_entries_where_defaulted(settings::graph_path(), backlog::RowQuery{},
                                                    backlog::RowReadMode::Normal);
  ASSERT_TRUE(plain);
  for (const Json& row : *plain) EXPECT_NE(row.value("id", ""), "ab-0001") << "default reads leave it out";

  // Nothing left: the apply writes nothing and still journals.
  auto again = run_archive_words({"--apply"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out.rfind("No terminal nodes eligible to archive.\n  held back", 0), 0u) << again.out;
  auto ev = swept_events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["moved"], 1);
  EXPECT_EQ(ev[0]["soft_edges_stripped"], 1);
  EXPECT_EQ(ev[0]["mode"], "apply");
  EXPECT_EQ(ev[1]["moved"], 0);
  EXPECT_EQ(ev[1]["mode"], "apply");
}

// An apply reads the graph, decides, then writes against the version it read. If the graph changed
// in between, the decision may be out of date, so it has to be made again from a new read.
TEST(ArchiveVerb, AConcurrentWriteIsRetriedAndFiveConflictsFail) {
  time_text::testing::FixedClock clock(kNow);
  graph_test::seed({done_node("ab-0001", 100)});
  int writes = 0;
  // Interferes on attempt 0 alone, so the first write conflicts and the second goes through. The
  // counter proves that it ran exactly once.
  auto another_writer = [&](int attempt) {
    if (attempt == 0) graph_test::seed({open_node("ab-00" + std::to_string(10 + writes++))});
  };
  testing::set_before_write(another_writer);
  auto r = run_archive_words({"--apply"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(stored_row("ab-0001")["archived_at"], "2024-06-01T12:00:00Z");
  EXPECT_TRUE(stored_row("ab-0010").is_object()) << "the other writer's row stands";

  // A new eligible node is needed because ab-0001 is archived by now, and an apply with nothing to
  // change does not write and could never conflict.
  graph_test::seed({done_node("ab-0002", 100)});
  int attempts = 0;
  // Writes a different node before every attempt, so each one conflicts until the limit of five is
  // reached.
  testing::set_before_write([&](int) { ++attempts, graph_test::seed({open_node("ab-00" + std::to_string(20 + attempts))}); });
  auto failed = run_archive_words({"--apply"});
  // The hook refers to local variables of this test, so it must be cleared before they go out of
  // scope.
  testing::set_before_write(nullptr);
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(attempts, 5);
  EXPECT_EQ(failed.err,
            "Error: the archive sweep could not be written: version conflict: the graph changed since the caller's "
            "snapshot\n");
  EXPECT_FALSE(is_set_value(stored_row("ab-0002"), "archived_at"));
  // The one event belongs to the first run. It also shows that a retried apply is journaled once
  // and not per attempt.
  EXPECT_EQ(swept_events().size(), 1u) << "a failed run journals nothing";
}

// Clearing a stamp must leave status and completion time alone, and asking for a node that is not
// archived is a warning with exit code 0, not an error.
TEST(UnarchiveVerb, ArgumentsAndOutcomes) {
  graph_test::seed({Json{{"id", "ab-1a2b3c4d"}, {"title", "done and archived"}, {"status", "done"},
                         {"completed_at", "2024-01-01T00:00:00+00:00"}, {"archived_at", "2024-02-01T00:00:00Z"}},
                    Json{{"id", "ab-5e6f7a8b"}, {"title", "renamed"}, {"status", "done"},
                         {"previous_id", "ab-00c0ffee"}, {"archived_at", "2024-02-01T00:00:00Z"}},
                    open_node("ab-99999999")});
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out, err;
  };
  // The cases run in order on one store. The short id ab-1a2b resolves to ab-1a2b3c4d and
  // unarchives it, so the last case, naming the same node in full, finds it back in the working
  // graph. ab-00c0ffee is the `previous_id` of a renamed node, and the output names the current
  // id.
  const Case cases[] = {
      {{}, 2, "", usage("unarchive", "Missing argument 'TASK_ID'.")},
      {{"ab-1a2b3c4d", "--force"}, 2, "", usage("unarchive", "No such option: --force")},
      {{"ab-1a2b3c4d", "ab-5e6f7a8b"}, 2, "", usage("unarchive", "Got unexpected extra argument (ab-5e6f7a8b)")},
      {{"--x", "ab-1a2b3c4d"}, 2, "", usage("unarchive", "No such option: --x")},
      {{"hello"}, 1, "", "Error: task_id must be a <prefix>-<4..8 hex> node id, got 'hello'\n"},
      {{"ab-99999999"}, 0, "", "warning: ab-99999999 is already in the working graph\n"},
      {{"ab-deadbeef"}, 1, "", "Error: ab-deadbeef is in neither the working graph nor the archive\n"},
      {{"ab-00c0ffee"}, 0, "Unarchived ab-5e6f7a8b\n", ""},
      {{"ab-1a2b"}, 0, "Unarchived ab-1a2b3c4d\n", ""},
      {{"ab-1a2b3c4d"}, 0, "", "warning: ab-1a2b3c4d is already in the working graph\n"},
  };
  for (const auto& c : cases) {
    auto r = run_unarchive_words(c.words);
    std::string label = c.words.empty() ? "(none)" : c.words[0];
    EXPECT_EQ(r.code, c.code) << label;
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
  Json back = stored_row("ab-1a2b3c4d");
  EXPECT_FALSE(is_set_value(back, "archived_at"));
  EXPECT_EQ(back["status"], "done") << "unarchiving does not reopen";
  EXPECT_EQ(back["completed_at"], "2024-01-01T00:00:00+00:00");
  auto h = run_unarchive_words({"ab-1a2b3c4d", "-h"});
  EXPECT_EQ(h.code, 0);
  EXPECT_EQ(h.out.rfind("Usage: jiv backlog unarchive [OPTIONS] TASK_ID\n", 0), 0u);
}

}  // namespace
}  // namespace jiv::backlog::maintenance_archive
