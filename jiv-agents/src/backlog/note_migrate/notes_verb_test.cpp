/*
 * Drives the notes commands through run_notes in process and compares exit codes and exact output,
 * calling the findings, history and import functions directly where state has to be set up or
 * checked. Tests that need rows seed the graph in the test tree first and then capture both
 * streams around a call. The import tests put journal lines in a file or in the journal's store
 * and check the counts, in one case also the findings left in the graph. Many expected texts are
 * spelled out in full, so a change in wording shows up here.
 */
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backlog/note_migrate/import.h"
#include "backlog/note_migrate/note_migrate.h"
#include "base/testkit/test_env.h"
#include "graph/api/typed_api.h"
#include "graph/db/note_history.h"
#include "graph/store/testing/graph_test_util.h"
#include "journal/event_store/append.h"

namespace jiv::backlog::note_migrate {
namespace {

namespace fs = std::filesystem;

struct Out {
  int code;
  std::string out, err;
};

// Runs one command with both streams captured. GoogleTest allows one capture per stream at a time,
// so both are ended here before the next call can start one.
Out verb(const std::vector<std::string>& words) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = run_notes(words);
  std::fflush(stdout);
  Out r{code, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
  return r;
}

// A second full copy of the usage text, kept apart from the one in the code under test: a change
// there fails the comparisons until this copy is changed too.
const std::string kUsage =
    "usage: backlog-notes <command> [flags]\n"
    "\n"
    "commands:\n"
    "  inventory\n"
    "        census of legacy progress_notes per node (backend, counts, chars)\n"
    "  migrate --manifest <path> [--apply]\n"
    "        carry each row's notes into the journal; dry run without --apply\n"
    "  history [<node>|<slug>]\n"
    "        read a node's note journal, oldest first\n"
    "  stale <node> --plan <path>\n"
    "        report notes newer than the plan's last commit (else its mtime)\n"
    "  findings [<node>] [--open]\n"
    "        read blocking findings: one count line, then one line per finding\n"
    "  import [--apply] --journal <path>...\n"
    "        import retained review_finding journal rows; preview without --apply\n"
    "\n"
    "flags:\n"
    "  --node <id>              node for history, stale or findings (a positional token also works)\n"
    "  --open                   findings reader: list open findings only\n"
    "  --journal <path>         journal to import (repeatable)\n"
    "  --plan <path>            plan file for stale\n"
    "  --offset N --limit N     page the history read (default limit 50)\n"
    "  --json                   machine output; history emits {total, offset, records}\n"
    "  --graph <path>           store to read (default ~/.jiv/graph.json)\n"
    "  -h, --help               this text\n";

// Covers how words are split into command, node, flags and values. A refusal has code 2 and leaves
// stdout empty; an empty command line also has code 2 but prints the usage on stdout.
TEST(NotesVerb, UsageAndArgumentRules) {
  Out none = verb({});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.out, kUsage);
  // In the second list -h ends the scan, so the unknown flag after it is not reported.
  for (const auto& words : std::vector<std::vector<std::string>>{{"--help"}, {"history", "ab-1", "-h", "--bogus"}}) {
    Out help = verb(words);
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out, kUsage);
  }
  const std::string p = "jiv-agents backlog-notes: ";
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  // The first case fails because no command has been read yet when the node-like word comes up,
  // and the fourth because migrate takes no node. 18446744073709551616 is 2^64, one more than a
  // uint64 can hold.
  for (const Case& c : std::vector<Case>{
           {{"ab-1", "history"}, p + "unknown argument ab-1\n"},
           {{"history", "a", "b"}, p + "unknown argument b\n"},
           {{"history", "--bogus"}, p + "unknown argument --bogus\n"},
           {{"migrate", "history"}, p + "unknown argument history\n"},
           {{"history", "a", "--node", "b"}, p + "pass the node either positionally or via --node, not both\n"},
           {{"history", "--limit", "-7"}, p + "--limit needs a number\n"},
           {{"history", "--limit", "7x"}, p + "--limit needs a number\n"},
           {{"history", "--limit", "18446744073709551616"}, p + "--limit needs a number\n"},
           {{"history", "--offset", "+"}, p + "--offset needs a number\n"},
           {{"history", "--node"}, p + "--node needs an id\n"},
           {{"stale", "--plan"}, p + "--plan needs a path\n"},
           {{"--graph"}, p + "--graph needs a path\n"},
           {{"import", "--journal"}, p + "--journal needs a path\n"},
           {{"migrate", "--manifest"}, p + "--manifest needs a path\n"},
       }) {
    Out r = verb(c.words);
    EXPECT_EQ(r.code, 2) << ::testing::PrintToString(c.words);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.words);
    EXPECT_EQ(r.out, "");
  }
}

// Gives the first node a slug, a state at revision 4, two legacy notes and two journal records,
// and the second a slug that is also a command word. Returns void because ASSERT_TRUE needs that;
// a failed assertion leaves this function but not the test that called it.
void seed_history() {
  graph_test::seed({Json{{"id", "ab-00000001"}, {"title", "One"}, {"slug", "the-one"},
                         {"current_state", {{"body", "b"}, {"revision", 4}}},
                         {"progress_notes", Json::parse(R"([{"kind":"comment","text":"c"},{"kind":"progress","text":"p"}])")}},
                    Json{{"id", "ab-00000002"}, {"title", "Two"}, {"slug", "stale"}}});
  const fs::path g = graph_test::graph();
  ASSERT_TRUE(note_history::append(g, "ab-00000001", "note_migrated", 3, 0, Json{{"text", "first"}}, std::string("s-1"), std::nullopt));
  // Has no revision, no session and neither `body` nor `text`, so it prints two dashes and an
  // empty note.
  ASSERT_TRUE(note_history::append(g, "ab-00000001", "details_archived", std::nullopt, std::nullopt, Json{{"details", "d"}}, std::nullopt, std::nullopt));
  // A bare string instead of an object: text output shows it as a blank line, JSON output keeps
  // it.
  ASSERT_TRUE(note_history::append(g, "ab-00000002", "note_migrated", 1, 0, Json("plain"), std::nullopt, std::nullopt));
}

TEST(NotesVerb, HistoryPagesAndTheSummary) {
  seed_history();
  // Slugs match without regard to case, and the summary names the id instead of the word typed.
  Out slug = verb({"history", "THE-ONE"});
  EXPECT_EQ(slug.code, 0) << slug.err;
  EXPECT_EQ(slug.out,
            "rev 3 note_migrated session s-1\nfirst\n"
            "rev - details_archived session -\n\n"
            "ab-00000001: records 1-2 of 2; current_state revision 4; 2 legacy progress_notes (jiv backlog get "
            "ab-00000001)\n");
  // The word "stale" after history is the node whose slug it is.
  Out word = verb({"history", "stale", "--limit", "+7"});
  EXPECT_EQ(word.out, "rev 1 note_migrated session -\n\nab-00000002: records 1-1 of 1; current_state revision 0\n");
  // The last --node counts, so "x" is dropped. Offset 100 lies past the two records: no record is
  // printed, and the range reads 100 + 1 to 100 + 0.
  Out past = verb({"history", "--node", "x", "--node", "ab-00000001", "--offset", "100"});
  EXPECT_EQ(past.out, "ab-00000001: records 101-100 of 2; current_state revision 4; 2 legacy progress_notes (jiv backlog get ab-00000001)\n");
  Out all = verb({"history", "--limit", "1", "--offset", "1"});
  EXPECT_EQ(all.out, "rev - details_archived session -\n\n") << "no node, no summary";
  Out json = verb({"history", "ab-00000002", "--json"});
  Json page = Json::parse(json.out);
  EXPECT_EQ(page["total"], 1);
  EXPECT_EQ(page["offset"], 0);
  EXPECT_EQ(page["records"][0]["original"], "plain");
  // Neither a row nor a record exists. Text output treats that as a failure, while JSON output
  // reports an empty page with code 0.
  Out unknown = verb({"history", "ab-99999999"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "jiv-agents backlog-notes: no node or journal record resolves to 'ab-99999999'\n");
  Out unknown_json = verb({"history", "ab-99999999", "--json"});
  EXPECT_EQ(unknown_json.code, 0);
  EXPECT_EQ(unknown_json.out, R"({"total":0,"offset":0,"records":[]})" "\n");
  // `--node` takes the next word whatever it is.
  Out flaglike = verb({"history", "--node", "--json"});
  EXPECT_EQ(flaglike.code, 1);
  EXPECT_EQ(flaglike.err, "jiv-agents backlog-notes: no node or journal record resolves to '--json'\n");
}

// The values of --plan, --journal, --offset and --manifest are parsed and stored, but inventory is
// passed just the graph and the JSON switch.
TEST(NotesVerb, FlagsACommandDoesNotReadAreAcceptedWithoutEffect) {
  const std::string empty_graph = (testing::tree() / "none" / "graph.json").string();
  Out r = verb({"--open", "inventory", "--plan", "p.md", "--journal", "j", "--offset", "3", "--apply", "--manifest", "m",
                "--graph", empty_graph});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "backend=sqlite nodes=0 with_notes=0 notes=0 chars=0\n");
}

TEST(NotesVerb, StaleIsDispatchedWithTheResolvedNode) {
  graph_test::seed({Json{{"id", "ab-00000004"}, {"title", "Four"}, {"slug", "four"}}});
  testing::write_file(testing::tree() / "plan.md", "plan\n");
  const std::string plan = (testing::tree() / "plan.md").string();
  Out by_slug = verb({"stale", "FOUR", "--plan", plan, "--json"});
  EXPECT_EQ(by_slug.code, 0) << by_slug.err;
  // The id in the report shows that run_notes turned the slug into an id before handing over.
  EXPECT_TRUE(by_slug.out.starts_with(R"({"node":"ab-00000004",)")) << by_slug.out;
  // An unresolved node is a verdict, not an error, so the code stays 0.
  Out unknown = verb({"stale", "--node", "nowhere", "--plan", plan});
  EXPECT_EQ(unknown.code, 0);
  EXPECT_EQ(unknown.out, "unknown: node not found in graph\n");
  // The missing plan is noticed by run_stale, not by the argument scan, hence the longer prefix in
  // the message.
  Out missing = verb({"stale", "four"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.err, "jiv-agents backlog-notes stale: needs <node> and --plan <path>\n");
}

TEST(NotesVerb, HistoryOfANodeWithoutAJournal) {
  graph_test::seed({Json{{"id", "ab-00000003"}, {"title", "Three"}}});
  std::error_code ec;
  fs::remove(note_history::history_path(graph_test::graph()), ec);
  Out r = verb({"history", "ab-00000003", "--offset", "5"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The row alone is enough for success. With total 0 the range starts at 0, while its end is
  // still offset plus page size, 5 + 0.
  EXPECT_EQ(r.out, "ab-00000003: records 0-5 of 0; current_state revision 0\n");
}

TEST(NotesVerb, FindingsReader) {
  graph_test::seed({Json{{"id", "ab-00000001"}, {"title", "One"}}});
  const fs::path g = graph_test::graph();
  // This body has a first line of 100 characters, to be cut at 80; the next one ends its first
  // line with CRLF, whose '\r' must not be printed.
  auto open = api::finding_create(g, "ab-00000001", {std::string(100, 'x') + "\nrest", {}, {}, {}, {}});
  ASSERT_TRUE(open) << open.error().message();
  auto closed = api::finding_create(g, "ab-00000001", {"short one\r\nmore", {}, {}, {}, {}});
  ASSERT_TRUE(closed);
  auto resolved = api::finding_resolve(g, closed->finding_id, std::nullopt);
  ASSERT_TRUE(resolved) << resolved.error().message();
  Out text = verb({"findings", "ab-00000001"});
  EXPECT_EQ(text.out, "findings ab-00000001: 1 open, 1 resolved\n  " + open->finding_id + " OPEN " + std::string(80, 'x') +
                          "\n  " + closed->finding_id + " resolved " + resolved->resolved_at + " short one\n");
  // The header still counts the resolved finding that the list leaves out.
  Out only_open = verb({"findings", "--open"});
  EXPECT_EQ(only_open.out, "findings: 1 open, 1 resolved\n  " + open->finding_id + " OPEN " + std::string(80, 'x') + "\n");
  Out json = verb({"findings", "ab-00000001", "--open", "--json"});
  Json got = Json::parse(json.out);
  EXPECT_EQ(got["node"], "ab-00000001");
  EXPECT_EQ(got["open"], 1);
  EXPECT_EQ(got["findings"].size(), 2u) << "--open leaves the JSON whole";
}

// Builds one journal line with the event name under `type`; the row for f-3 below is written by
// hand because it uses `event_type` and has no stamp.
std::string envelope(const std::string& type, Json data, const std::string& ts = "2027-01-01T00:00:00Z") {
  return Json{{"ts", ts}, {"type", type}, {"source", "hook"}, {"data", std::move(data)}}.dump();
}

// Preview and apply run on the same journal and must agree on rows, imports, resolutions and
// duplicates. The error counts differ by one because the preview is also given a journal that does
// not exist.
TEST(NotesImport, PreviewAndApplyCountTheSame) {
  graph_test::seed({Json{{"id", "ab-00000001"}, {"title", "One"}}});
  const fs::path j = testing::tree() / "events.jsonl";
  // Eight rows count, since the blank line does not. f-1, f-2 and f-3 are imported, the second f-1
  // is a duplicate and the resolution closes f-1. The comment row adds to the row count and
  // nothing else. The empty id and the line with two objects are errors.
  testing::write_file(
      j, envelope("review_finding", {{"finding_id", "f-1"}, {"node", "ab-00000001"}, {"text", "first"}}) + "\n" +
             "   \n" +
             envelope("review_finding", {{"finding_id", "f-2"}, {"node", "ab-00000001"}, {"text", "second"}},
                      "2027-01-01T02:00:00+02:00") + "\n" +
             envelope("review_finding", {{"finding_id", "f-1"}, {"node", "ab-00000001"}, {"text", "again"}}) + "\n" +
             envelope("review_finding_resolved", {{"finding_id", "f-1"}}) + "\n" +
             envelope("review_comment", {{"finding_id", "f-9"}}) + "\n" +
             envelope("review_finding", {{"finding_id", ""}}) + "\n" +
             R"({"event_type":"review_finding","data":{"finding_id":"f-3","node":"ab-00000001","text":"third"}})" "\n" +
             "{} {}\n");
  const std::string missing = (testing::tree() / "absent.jsonl").string();
  Out preview = verb({"import", "--journal", j.string(), "--journal", missing});
  EXPECT_EQ(preview.code, 1);
  EXPECT_EQ(preview.out,
            "import: 1 journal(s), 8 row(s), 3 finding(s) imported, 1 resolution(s) applied, 1 duplicate(s), 3 "
            "error(s) (preview)\n");
  EXPECT_TRUE(api::findings(graph_test::graph(), std::string("ab-00000001"), false)->empty()) << "a preview writes nothing";
  Out apply = verb({"findings", "import", "--apply", "--journal", j.string(), "--json"});
  EXPECT_EQ(apply.code, 1);
  EXPECT_EQ(Json::parse(apply.out),
            Json::parse(R"({"journals_scanned":1,"rows_scanned":8,"findings_imported":3,"resolutions_applied":1,
              "duplicates":1,"errors":2,"applied":true})"));
  auto found = api::findings(graph_test::graph(), std::string("ab-00000001"), false);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 3u);
  std::map<std::string, model::Finding> by_id;
  for (const auto& f : *found) by_id[f.finding_id] = f;
  EXPECT_EQ(by_id["f-1"].created_at, "2027-01-01T00:00:00Z");
  EXPECT_EQ(by_id["f-1"].body, "first");
  EXPECT_EQ(by_id["f-1"].source_harness, "annotate-import");
  // Matches the stamp on the resolving row, not the time of the import.
  EXPECT_EQ(by_id["f-1"].resolved_at, "2027-01-01T00:00:00Z");
  EXPECT_FALSE(by_id["f-2"].created_at.has_value()) << "an offset other than UTC is no stamp";
  EXPECT_EQ(by_id["f-3"].body, "third");
  // A second apply finds everything there already; the same journal twice is read twice.
  Out again = verb({"import", "--apply", "--journal", j.string(), "--journal", j.string(), "--json"});
  Json counts = Json::parse(again.out);
  EXPECT_EQ(counts["journals_scanned"], 2);
  EXPECT_EQ(counts["findings_imported"], 0);
  // Four finding rows and the resolution are already there, which makes five duplicates per
  // reading and ten for two.
  EXPECT_EQ(counts["duplicates"], 10) << again.out;
  Out nothing = verb({"import"});
  EXPECT_EQ(nothing.code, 0);
  EXPECT_EQ(nothing.out,
            "import: 0 journal(s), 0 row(s), 0 finding(s) imported, 0 resolution(s) applied, 0 duplicate(s), 0 "
            "error(s) (preview)\n");
}

TEST(NotesImport, RowsTheJournalsStoreHoldsAreReadOnce) {
  graph_test::seed({Json{{"id", "ab-00000001"}, {"title", "One"}}});
  const fs::path j = testing::tree() / "events.jsonl";
  const std::string in_file = envelope("review_finding", {{"finding_id", "f-1"}, {"node", "ab-00000001"}, {"text", "a"}});
  const std::string store_only = envelope("review_finding", {{"finding_id", "f-2"}, {"node", "ab-00000001"}, {"text", "b"}});
  // The emitter's road: lines go to the journal's store, not to the file.
  for (const auto& line : {in_file, store_only}) {
    auto stored = event_store::append_envelope(j, line);
    ASSERT_TRUE(stored) << stored.error().message();
  }
  testing::write_file(j, in_file + "\n");
  // The file holds the first row and the store holds both, so three lines are there to be met and
  // two are counted.
  ImportCounts c = import_journals(graph_test::graph(), {j}, false);
  EXPECT_EQ(c.rows, 2u);
  EXPECT_EQ(c.imported, 2u);
  EXPECT_EQ(c.duplicates, 0u) << "the row in both the file and the store counts once";
}

}  // namespace
}  // namespace jiv::backlog::note_migrate
