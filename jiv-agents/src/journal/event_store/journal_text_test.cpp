/*
 * Checks how a journal's text is put together from two sources: lines stored as rows in the SQLite
 * store, and lines of the live file past the import cursor. Most tests append raw bytes to a
 * journal, import some or none of them, then compare the text with an exact expected string, so
 * order, duplicates and unfinished lines all show. Several tests open the store directly between
 * import and read to drop tables, damage a column or delete cursors. The later tests cover the
 * helpers that annotate a stored line, undo the annotation and hide history-only events.
 */
#include "journal/event_store/journal_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "journal/event_store/append.h"
#include "journal/event_store/import.h"
#include "journal/event_store/query.h"
#include "store/store_conn/store_conn.h"

namespace jiv::event_store {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;

// `extra` is pasted inside the data object right after "n", so it must start with a comma. Passing
// `,"type":"a"` therefore gives a nested type and leaves the envelope's own type alone.
std::string jt_line(const std::string& type, int n, const std::string& extra = "") {
  return R"({"ts":"2024-01-01T00:00:00Z","type":")" + type + R"(","source":"t","data":{"n":)" + std::to_string(n) +
         extra + "}}";
}

// Both paths are read when a method runs, so a test that needs several journals can point them at
// another directory after construction. The two must stay side by side, as the store is looked up
// from the journal's path.
struct TextJournal {
  fs::path path = tree() / "proj/events.jsonl";
  fs::path store = tree() / "proj/events.db";
  // Adds no newline of its own, so a caller can leave a line unfinished. The method returns void
  // because the ASSERT macros need that, and a failure here ends only this method, not the calling
  // test.
  void add(const std::string& bytes) {
    fs::create_directories(path.parent_path());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  void import() { ASSERT_OK(import_all(path)); }
  // A failed read is recorded as a test failure and then yields the empty text, so the caller's
  // comparison can still run.
  std::string text(const EventQuery& q) {
    auto r = journal_text_checked(path, q);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : "";
  }
};

TEST(JournalTextChecked, WithoutAStoreTheRawJournalComesBackWhole) {
  TextJournal j;
  j.add(jt_line("a", 1) + "\n" + jt_line("b", 2) + "\n" + "partial");
  // With no store file the query is never applied: the "b" line and the unfinished last line come
  // back although only "a" was asked for.
  EXPECT_EQ(j.text(EventQuery::of_types({"a"})), jt_line("a", 1) + "\n" + jt_line("b", 2) + "\n" + "partial");
  EXPECT_EQ(j.text(EventQuery::of_types({"a"})), journal_text(j.path, {"a"}));
  EXPECT_EQ(journal_text(tree() / "none/events.jsonl", {"a"}), "");
}

// Another process has created the store but not yet committed its schema: the
// reads find an empty store (the raw lines still waiting), not a missing table.
TEST(JournalTextChecked, AStoreWhoseSchemaIsNotThereYetReadsAsEmpty) {
  TextJournal j;
  j.add(jt_line("a", 1) + "\n");
  {
    auto c = store_conn::open_write(j.store);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    ASSERT_TRUE(c->exec("PRAGMA user_version = 0").has_value());
  }
  ASSERT_GT(fs::file_size(j.store), 0u);
  // No row and no cursor exist, so the tail is read from byte 0 and supplies the line.
  EXPECT_EQ(j.text(EventQuery::of_types({"a"})), jt_line("a", 1) + "\n");
  auto rows = query_events(j.path, EventQuery::of_types({"a"}));
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
}

// A writer commits the events table first and its observation tables in a
// later step: a read between the two still answers, rows and tail alike.
TEST(JournalTextChecked, AStoreBetweenItsEventsTableAndItsObservationTablesReadsWhole) {
  TextJournal j;
  j.add(jt_line("a", 1) + "\n");
  j.import();
  {
    auto c = store_conn::open_write(j.store);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    // The tail's duplicate check names event_observation_pending, so this read has to cope with
    // that table being absent. The inner scope closes the writer before the read.
    ASSERT_TRUE(c->exec("DROP TABLE event_observation_pending; DROP TABLE event_observation_state").has_value());
  }
  j.add(jt_line("a", 2) + "\n");
  // The first line comes from its row and the second from the tail past the cursor, which the
  // dropped tables do not touch.
  EXPECT_EQ(j.text(EventQuery::of_types({"a"})), jt_line("a", 1) + "\n" + jt_line("a", 2) + "\n");
}

TEST(JournalTextChecked, StoredLinesOfTheTypesThenTheUnimportedTailOnce) {
  TextJournal j;
  j.add(jt_line("a", 1) + "\n" + jt_line("b", 2) + "\n");
  j.import();
  const std::string tail_a = jt_line("a", 3), tail_b = jt_line("b", 4);
  // The last line has no newline. The tail loop stops at the last newline in the bytes, so this
  // line stays out although its type matches.
  j.add(tail_a + "\n" + tail_b + "\n" + jt_line("a", 5));
  const std::string want = jt_line("a", 1) + "\n" + tail_a + "\n";
  EXPECT_EQ(j.text(EventQuery::of_types({"a"})), want);
  j.import();
  // Now from the store, still once; the unfinished line still waits.
  EXPECT_EQ(j.text(EventQuery::of_types({"a"})), want);
  EXPECT_EQ(journal_text(j.path, {"a"}), want);
}

TEST(JournalTextChecked, TheTailPrefilterReadsTypeValuesWithoutParsing) {
  TextJournal j;
  j.add(jt_line("x", 0) + "\n");
  j.import();
  const std::string untyped = R"({"ts":"2024-01-01T00:00:00Z","source":"t","data":{}})";
  // The prefilter collects every "type" value at any depth. This line gives "b" and "a", and the
  // nested "a" is enough to let it through.
  const std::string nested = jt_line("b", 7, R"(,"type":"a")");
  // A space before the colon and a tab after it: the scan skips both kinds of blank, so the value
  // is still found.
  const std::string spaced = R"({"type" :	"a","ts":"2024-01-01T00:00:00Z"})";
  const std::string foreign = R"({"note":"compacted","count":3})";
  j.add(untyped + "\n" + nested + "\n" + foreign + "\n" + spaced + "\n" + jt_line("c", 8) + "\n");
  // The foreign line has no type either, so it passes the prefilter just as the untyped one does
  // and is dropped by the later foreign-line check. The "c" line fails on its type.
  EXPECT_EQ(j.text(EventQuery::of_types({"a"})), untyped + "\n" + nested + "\n" + spaced + "\n");
  EventQuery direct;
  direct.types = {"a"};
  direct.include_rejected = true;
  // A line without any type passes only when the query's types include the empty string. This
  // hand-built list holds just "a", so the untyped line goes.
  EXPECT_EQ(j.text(direct), nested + "\n" + spaced + "\n");
}

// A session's query answers the tail by that session too; a line written with
// escapes is never passed over on its bytes.
TEST(JournalTextChecked, ASessionsQueryLeavesOutOtherSessionsTailLines) {
  TextJournal j;
  const std::string mine = jt_line("a", 1, R"(,"session_id":"s-1")");
  j.add(mine + "\n" + jt_line("a", 2, R"(,"session_id":"s-2")") + "\n");
  j.import();
  const std::string tail_mine = jt_line("a", 3, R"(,"session_id":"s-1")");
  // The escape hides the id from a byte search. A backslash anywhere in the line turns the session
  // shortcut off, so the line is kept.
  const std::string tail_escaped = jt_line("a", 4, R"(,"session_id":"s\u002d1")");
  // The search looks for the id with both its quotes, so "s-1" does not match inside "s-10".
  j.add(tail_mine + "\n" + jt_line("a", 5, R"(,"session_id":"s-2")") + "\n" +
        jt_line("a", 6, R"(,"session_id":"s-10")") + "\n" + tail_escaped + "\n");
  auto q = EventQuery::of_types({"a"});
  q.session_id = "s-1";
  EXPECT_EQ(j.text(q), mine + "\n" + tail_mine + "\n" + tail_escaped + "\n");
}

// A reader that journals next reads through the store's writer, which the
// append then takes over: the text is the one a read-only reader gets, stored
// lines and tail alike, and a store not made yet is still not made by the read.
TEST(JournalTextChecked, AReadAWriteFollowsReadsTheSameTextAndLeavesItsWriterToTheAppend) {
  for (const bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "stored" : "no store yet");
    TextJournal j;
    j.path = tree() / (stored ? "s" : "n") / "events.jsonl";
    j.store = j.path.parent_path() / "events.db";
    j.add(jt_line("a", 1) + "\n" + jt_line("b", 2) + "\n");
    if (stored) j.import();
    j.add(jt_line("a", 3) + "\n");
    // The reference text is read before KeepOpen is in scope, by a plain read-only call.
    const std::string before = j.text(EventQuery::of_types({"a"}));
    store_conn::KeepOpen keep;
    auto read = journal_text_checked(j.path, EventQuery::of_types({"a"}), ThenWrite::yes);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, before);
    // With a store, the read leaves one connection kept open. Without one it returns the raw file
    // before opening anything, so the count stays 0.
    EXPECT_EQ(store_conn::KeepOpen::kept(), stored ? 1u : 0u);
    EXPECT_EQ(fs::exists(j.store), stored);
    if (!stored) continue;
    ASSERT_OK(
        append_envelope(j.path, R"({"ts":"2024-01-02T00:00:00.000Z","type":"x","source":"test","data":{"n":4}})"));
    // The count would be 2 if the append had opened a connection of its own.
    EXPECT_EQ(store_conn::KeepOpen::kept(), 1u) << "one connection read and wrote the store";
  }
}

TEST(JournalText, FallsBackToTheWholeLiveJournalWhenTheStoreCannotBeOpened) {
  TextJournal j;
  j.add(jt_line("a", 1) + "\n" + jt_line("b", 2) + "\n");
  // The file exists, so the raw-file path for a missing store is not taken; the error comes from
  // opening it.
  write_file(j.store, "tiny");  // a truncated store is refused on open
  ASSERT_FALSE(journal_text_checked(j.path, EventQuery::of_types({"a"})));
  // The fallback does not filter by type, so the "b" line appears too.
  EXPECT_EQ(journal_text(j.path, {"a"}), jt_line("a", 1) + "\n" + jt_line("b", 2) + "\n");
}

TEST(JournalText, AStoredRowWithADamagedColumnFailsTheReadAndFallsBackToTheLiveJournal) {
  // Only the line is copied out of a row, but every column is still checked.
  for (const char* column : {"ts_ms", "source", "line"}) {
    TextJournal j;
    // Each column gets its own directory, so damage from one round cannot reach the next.
    j.path = tree() / column / "events.jsonl";
    j.store = tree() / column / "events.db";
    j.add(jt_line("a", 1) + "\n" + jt_line("b", 2) + "\n");
    j.import();
    ASSERT_EQ(j.text(EventQuery::of_types({"a"})), jt_line("a", 1) + "\n");
    {
      auto c = store_conn::open_write(j.store);
      ASSERT_OK(c);
      // SQLite keeps a blob as a blob whatever the column's declared type, so the value reaches
      // the reader with the wrong type. Row 1 is the "a" line, the one the query selects.
      ASSERT_OK(c->exec(std::string("UPDATE events SET ") + column + " = x'00ff' WHERE seq = 1"));
    }
    auto r = journal_text_checked(j.path, EventQuery::of_types({"a"}));
    ASSERT_FALSE(r) << column;
    EXPECT_NE(r.error().message().find("Invalid column type"), std::string::npos) << r.error().message();
    EXPECT_EQ(journal_text(j.path, {"a"}), jt_line("a", 1) + "\n" + jt_line("b", 2) + "\n") << column;
  }
}

TEST(JournalTextChecked, RecoveryHistoryAnnotatesStoredLinesAndRawStoredLineUndoesIt) {
  TextJournal j;
  // The key order and the extra "z" differ from what jt_line writes, so getting this exact text
  // back shows the member order survives the round trip.
  const std::string first = R"({"type":"a","ts":"2024-01-01T00:00:00Z","data":{"n":1},"z":0})";
  const std::string second = jt_line("a", 2);
  j.add(first + "\n" + second + "\n");
  j.import();
  {
    auto c = store_conn::open_write(j.store);
    ASSERT_OK(c);
    // Once this table exists, every stored line is annotated, also the ones it does not list: row
    // 1 gets "_history_only":false and no batch.
    ASSERT_OK(c->exec("CREATE TABLE recovery_history (event_id TEXT, batch TEXT, source TEXT, applied_at TEXT)"));
    ASSERT_OK(c->exec("INSERT INTO recovery_history SELECT event_id, 'b1', 's', 'now' FROM events WHERE seq = 2"));
  }
  ASSERT_OK_AND_ASSIGN(std::string text, journal_text_checked(j.path, EventQuery::of_types({})));
  const std::string a1 = R"({"type":"a","ts":"2024-01-01T00:00:00Z","data":{"n":1},"z":0,"_store_seq":1,)"
                         R"("_history_only":false})";
  const std::string a2 = R"({"ts":"2024-01-01T00:00:00Z","type":"a","source":"t","data":{"n":2},"_store_seq":2,)"
                         R"("_history_only":true,"_recovery_batch":"b1"})";
  EXPECT_EQ(text, a1 + "\n" + a2 + "\n");
  EXPECT_EQ(*raw_stored_line(j.path, a1), first);
  EXPECT_EQ(*raw_stored_line(j.path, a2), second);
  // A line the store does not hold under that seq comes back stripped: the
  // last member took each removed member's place.
  const std::string moved = R"({"_store_seq":1,"type":"b","_history_only":false,"data":{},"z":1})";
  // Removing "_store_seq" moves "z" into the first place, then removing "_history_only" moves
  // "data" into the third, giving z, type, data. Row 1 holds type "a", so the stored text is not
  // used.
  EXPECT_EQ(*raw_stored_line(j.path, moved), R"({"z":1,"type":"b","data":{}})");
}

TEST(RawStoredLine, ALineWithoutAnnotationsIsReturnedUntouched) {
  for (const char* line : {R"({"type":"a","data":{}})", "not json", "[1]"}) {
    // The early return comes before the store path is worked out, so a journal that does not exist
    // does no harm here.
    ASSERT_OK_AND_ASSIGN(auto r, raw_stored_line(tree() / "nowhere/events.jsonl", line));
    EXPECT_EQ(r, line);
  }
  // Annotated but without a usable seq: stripped, the store never asked.
  ASSERT_OK_AND_ASSIGN(auto r, raw_stored_line("", R"({"a":1,"_store_seq":1.5})"));
  EXPECT_EQ(r, R"({"a":1})");
}

TEST(RowLine, AnnotatesObjectsOnlyAndLeavesOtherTextAlone) {
  struct Case {
    const char* line;
    std::optional<std::string> batch;
    const char* want;
  };
  // An array is only rewritten compactly. A "_store_seq" already present takes the new value 9 but
  // keeps its place at the front, while new members go to the end.
  const Case cases[] = {
      {"not json", "b", "not json"},
      {"[1, 2]", "b", "[1,2]"},
      {R"({"a":1})", std::nullopt, R"({"a":1,"_store_seq":9,"_history_only":true})"},
      {R"({"_store_seq":0,"a":1})", "b", R"({"_store_seq":9,"a":1,"_history_only":true,"_recovery_batch":"b"})"},
  };
  for (const auto& c : cases) {
    EventRow row;
    row.seq = 9;
    row.history_only = true;
    row.recovery_batch = c.batch;
    row.line = c.line;
    EXPECT_EQ(row_line(row, true), c.want) << c.line;
    EXPECT_EQ(row_line(row, false), c.line);
  }
}

TEST(ActivityText, HidesHistoryOnlyRowsAndStaleAnswers) {
  // The asking is stored at 40, so an answer to "q" at 12 is hidden and one at 41 is kept.
  const std::string asked = R"({"type":"operator_question","_history_only":true,"_store_seq":40,)"
                            R"("data":{"question_id":"q"}})";
  struct Case {
    std::string line;
    bool kept;
  };
  // The string "true" does not count as the flag. An answer without a sequence is treated as the
  // newest possible and kept, and "item_id" is used when there is no "question_id". A line that
  // does not parse is dropped.
  const Case cases[] = {
      {R"({"type":"attention_delivery","_history_only":true})", true},
      {R"({"type":"other","_history_only":true})", false},
      {R"({"type":"other","_history_only":"true"})", true},
      {R"({"type":"operator_question_closed","_store_seq":12,"data":{"question_id":"q"}})", false},
      {R"({"type":"operator_question_closed","_store_seq":41,"data":{"question_id":"q"}})", true},
      {R"({"type":"operator_question_closed","data":{"question_id":"q"}})", true},
      {R"({"type":"attention_answer","_store_seq":12,"data":{"item_id":"q"}})", false},
      {R"({"type":"attention_answer","_store_seq":12,"data":{"item_id":"other"}})", true},
      {R"([1,2])", true},
      {"not json", false},
  };
  for (const auto& c : cases) {
    // The asking itself is history-only: it is hidden too.
    EXPECT_EQ(activity_text(asked + "\n" + c.line + "\r\n"), c.kept ? c.line + "\n" : "") << c.line;
  }
  EXPECT_EQ(activity_text(""), "");
}

// A tail read from the top (its cursor lost) meets lines the store holds as
// rows, as pending observations and as a flushed window: none comes back twice.
TEST(JournalTextChecked, TheTailLeavesOutLinesTheStoreAlreadyAccountsFor) {
  TextJournal j;
  // `sec` must be a single digit, since it follows a fixed "0" in the timestamp.
  auto guard = [](int sec) {
    return R"({"ts":"2024-01-01T00:00:0)" + std::to_string(sec) +
           R"(Z","type":"guard_decision","source":"hook","data":{"guard":"g","decision":"allow","tool":"Bash"}})";
  };
  using time_text::testing::FixedClock;
  // This is 2024-01-01T00:00:10Z, a few seconds after the guard lines, so their window is still
  // open at the first import.
  FixedClock clock{time_text::Clock::time_point{std::chrono::milliseconds{1704067210000}}};
  j.add(jt_line("a", 1) + "\n" + guard(1) + "\n" + guard(2) + "\n" + guard(3) + "\n");
  ASSERT_OK_AND_ASSIGN(auto first, import_all(j.path));
  // Makes sure some lines really went to the observation tables; otherwise the pending case below
  // would test nothing.
  ASSERT_GE(first.observed_lines, 1u);
  // Without a cursor row the tail starts at byte 0, so every line of the journal meets the
  // duplicate checks again.
  auto forget_cursors = [&] {
    auto c = store_conn::open_write(j.store);
    ASSERT_OK(c);
    ASSERT_OK(c->exec("DELETE FROM ingest_cursor"));
  };
  // Reads rows only, with no tail, so equality with the journal text means the tail added nothing.
  auto stored_only = [&] {
    std::string out;
    auto rows = query_events(j.path, EventQuery::of_types({}));
    EXPECT_TRUE(rows.has_value());
    if (rows)
      for (const auto& r : *rows) out += r.line + "\n";
    return out;
  };
  forget_cursors();
  EXPECT_EQ(j.text(EventQuery::of_types({})), stored_only());

  clock.advance(std::chrono::minutes(10));  // the window's quiet time has passed
  ASSERT_OK(import_all(j.path));
  forget_cursors();
  const std::string after_flush = j.text(EventQuery::of_types({}));
  EXPECT_EQ(after_flush, stored_only());
  // After the flush this line is neither a row nor pending; the tail must recognise it as part of
  // the flushed window.
  EXPECT_EQ(after_flush.find(guard(2)), std::string::npos) << after_flush;
}

TEST(JournalTextChecked, AnImportCommittedDuringTheReadLosesNoLine) {
  TextJournal j;
  j.add(jt_line("a", 1) + "\n");
  j.import();
  j.add(jt_line("a", 2) + "\n");
  // Another process imports after the rows were read and before the tail is.
  set_journal_text_hook([&] { EXPECT_TRUE(import_all(j.path).has_value()); });
  const std::string text = j.text(EventQuery::of_types({}));
  // The hook is process-wide and captures `j` by reference, so it must be cleared before the test
  // ends. Clearing it here also keeps the second read from importing again.
  set_journal_text_hook(nullptr);
  EXPECT_EQ(text, jt_line("a", 1) + "\n" + jt_line("a", 2) + "\n");
  EXPECT_EQ(j.text(EventQuery::of_types({})), text);
}

}  // namespace
}  // namespace jiv::event_store
