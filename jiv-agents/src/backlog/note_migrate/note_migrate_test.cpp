/*
 * Checks the census, the verdicts, the manifest loader and the whole migration against a store on
 * disk. Most command tests go through `run_notes` with stdout and stderr captured, then read the
 * rows and the journal back to compare; the census and verdict tests call the functions directly
 * on parsed rows. Tests that need data seed the shared graph path first and take their hashes from
 * the rows themselves, so a manifest matches unless the test spoils it.
 */
#include "backlog/note_migrate/note_migrate.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backlog/note_migrate/import.h"
#include "backlog/note_migrate/internal/process_state.h"
#include "base/testkit/test_env.h"
#include "graph/db/note_history.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::backlog::note_migrate {
namespace {

namespace fs = std::filesystem;
namespace gs = graph_store;
using gs::Rows;

fs::path graph() { return graph_test::graph(); }

// Keeps the order of the text, which the census test relies on.
Rows parse_rows(const std::string& text) {
  Rows rows;
  for (const auto& r : Json::parse(text)) rows.push_back(r);
  return rows;
}

// Gives JSON null when the row is absent or the store can't be read, so a lookup on the result
// fails a comparison instead of ending the test program.
Json stored(const std::string& id) {
  auto rows = gs::read_rows(graph());
  EXPECT_TRUE(rows) << rows.error().message();
  if (rows)
    for (const auto& r : *rows)
      if (gs::entry_id(r) == id) return r;
  return nullptr;
}

struct Ran {
  int code;
  std::string out, err;
};

// Both streams are captured around the one call, so a test can check that a failing command leaves
// stdout empty.
template <class F>
Ran capture(F&& f) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = f();
  // The receipt is written through stdio's buffer, so it is flushed before the captured text is
  // collected.
  std::fflush(stdout);
  Ran r{code, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
  return r;
}

Ran notes(const std::vector<std::string>& words) {
  return capture([&] { return run_notes(words); });
}

// A failed read looks the same as an empty journal. The tests that expect records therefore check
// the size first.
std::vector<Json> journal_records(const std::string& node) {
  auto page = note_history::read(graph(), node, 0, 1000);
  return page ? page->records : std::vector<Json>{};
}

// Runs the write frame alone, with a hook that refuses. The second call uses the same build
// without a hook and succeeds, which shows that the refusal, not the build, kept the title
// unchanged the first time.
TEST(NoteMigrate, AHookRefusalLeavesTheRowIntact) {
  graph_test::seed(parse_rows(R"([{"id":"a","title":"A"}])"));
  auto build = [](Rows rows) {
    (*gs::find_row(rows, "a"))["title"] = "Migrated";
    return rows;
  };
  gs::Hook refuse = [](const Rows&) -> Result<void, gs::StoreError> {
    return Err(gs::StoreError::refused("history write failed: disk"));
  };
  EXPECT_EQ(run_entry(graph(), build, &refuse), "apply failed; row left intact");
  EXPECT_EQ(stored("a")["title"], "A");
  EXPECT_EQ(run_entry(graph(), build, nullptr), std::nullopt);
  EXPECT_EQ(stored("a")["title"], "Migrated");
}

TEST(NoteCensus, CountsFingerprintsAndOddRows) {
  // Only n-1 and n-0 count as nodes with notes: n-2 holds just thread entries, the numeric id is
  // passed over, and a string is no notes list. The match on kind is case-sensitive, so "Comment"
  // stays a legacy note.
  Rows rows = parse_rows(R"([
    {"id":"n-1","progress_notes":[{"kind":"progress","text":"é"},{"kind":"comment","text":"x"},{"text":"ab","body":"cd"}]},
    {"id":"n-2","progress_notes":[{"kind":"comment","text":"x"},{"kind":"reply","body":"y"}]},
    {"id":7,"progress_notes":[{"text":"skipped"}]},
    {"title":"no id"},
    {"id":"n-3","progress_notes":"not a list"},
    {"id":"n-0","progress_notes":[{"kind":"Comment","text":"kept"},"plain",3]}
  ])");
  Json c = census(rows);
  EXPECT_EQ(c["nodes_scanned"], 6);
  EXPECT_EQ(c["nodes_with_notes"], 2);
  // Two notes from n-1 and three from n-0, where the plain string and the number count as notes
  // too.
  EXPECT_EQ(c["total_notes"], 5);
  // n-1 gives 1 for the accented letter and 2 + 2 for a note with both text and body. n-0 gives 4
  // for "kept"; its string and number add nothing.
  EXPECT_EQ(c["total_chars"], 9);
  ASSERT_EQ(c["nodes"].size(), 2u);
  EXPECT_EQ(c["nodes"][0]["node_id"], "n-1") << "the store's order, not the ids'";
  EXPECT_EQ(c["nodes"][0]["chars"], 5) << "one accented letter is one character";
  EXPECT_EQ(c["nodes"][1]["node_id"], "n-0");
  std::vector<std::string> keys;
  // The key order is checked because the JSON output is compared as text elsewhere.
  for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"nodes_scanned", "nodes_with_notes", "total_notes", "total_chars", "nodes"}));

  // sha256 of the two bytes "[]".
  EXPECT_EQ(notes_hash(Json::array()), "sha256:4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
  const std::string a = notes_hash(Json::parse(R"([{"text":"a/b","ts":3.0}])"));
  // 7 characters of "sha256:" and 64 hex digits.
  EXPECT_EQ(a.size(), 71u);
  EXPECT_EQ(a, notes_hash(Json::parse(R"([{"text":"a/b","ts":3.0}])")));
  EXPECT_NE(a, notes_hash(Json::parse(R"([{"ts":3.0,"text":"a/b"}])"))) << "member order feeds the digest";
  EXPECT_NE(a, notes_hash(Json::parse(R"([{"text":"a/b","ts":3}])"))) << "3.0 stays a float";
  // The census must print the same fingerprint that `judge` computes, or a manifest prepared from
  // an inventory would be refused as stale.
  EXPECT_EQ(c["nodes"][0]["notes_hash"], notes_hash(Json(notes_of(rows[0]))));
}

TEST(NoteCensus, TheInventoryCommand) {
  // A graph whose directory does not exist reads as an empty store, not as an error.
  Ran empty = notes({"inventory", "--graph", (testing::tree() / "none" / "graph.json").string()});
  EXPECT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(empty.out, "backend=sqlite nodes=0 with_notes=0 notes=0 chars=0\n");
  Ran json = notes({"--json", "inventory", "--graph", (testing::tree() / "none" / "graph.json").string()});
  EXPECT_EQ(json.out,
            R"({"nodes_scanned":0,"nodes_with_notes":0,"total_notes":0,"total_chars":0,"nodes":[]})"
            "\n");
  // A regular file sits where the graph's directory should be, so the store can't be opened and
  // the command fails with nothing on stdout.
  testing::write_file(testing::tree() / "plain", "x");
  Ran bad = notes({"inventory", "--graph", (testing::tree() / "plain" / "graph.json").string()});
  EXPECT_EQ(bad.code, 1);
  EXPECT_TRUE(bad.err.starts_with("jiv-agents backlog-notes: ")) << bad.err;
  EXPECT_EQ(bad.out, "");
}

// Builds an entry whose hash fits the row as it is now; a test that wants a stale one overwrites
// the hash afterwards.
ManifestEntry entry_for(const Json& row, std::optional<std::string> state = std::nullopt,
                        std::optional<std::string> details = std::nullopt) {
  ManifestEntry e;
  e.node_id = gs::entry_id(row).value_or("");
  e.source_hash = notes_hash(Json(notes_of(row)));
  e.state = std::move(state);
  e.details = std::move(details);
  return e;
}

// Puts one row and one manifest through `judge` per case and compares the verdict's name, with the
// reason added for refusals.
TEST(NoteMigrate, EachVerdict) {
  const Json notes = Json::parse(R"([{"kind":"progress","text":"n"}])");
  // Members of `extra` are laid over a row that already has one legacy note.
  auto row = [&](const char* id, Json extra) {
    Json r = {{"id", id}, {"progress_notes", notes}};
    for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
    return r;
  };
  const Json open = row("n-open", Json::object());
  const Json done = row("n-done", {{"status", "done"}});
  const Json superseded = row("n-sup", {{"status", "superseded"}});
  // The marker is the presence of the key, so even a null value makes the row count as migrated.
  const Json marked_with_notes = row("n-mw", {{"note_history", nullptr}});
  const Json migrated = {{"id", "n-m"}, {"note_history", {{"migrated_at", "t"}}}};
  // A reply is no legacy note, so this row has nothing to migrate, yet it has no marker either.
  const Json bare = {{"id", "n-bare"}, {"progress_notes", Json::parse(R"([{"kind":"reply","text":"r"}])")}};
  // Its own details and state add up to 5001, so an entry that brings no text of its own is still
  // over the budget.
  const Json own_budget = row("n-own", {{"details", std::string(3000, 'd')}, {"current_state", {{"body", std::string(2001, 's')}}}});
  ManifestEntry stale = entry_for(open);
  // The hash of an empty list can't match a row with one note.
  stale.source_hash = notes_hash(Json::array());
  struct Case {
    Json row;
    std::vector<ManifestEntry> manifest;
    std::string want;
  };
  auto name = [](const RowVerdict& v) -> std::string {
    if (std::holds_alternative<AlreadyMigrated>(v)) return "AlreadyMigrated";
    if (std::holds_alternative<Evacuate>(v)) return "Evacuate";
    if (std::holds_alternative<Migrate>(v)) return "Migrate";
    return "Refuse: " + std::get<Refuse>(v).reason;
  };
  // The done row appears twice: alone it is evacuated, with an entry it is migrated. The budget
  // cases sit on both sides of the limit, 5000 accepted and 5001 refused.
  for (const Case& c : std::vector<Case>{
           {open, {}, "Refuse: open node has no manifest entry"},
           {done, {}, "Evacuate"},
           {superseded, {}, "Evacuate"},
           {done, {entry_for(done, "s")}, "Migrate"},
           {marked_with_notes, {}, "Refuse: row is migrated but still carries progress_notes"},
           {migrated, {}, "AlreadyMigrated"},
           {bare, {}, "Refuse: no notes to migrate but row is not marked migrated"},
           {open, {stale}, "Refuse: source_hash mismatch (stale manifest)"},
           {open, {entry_for(open, std::string(2000, 's'), std::string(3000, 'd'))}, "Migrate"},
           {open, {entry_for(open, std::string(2001, 's'), std::string(3000, 'd'))},
            "Refuse: digest over budget: details=3000 state=2001 total=5001 limit=5000"},
           // The prose is counted after normalisation: runs of blanks count once.
           {open, {entry_for(open, std::string(2000, 's') + "     ", std::string(3000, 'd'))}, "Migrate"},
           {own_budget, {entry_for(own_budget)}, "Refuse: digest over budget: details=3000 state=2001 total=5001 limit=5000"},
       })
    EXPECT_EQ(name(judge(c.row, c.manifest)), c.want) << c.row.dump().substr(0, 80);
}

// Each fault must be found while loading, so that even with --apply the command ends with 1 and
// prints no receipt.
TEST(NoteMigrate, ManifestFaults) {
  struct Case {
    std::string text;
    std::string err;
  };
  const fs::path m = testing::tree() / "m.json";
  for (const Case& c : std::vector<Case>{
           {"\"just a string\"", R"(manifest must be an array or {"entries": [...]})"},
           {R"({"entries":{}})", R"(manifest must be an array or {"entries": [...]})"},
           {"[1,", "manifest json: "},
           {R"([{"node_id":"a","source_hash":"h"},{"node_id":"b","source_hash":"h"},{"node_id":"c"}])",
            "manifest[2] missing source_hash"},
           {R"({"entries":[7]})", "manifest[0] missing node_id"},
       }) {
    testing::write_file(m, c.text);
    Ran r = notes({"migrate", "--manifest", m.string(), "--apply"});
    EXPECT_EQ(r.code, 1) << c.text;
    // Only the start is compared, because the parser's own words follow "manifest json: ".
    EXPECT_TRUE(r.err.starts_with("jiv-agents backlog-notes: " + c.err)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  Ran missing = notes({"migrate", "--manifest", (testing::tree() / "absent.json").string()});
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.err.starts_with("jiv-agents backlog-notes: manifest read: ")) << missing.err;
  // A missing option is a usage error and gives 2, unlike a manifest that can't be loaded.
  Ran no_manifest = notes({"migrate", "--apply"});
  EXPECT_EQ(no_manifest.code, 2);
  EXPECT_EQ(no_manifest.err, "jiv-agents backlog-notes: --apply needs --manifest <file>\n");
  EXPECT_EQ(no_manifest.out, "");
  // A dry run needs no manifest. With no rows there is nothing unresolved, so it ends with 0.
  Ran nothing = notes({"migrate", "--json"});
  EXPECT_EQ(nothing.code, 0);
  EXPECT_EQ(nothing.out,
            R"({"scanned":0,"archived_notes":0,"digested_nodes":0,"legacy_details_archived":0,"unchanged":0,"unresolved":[],"history_verified":0})"
            "\n");
}

// Takes three nodes through a preview, the real run and a repeat: an open one with an entry, a
// done one without, and an open one without, which stays unresolved throughout.
TEST(NoteMigrate, DryRunThenApplyThenRerun) {
  graph_test::seed(parse_rows(R"([
    {"id":"ab-00000001","title":"Open one","status":"in_progress","details":"old long details text",
     "progress_notes":[{"kind":"progress","text":"first"},{"kind":"comment","text":"thread"},{"kind":"finding","text":"second"}]},
    {"id":"ab-00000002","title":"Done one","status":"done","current_state":{"body":"was","revision":2},
     "progress_notes":[{"kind":"progress","text":"a"},{"kind":"progress","text":"b"},{"kind":"progress","text":"c"}]},
    {"id":"ab-00000003","title":"Open two","status":"ready","progress_notes":[{"kind":"progress","text":"x"}]}
  ])"));
  const Json open = stored("ab-00000001");
  Json manifest = Json::array();
  manifest.push_back(Json{{"node_id", "ab-00000001"},
                          {"source_hash", notes_hash(Json(notes_of(open)))},
                          {"state", "the digest"},
                          {"details", "short"},
                          {"author", {{"session_id", "s-1"}, {"harness", "codex"}}}});
  // This id fits no row. The loop goes over rows, not entries, so it leaves no trace in the
  // receipts below.
  manifest.push_back(Json{{"node_id", "ab-99999999"}, {"source_hash", "sha256:x"}});
  const fs::path m = testing::tree() / "m.json";
  testing::write_file(m, manifest.dump());

  // The 6 notes are 2 + 3 + 1, the refused third node included; its one unresolved row makes the
  // code 1.
  Ran dry = notes({"migrate", "--manifest", m.string()});
  EXPECT_EQ(dry.code, 1);
  EXPECT_EQ(dry.err, "unresolved ab-00000003: open node has no manifest entry\n");
  EXPECT_EQ(dry.out,
            "scanned=3 archived_notes=6 digested_nodes=2 legacy_details_archived=0 unchanged=0 unresolved=1 "
            "history_verified=0\n");
  EXPECT_EQ(stored("ab-00000001")["progress_notes"].size(), 3u) << "a dry run writes nothing";
  EXPECT_TRUE(journal_records("ab-00000001").empty());
  EXPECT_TRUE(journal_records("ab-00000002").empty());

  // The total is 6 again but made up differently: 2 notes and the old details of the first node,
  // and 3 notes of the second. The refused node adds nothing now.
  Ran apply = notes({"migrate", "--manifest", m.string(), "--apply", "--json"});
  EXPECT_EQ(apply.code, 1) << apply.err;
  EXPECT_EQ(Json::parse(apply.out),
            Json::parse(R"({"scanned":3,"archived_notes":6,"digested_nodes":2,"legacy_details_archived":1,"unchanged":0,
              "unresolved":[{"node_id":"ab-00000003","reason":"open node has no manifest entry"}],"history_verified":2})"));
  const Json one = stored("ab-00000001");
  EXPECT_TRUE(notes_of(one).empty());
  EXPECT_EQ(one["details"], "short");
  EXPECT_EQ(one["current_state"]["body"], "the digest");
  // The row had no state before, so the revision goes from 0 to 1.
  EXPECT_EQ(one["current_state"]["revision"], 1);
  EXPECT_EQ(one["current_state"]["source_session_id"], "s-1");
  EXPECT_TRUE(one["note_history"].contains("migrated_at"));
  auto records = journal_records("ab-00000001");
  // The two notes come first, in list order, and the old details last, since the hook appends them
  // in that sequence.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["reason"], "note_migrated");
  EXPECT_EQ(records[0]["position"], 0);
  EXPECT_EQ(records[1]["original"]["text"], "second") << "the comment thread stays out";
  EXPECT_EQ(records[2]["reason"], "details_archived");
  EXPECT_EQ(records[2]["original"], Json::parse(R"({"details":"old long details text"})"));
  EXPECT_EQ(records[2]["position"], nullptr);
  EXPECT_EQ(records[2]["source_harness"], "codex");

  const Json two = stored("ab-00000002");
  EXPECT_TRUE(notes_of(two).empty());
  EXPECT_FALSE(two.contains("current_state")) << "an evacuated node keeps no state";
  auto evacuated = journal_records("ab-00000002");
  ASSERT_EQ(evacuated.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(evacuated[i]["reason"], "terminal_evacuated");
    EXPECT_EQ(evacuated[i]["position"], i);
    // Journal records carry the revision the row had before the migration, here the 2 from its
    // seeded state.
    EXPECT_EQ(evacuated[i]["prior_revision"], 2);
    // Without a manifest entry there is no author to record.
    EXPECT_EQ(evacuated[i]["source_session_id"], nullptr);
  }
  EXPECT_EQ(stored("ab-00000003")["progress_notes"].size(), 1u);

  // The manifest still names the first node, but a marked row without notes is unchanged before
  // its hash is compared, so the old hash does no harm and a repeat adds no records.
  Ran again = notes({"migrate", "--manifest", m.string(), "--apply"});
  EXPECT_EQ(again.out,
            "scanned=3 archived_notes=0 digested_nodes=0 legacy_details_archived=0 unchanged=2 unresolved=1 "
            "history_verified=0\n");
  EXPECT_EQ(journal_records("ab-00000001").size(), 3u) << "nothing appended twice";
}

// Covers the gap between plan and write: one row changes in it and must be refused, while the next
// must still go through.
TEST(NoteMigrate, ARowChangedUnderTheLockIsLeftIntact) {
  graph_test::seed(parse_rows(R"([
    {"id":"ab-00000001","title":"Done one","status":"done","progress_notes":[{"kind":"progress","text":"a"}]},
    {"id":"ab-00000002","title":"Done two","status":"done","progress_notes":[{"kind":"progress","text":"b"}]}
  ])"));
  Json manifest = Json::array();
  for (const char* id : {"ab-00000001", "ab-00000002"}) {
    Json r = stored(id);
    // The entries are needed although both nodes are done: they make the verdict a migration,
    // whose hash is checked. Without one, the changed row would simply be evacuated with its late
    // note.
    manifest.push_back(Json{{"node_id", id}, {"source_hash", notes_hash(Json(notes_of(r)))}, {"state", "digest"}});
  }
  const fs::path m = testing::tree() / "m.json";
  testing::write_file(m, manifest.dump());
  // Another writer adds a note to the first node after the plan was made: the
  // hook, judging the stored row again, finds the manifest stale and refuses.
  internal::before_write_hook() = [&](const std::string& node) {
    if (node != "ab-00000001") return;
    // A real mutation of the store, possible because the migration does not hold the lock yet at
    // this point.
    auto out = graph_test::whole_mutation(graph(), std::nullopt, [](Rows& rows) {
      (*gs::find_row(rows, "ab-00000001"))["progress_notes"].push_back(Json{{"kind", "progress"}, {"text", "late"}});
    });
    ASSERT_TRUE(out) << out.error().message();
  };
  Ran apply = notes({"migrate", "--manifest", m.string(), "--apply"});
  // The hook is process-wide and captures locals by reference, so it is emptied before the checks
  // and before another test can run.
  internal::before_write_hook() = nullptr;
  EXPECT_EQ(apply.code, 1);
  EXPECT_EQ(apply.err, "unresolved ab-00000001: apply failed; row left intact\n");
  // The seeded note and the late one are both still there.
  EXPECT_EQ(stored("ab-00000001")["progress_notes"].size(), 2u);
  EXPECT_FALSE(stored("ab-00000001").contains("note_history"));
  // The second judgement refuses before the first append, so no record is left for a row that was
  // not written.
  EXPECT_TRUE(journal_records("ab-00000001").empty());
  // A refused row does not stop the loop.
  EXPECT_TRUE(stored("ab-00000002").contains("note_history"));
}

}  // namespace
}  // namespace jiv::backlog::note_migrate
