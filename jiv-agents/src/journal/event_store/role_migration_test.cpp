/*
 * Checks the word rewriting through tables of inputs and expected outputs, then runs the event
 * store upgrade on real SQLite files under the test tree. The store tests begin with
 * legacy_store(), which builds an unmarked store in the old words, and read the outcome back
 * through rows_of() and meta_count(). Two of them fork eight processes that race over one store;
 * the children answer through exit codes, and in one test also through small files, because the
 * parent cannot see their memory.
 */
#include "journal/event_store/role_migration.h"

#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "journal/event_store/append.h"
#include "journal/event_store/validate.h"
#include "store/store_conn/testing/store_conn_test_util.h"

namespace jiv::role_migration {
namespace {

namespace fs = std::filesystem;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;
using json_text::Json;

// "abdicats" stays because a run must match a table entry whole, although "abdicat" is one. In
// "\xc3\xa9king" the two bytes of the accented letter end the run before "king", so the word is
// still found. "term_eval already new" changes without holding an old word, because the compound
// pass runs on every text.
TEST(Vocabulary, WordsKeepTheirCaseAndCompoundsAreFinished) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& k : std::vector<Case>{
           {"Kings court", "Leads team"},
           {"KING_CHECKIN", "LEAD_CHECKIN"},
           {"king_checkin", "lead_checkin"},
           {"kINGS", "leads"},
           {"Crowned", "Promoted"},
           {"ABDICATE", "STEP_DOWN"},
           {"abdicat", "step_down"},
           {"abdicats", "abdicats"},
           {"reign_checkin", "lead_checkin"},
           {"reign_armed", "lead_armed"},
           {"crown_ledger", "team_ledger"},
           {"crown_succession_reverted", "team_succession_reverted"},
           {"jiv agents king", "jiv agents org"},
           {"kingdom Heiress courtyard", "kingdom Heiress courtyard"},
           {"king2", "lead2"},
           {"\xc3\xa9king", "\xc3\xa9lead"},
           {"lead team term", "lead team term"},
           {"term_eval already new", "lead_eval already new"},
           {"", ""},
       }) {
    EXPECT_EQ(vocabulary(k.in), k.out) << k.in;
  }
}

// "KIng" is not all capitals, so only its leading capital counts, while "kIng" has none and falls
// to lower case. "jiv agents leads" turns into "jiv agents orgs" because a compound is replaced as
// a plain substring, even inside a longer word.
TEST(Vocabulary, LetterCaseBoundariesAndPhrases) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      // Letter case: capitals stay capitals, a leading capital stays leading.
      {"KINGS", "LEADS"},
      {"ABDICATED", "STEPPED_DOWN"},
      {"King", "Lead"},
      {"KIng", "Lead"},
      {"Abdicating", "Stepping_down"},
      {"kIng", "lead"},
      // Word boundaries: a letter run is one word; "_", "-" and digits end it.
      {"kingdom", "kingdom"},
      {"Kingston", "Kingston"},
      {"crowd", "crowd"},
      {"king_size", "lead_size"},
      {"king-checkin", "lead-checkin"},
      {"king2", "lead2"},
      {"abdicat", "step_down"},
      // Phrase fix-ups after the word pass, as plain substring replacements.
      {"reign_armed", "lead_armed"},
      {"reign_checkin", "lead_checkin"},
      {"crown_succession_reverted", "team_succession_reverted"},
      {"reign_eval", "lead_eval"},
      {"jiv agents king promote", "jiv agents org promote"},
      {"jiv agents leads", "jiv agents orgs"},
      {"", ""},
      {"123 -- __", "123 -- __"},
  };
  for (const auto& c : cases) EXPECT_EQ(vocabulary(c.in), c.out) << c.in;
}

// `key` is the key the value is said to stand under. A bare string stays as it is under both ""
// and "note", since neither is a vocabulary key. The expected texts list members sorted by name,
// which is how migrate_value() rebuilds each object.
TEST(MigrateValue, ThePartsExamplesOfKeysArraysAndCollisions) {
  struct Case {
    const char* in;
    const char* key;
    const char* out;  // nullptr when refused
  } cases[] = {
      {R"({"kings":{"type":"reign_armed","note":"king"}})", "", R"({"leads":{"note":"king","type":"lead_armed"}})"},
      {R"({"kind":["court",3,"x"]})", "", R"({"kind":["team",3,"x"]})"},
      {R"({"king":1,"lead":1})", "", R"({"lead":1})"},
      {R"({"king":1,"lead":2})", "", nullptr},
      {R"("king")", "", R"("king")"},
      {R"("king")", "note", R"("king")"},
      {R"({"note":"court","detail":["king"]})", "", R"({"detail":["king"],"note":"court"})"},
  };
  for (const auto& c : cases) {
    Json v = Json::parse(c.in);
    auto r = migrate_value(v, c.key);
    // The refusal names the key after translation, so the message holds "lead" and not "king".
    if (!c.out) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_NE(r.error().message().find("lead"), std::string::npos) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(json_text::compact_dumps(v), c.out) << c.in;
  }
}

// In the sorting case "king_id" becomes "lead_id" while its value "king" stays, because "lead_id"
// is not a key whose strings are translated. The integer case needs a comparison stricter than the
// JSON library's own ==, which takes 1 and 1.0 as equal.
TEST(MigrateValue, KeysAlwaysAndStringsOnlyUnderTheirKeys) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;  // compact JSON after migration, or nullptr when refused
    const char* refusal = nullptr;
  };
  for (const Case& k : std::vector<Case>{
           {"free text stays", R"({"note":"the king","reason":"the king"})",
            R"({"note":"the king","reason":"the lead"})"},
           {"keys are rewritten and sorted", R"({"zeta":1,"king_id":"king"})", R"({"lead_id":"king","zeta":1})"},
           {"lists under a listed key", R"({"reason":["king","court"],"tags":["king"]})",
            R"({"reason":["lead","team"],"tags":["king"]})"},
           {"nested objects take their own key", R"({"data":{"kind":"crown","x":{"event":"reign_armed"}}})",
            R"({"data":{"kind":"role","x":{"event":"lead_armed"}}})"},
           {"equal values merge", R"({"king_id":"a","lead_id":"a"})", R"({"lead_id":"a"})"},
           {"members compare by name", R"({"king":{"a":1,"b":2},"lead":{"b":2,"a":1}})", R"({"lead":{"a":1,"b":2}})"},
           {"different values refuse", R"({"king_id":"a","lead_id":"b"})", nullptr,
            "conflicting stored fields for lead_id; migration refused"},
           {"an integer is not a float", R"({"king":1,"lead":1.0})", nullptr,
            "conflicting stored fields for lead; migration refused"},
           {"top-level string stays", R"("king")", R"("king")"},
       }) {
    SCOPED_TRACE(k.name);
    Json v = Json::parse(k.in);
    auto r = migrate_value(v, "");
    if (k.refusal) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), k.refusal);
      continue;
    }
    ASSERT_OK(r);
    EXPECT_EQ(json_text::compact_dumps(v), k.out);
  }
}

// A null under the new name counts as no value, so row b takes "x", while row c keeps its "y" and
// loses the old field. The entry that is no object must be skipped rather than fail the call.
TEST(RegistryRows, RetiredKeysMoveUnlessTheNewOneHoldsAValue) {
  std::vector<Json> rows = {
      Json::parse(R"({"id":"a","crown_scope":"x"})"),
      Json::parse(R"({"id":"b","crown_scope":"x","role_scope":null})"),
      Json::parse(R"({"id":"c","crown_scope":"x","role_scope":"y"})"),
      Json::parse(R"("not an object")"),
  };
  EXPECT_TRUE(upgrade_registry_rows(rows));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(rows[i].contains("crown_scope")) << i;
  EXPECT_EQ(rows[0]["role_scope"], "x");
  EXPECT_EQ(rows[1]["role_scope"], "x");
  EXPECT_EQ(rows[2]["role_scope"], "y");
  EXPECT_EQ(rows[3], "not an object");
  EXPECT_FALSE(upgrade_registry_rows(rows)) << "nothing left to rename";
}

// When both fields hold "t", the node still counts as changed, because source_crown has been
// removed. The node is compared after a refusal as well: source_crown is gone by then and
// source_team keeps its own value.
TEST(NodeProvenance, SourceCrownMovesToSourceTeam) {
  struct Case {
    const char* in;
    bool changed;
    const char* out;
    bool refused = false;
  };
  for (const Case& k : std::vector<Case>{
           {R"({"id":1})", false, R"({"id":1})"},
           {R"({"source_crown":"t"})", true, R"({"source_team":"t"})"},
           {R"({"source_crown":"t","source_team":"t"})", true, R"({"source_team":"t"})"},
           {R"({"source_crown":"t","source_team":"u"})", false, R"({"source_team":"u"})", true},
           {R"([1])", false, R"([1])"},
       }) {
    SCOPED_TRACE(k.in);
    Json v = Json::parse(k.in);
    auto r = migrate_node_provenance(v);
    if (k.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "conflicting source_team provenance; migration refused");
    } else {
      ASSERT_OK(r);
      EXPECT_EQ(*r, k.changed);
    }
    EXPECT_EQ(json_text::compact_dumps(v), k.out);
  }
}

// ---- the event store upgrade ----

fs::path store() { return tree() / "proj/events.db"; }

// The members are deliberately not in sorted order, so a line that was written back can be told
// from an untouched one. `data` goes in as raw text and must be valid JSON itself.
std::string envelope(const std::string& type, const std::string& data) {
  return R"({"ts":"2024-01-01T00:00:00.000Z","type":")" + type + R"(","source":"test","data":)" + data + "}";
}

// A store as an older build left it: current schema, no marker, rows written
// in the retired words.
void legacy_store(const std::vector<std::string>& lines) {
  {
    auto c = event_store::open_store(store());
    ASSERT_OK(c);
  }
  // A failed ASSERT in this helper ends only the helper, not the test that called it.
  auto c = store_conn::open_write(store());
  ASSERT_TRUE(c);
  // Opening the store above may have set the marker; it has to go, or the upgrade would return
  // without looking at a row. The transaction opened here covers all the inserts and ends with the
  // COMMIT below.
  ASSERT_TRUE(c->exec("DELETE FROM events_meta WHERE key = 'role_vocabulary_v1'; BEGIN IMMEDIATE"));
  std::int64_t n = 0;
  for (const auto& line : lines) {
    event_store::RowInput row;
    row.line = line;
    auto d = event_store::sha256(line);
    row.row_hash.assign(d.begin(), d.end());
    row.event_id = "legacy:" + std::to_string(++n);
    row.ts_ms = 1000 + n;
    auto env = json_text::parse(line);
    // A line that does not parse still needs a type column, and "king_tick" lets a test see that
    // column change on its own. A line that does parse as an object must carry a string under
    // "type".
    row.type = env && env->is_object() ? (*env)["type"].get<std::string>() : "king_tick";
    row.source = "test";
    ASSERT_TRUE(event_store::insert_v2_row(*c, event_store::RowTable::events, row));
  }
  ASSERT_TRUE(c->exec("COMMIT"));
}

struct Stored {
  std::string type, line, hash;
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value.
std::vector<Stored> rows_of(store_conn::Conn& c) {
  std::vector<Stored> out;
  auto st = c.prepare("SELECT type, line, hex(row_hash) FROM events ORDER BY seq");
  EXPECT_TRUE(st);
  while (st && st->step().value_or(false)) out.push_back({st->col_text(0), st->col_text(1), st->col_text(2)});
  return out;
}

// SQLite's hex() writes capitals, so the digest is raised to match what rows_of() reads.
std::string upper_hex(const std::string& text) {
  std::string h = event_store::hex(event_store::sha256(text));
  for (char& ch : h) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return h;
}

std::int64_t meta_count(store_conn::Conn& c, const char* key) {
  return c.query_int("SELECT count(*) FROM events_meta WHERE key = ?1", std::string(key))->value_or(-1);
}

// Rows 0, 3, 4, 5 and 6 change, counted from 0. Row 1 mentions "king" only under "note", so it is
// parsed but found equal and keeps its odd spacing. Row 5 hides "king" behind an escape, and row 6
// has the old word in a key alone. The batches read 3, 3 and 1 rows, and the short third one
// writes the marker.
TEST(UpgradeEventStore, RewritesChangedRowsInBatchesAndLeavesTheRestByteForByte) {
  const std::vector<std::string> lines = {
      envelope("king_checkin", R"({"reason":"court"})"),
      R"({"ts":"2024-01-01T00:00:00.000Z", "type":"x", "source":"test", "data":{"note":"king"}})",
      envelope("x", R"({"z":1,"a":2})"),
      envelope("reign_armed", R"({"note":"the king"})"),
      "not json at all king",
      envelope("x", R"({"reason":"\u006bing"})"),
      envelope("x", R"({"crowned_at":"t"})"),
  };
  legacy_store(lines);
  auto c = store_conn::open_write(store());
  ASSERT_TRUE(c);
  auto before = rows_of(*c);
  ASSERT_OK_AND_ASSIGN(auto report, upgrade_event_store(*c, UpgradeOptions{3}));
  EXPECT_TRUE(report.wrote_marker);
  EXPECT_EQ(report.rows_rewritten, 5);
  EXPECT_EQ(report.rows_kept, 0);
  EXPECT_EQ(report.batches, 3) << "7 rows in batches of 3";
  auto after = rows_of(*c);
  ASSERT_EQ(after.size(), lines.size());
  struct Want {
    const char* type;
    std::string line;
  };
  const std::vector<Want> want = {
      {"lead_checkin",
       R"({"data":{"reason":"team"},"source":"test","ts":"2024-01-01T00:00:00.000Z","type":"lead_checkin"})"},
      {"x", lines[1]},  // free text only: the original bytes stay, spacing included
      {"x", lines[2]},  // member order alone is no change
      {"lead_armed",
       R"({"data":{"note":"the king"},"source":"test","ts":"2024-01-01T00:00:00.000Z","type":"lead_armed"})"},
      {"lead_tick", lines[4]},  // not JSON: only the type column changes
      {"x", R"({"data":{"reason":"lead"},"source":"test","ts":"2024-01-01T00:00:00.000Z","type":"x"})"},
      {"x", R"({"data":{"promoted_at":"t"},"source":"test","ts":"2024-01-01T00:00:00.000Z","type":"x"})"},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(after[i].type, want[i].type);
    EXPECT_EQ(after[i].line, want[i].line);
    // Row 4 changes its type but not its line, so its hash stays too, as the hash covers the line
    // alone.
    EXPECT_EQ(after[i].hash, after[i].line == before[i].line ? before[i].hash : upper_hex(after[i].line));
  }
  EXPECT_EQ(meta_count(*c, "role_vocabulary_v1"), 1);
  EXPECT_EQ(c->query_text("SELECT value FROM events_meta WHERE key = 'role_vocabulary_v1'")->value_or(""), "1");
  EXPECT_EQ(meta_count(*c, "role_vocabulary_v1_seq"), 0) << "the progress row goes with the marker";
  EXPECT_TRUE(event_store::is_current_store(*c));

  // A second run finds the marker and takes no lock: it succeeds while another
  // process holds the store's write lock.
  jiv::testing::LockHolder held(store(), "BEGIN IMMEDIATE");
  ASSERT_TRUE(held.held());
  auto quick = store_conn::open_write(store(), store_conn::OpenOptions{std::chrono::milliseconds(50)});
  ASSERT_TRUE(quick);
  ASSERT_OK_AND_ASSIGN(auto again, upgrade_event_store(*quick, UpgradeOptions{3}));
  // Zero batches shows that the marker check ahead of the loop ended the call before any
  // transaction began.
  EXPECT_EQ(again.batches, 0);
  EXPECT_FALSE(again.wrote_marker);
}

TEST(UpgradeEventStore, ARowWhoseNewHashIsTakenKeepsItsOldHash) {
  const std::string current =
      R"({"data":{"reason":"lead"},"source":"test","ts":"2024-01-01T00:00:00.000Z","type":"x"})";
  // Once translated and sorted, the second line equals the first byte for byte, so its new hash
  // already belongs to row 1. The upgrade must then store the new line and leave the second row's
  // hash as it was.
  legacy_store({current, envelope("x", R"({"reason":"king"})")});
  auto c = store_conn::open_write(store());
  ASSERT_TRUE(c);
  auto before = rows_of(*c);
  ASSERT_OK(upgrade_event_store(*c, UpgradeOptions{}));
  auto after = rows_of(*c);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].line, current);
  EXPECT_EQ(after[1].hash, before[1].hash);
  EXPECT_EQ(after[0].hash, before[0].hash);
}

TEST(UpgradeEventStore, AConflictingRowIsKeptAndJournaledAndTheStoreStillOpens) {
  const std::string conflicting = envelope("king_checkin", R"({"king_id":"a","lead_id":"b"})");
  legacy_store({envelope("x", R"({"kind":"crown"})"), conflicting, envelope("x", R"({"kind":"court"})")});
  // Held in an optional so that the connection can be closed before the append further down opens
  // its own.
  std::optional<store_conn::Conn> c;
  {
    auto opened = store_conn::open_write(store());
    ASSERT_TRUE(opened);
    c.emplace(std::move(*opened));
  }
  // The first batch reads seq 1 and 2, rewrites 1 and journals the conflict of 2 as a new row, seq
  // 4. The second reads 3 and 4; the journal row holds no old word and stays. Both reads were
  // full, so a third, empty batch writes the marker.
  ASSERT_OK_AND_ASSIGN(auto report, upgrade_event_store(*c, UpgradeOptions{2}));
  EXPECT_TRUE(report.wrote_marker);
  EXPECT_EQ(report.rows_rewritten, 2);
  EXPECT_EQ(report.rows_kept, 1);
  auto rows = rows_of(*c);
  ASSERT_EQ(rows.size(), 4u);
  // The type alone could have been translated, but a conflict in the line holds it back as well.
  EXPECT_EQ(rows[1].type, "king_checkin") << "the whole row stays as it was";
  EXPECT_EQ(rows[1].line, conflicting);
  EXPECT_NE(rows[2].line.find(R"("kind":"team")"), std::string::npos);
  EXPECT_EQ(rows[3].type, kRowKeptType);
  auto kept = json_text::parse(rows[3].line);
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["source"], "migration");
  EXPECT_EQ((*kept)["data"]["seq"], 2);
  EXPECT_EQ((*kept)["data"]["reason"], "conflicting stored fields for lead_id; migration refused");
  EXPECT_TRUE(event_store::validate::validate_envelope(*kept)) << "the journal row is a valid envelope";
  EXPECT_EQ(meta_count(*c, "role_vocabulary_v1"), 1);
  c.reset();

  // Appends go on as before.
  auto r = event_store::append_envelope(tree() / "proj/events.jsonl", envelope("x", R"({"n":1})"));
  ASSERT_OK(r);
  EXPECT_TRUE(r->inserted);
  EXPECT_FALSE(fs::exists(store().string() + ".lost.jsonl"));
}

// With the write lock taken elsewhere no batch can begin, so the row and the missing marker must
// look exactly as before.
TEST(UpgradeEventStore, AHeldStoreFailsTheUpgradeWithoutChangingARow) {
  legacy_store({envelope("king_checkin", "{}")});
  {
    jiv::testing::LockHolder held(store(), "BEGIN IMMEDIATE");
    ASSERT_TRUE(held.held());
    auto c = store_conn::open_write(store(), store_conn::OpenOptions{std::chrono::milliseconds(50)});
    ASSERT_TRUE(c);
    auto r = upgrade_event_store(*c, UpgradeOptions{});
    ASSERT_FALSE(r);
    // The flag comes from the SQLite error and has to survive the conversion into a StoreError.
    EXPECT_TRUE(r.error().busy) << r.error().message();
    EXPECT_EQ(r.error().message().find(store().string()), std::string::npos) << "SQLite's own text, no prefix";
  }
  auto c = store_conn::open_write(store());
  ASSERT_TRUE(c);
  EXPECT_EQ(rows_of(*c)[0].type, "king_checkin");
  EXPECT_EQ(meta_count(*c, "role_vocabulary_v1"), 0);
  ASSERT_OK(event_store::open_store(store()));
  EXPECT_EQ(rows_of(*c)[0].type, "lead_checkin") << "the next open finishes it";
  EXPECT_EQ(meta_count(*c, "role_vocabulary_v1"), 1);
}

// Of the 60 numbered rows, 20 have an index divisible by 3 and hold no old word, which leaves 40
// to rewrite; the last row conflicts. Batches of 4 make the lock change hands often, so several
// processes can share the work.
TEST(UpgradeEventStore, EightProcessesAtOnceUpgradeEachRowOnceAndWriteOneMarker) {
  constexpr int kProcs = 8, kRows = 60;
  std::vector<std::string> lines;
  for (int i = 0; i < kRows; ++i) {
    lines.push_back(i % 3 == 0 ? envelope("x", R"({"n":)" + std::to_string(i) + "}")
                               : envelope("king_wake", R"({"n":)" + std::to_string(i) + R"(,"reason":"reign"})"));
  }
  lines.push_back(envelope("x", R"({"king":1,"lead":2})"));
  legacy_store(lines);
  const std::int64_t changeable = kRows - kRows / 3;

  // The pipe is a starting gate and never carries a byte. read() returns 0 once every write end is
  // closed, so each child must close its own copy; the parent's copy is then the last one to go.
  // Any other result from read() ends the child with code 3.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      close(gate[1]);
      char go = 0;
      // Every child waits here until the parent releases them all at once.
      if (read(gate[0], &go, 1) != 0) _exit(3);
      auto c = store_conn::open_write(store());
      if (!c) _exit(2);
      auto r = upgrade_event_store(*c, UpgradeOptions{4});
      if (!r) {
        std::fprintf(stderr, "upgrade failed: %s\n", r.error().message().c_str());
        _exit(1);
      }
      write_file(tree() / ("child-" + std::to_string(p)), std::to_string(r->rows_rewritten) + " " +
                                                              std::to_string(r->rows_kept) + " " +
                                                              std::to_string(r->wrote_marker ? 1 : 0));
      // _exit() leaves without running the exit handlers and stream flushes that the child
      // inherited from the test process.
      _exit(0);
    }
    kids.push_back(pid);
  }
  close(gate[0]);
  // Closing this end is the signal that starts all the children.
  close(gate[1]);
  for (pid_t k : kids) {
    int st = 0;
    ASSERT_EQ(waitpid(k, &st, 0), k);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  std::int64_t rewritten = 0, kept = 0, markers = 0;
  for (int p = 0; p < kProcs; ++p) {
    std::istringstream in(read_file(tree() / ("child-" + std::to_string(p))));
    std::int64_t a = 0, b = 0, m = 0;
    in >> a >> b >> m;
    rewritten += a;
    kept += b;
    markers += m;
  }
  EXPECT_EQ(rewritten, changeable);
  // This is the sharper check against double work: a second pass over a rewritten row would find
  // nothing to change, but the conflicting row would conflict again and be journaled twice.
  EXPECT_EQ(kept, 1);
  // A process that merely finds the marker leaves wrote_marker false, so the sum counts the calls
  // that wrote it.
  EXPECT_EQ(markers, 1);
  auto c = store_conn::open_read(store());
  ASSERT_TRUE(c);
  EXPECT_EQ(meta_count(*c, "role_vocabulary_v1"), 1);
  EXPECT_EQ(c->query_int("SELECT count(*) FROM events WHERE type = 'king_wake'")->value_or(-1), 0);
  EXPECT_EQ(c->query_int("SELECT count(*) FROM events WHERE type = 'lead_wake' AND line LIKE '%\"reason\":\"term\"%'")
                ->value_or(-1),
            changeable);
  EXPECT_EQ(c->query_int("SELECT count(*) FROM events WHERE type = ?1", std::string(kRowKeptType))->value_or(-1), 1);
}

// The same race through the door every writer takes: each process appends one
// envelope, and its open runs the upgrade first.
TEST(UpgradeEventStore, EightAppendersOpeningAnUnmigratedStoreLoseNothing) {
  // 3001 rows are more than the default batch of 2000, so the upgrade needs at least two batches
  // and another process can take the lock in between.
  constexpr int kProcs = 8, kRows = 3000;
  std::vector<std::string> lines;
  for (int i = 0; i < kRows; ++i) lines.push_back(envelope("king_wake", R"({"n":)" + std::to_string(i) + "}"));
  // "court" translates to "team", which is already there with a different value, so this row is
  // refused.
  lines.push_back(envelope("x", R"({"court":1,"team":2})"));
  legacy_store(lines);

  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      close(gate[1]);
      char go = 0;
      if (read(gate[0], &go, 1) != 0) _exit(3);
      auto r = event_store::append_envelope(tree() / "proj/events.jsonl",
                                            envelope("x", R"({"proc":)" + std::to_string(p) + "}"));
      // Failing to insert counts as an error too, since each child's envelope carries its own
      // number and is no duplicate.
      if (!r || !r->inserted) {
        std::fprintf(stderr, "append failed: %s\n", r ? "not inserted" : r.error().message().c_str());
        _exit(1);
      }
      _exit(0);
    }
    kids.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);
  for (pid_t k : kids) {
    int st = 0;
    ASSERT_EQ(waitpid(k, &st, 0), k);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  auto c = store_conn::open_read(store());
  ASSERT_TRUE(c);
  EXPECT_EQ(meta_count(*c, "role_vocabulary_v1"), 1);
  EXPECT_EQ(c->query_int("SELECT count(*) FROM events WHERE type = 'lead_wake'")->value_or(-1), kRows);
  // The appended rows hold no old word, so all eight must be there whether the upgrade walked over
  // them or not.
  EXPECT_EQ(c->query_int("SELECT count(*) FROM events WHERE line LIKE '%\"proc\":%'")->value_or(-1), kProcs);
  EXPECT_EQ(c->query_int("SELECT count(*) FROM events WHERE type = ?1", std::string(kRowKeptType))->value_or(-1), 1)
      << "the conflicting row is journaled once";
  EXPECT_FALSE(fs::exists(store().string() + ".lost.jsonl"));
}

}  // namespace
}  // namespace jiv::role_migration
