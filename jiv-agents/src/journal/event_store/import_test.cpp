/*
 * Exercises the mapping of single lines and whole imports against real files and a real store in a
 * temporary tree. Most cases write a journal, import it, change the file and import again, then
 * compare the report's counters with what the store holds. The scanned byte count shows where
 * reading resumed, and the number in each envelope's data shows which lines were stored and in
 * what order. The last case runs writers, appenders and importers in separate processes against
 * one journal.
 */
#include "journal/event_store/import.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "journal/event_store/append.h"

namespace jiv::event_store {
namespace {

namespace fs = std::filesystem;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

// Differs from the ts of the test envelopes, so a row that fell back to the import time can be
// told from one that kept its own.
constexpr std::int64_t kImportNow = 1800000000000;

// Envelopes of one type differ by n alone, so equal n means an identical line and an equal hash.
// Text in extra lands inside data after the number and has to start with a comma.
std::string imp_env(const std::string& type, int n, const std::string& extra = "") {
  return R"({"ts":"2024-01-01T00:00:00.5Z","type":")" + type + R"(","source":"test","data":{"n":)" + std::to_string(n) +
         extra + "}}";
}

// Appending keeps the inode, so the next import finds the file's cursor and resumes from it. The
// function returns void because the ASSERT macros need that.
void append_raw(const fs::path& file, const std::string& bytes) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

struct ImportJournal {
  fs::path path = tree() / "proj/events.jsonl";
  fs::path store = tree() / "proj/events.db";
  ImportJournal() { fs::create_directories(path.parent_path()); }
  // Gives -1 when the store cannot be opened or queried, so that a failure does not pass for an
  // expected count of 0.
  std::int64_t count(const std::string& where = "1") const {
    auto c = store_conn::open_read(store);
    if (!c) return -1;
    auto n = c->query_int("SELECT count(*) FROM events WHERE " + where);
    return n && *n ? **n : -1;
  }
  // The `n` of each stored envelope, in seq order.
  std::string order() const {
    auto c = store_conn::open_read(store);
    if (!c) return "no store";
    // json_valid keeps corrupt lines away from json_extract, which would fail on them. Envelopes
    // without an n yield NULL, which group_concat leaves out, so they do not show in the result.
    auto v = c->query_text(
        "SELECT group_concat(json_extract(line, '$.data.n'), ',') FROM (SELECT line FROM events "
        "WHERE json_valid(line) ORDER BY seq)");
    if (!v) return v.error().message();
    return v->value_or("");
  }
};

TEST(MapRow, RejectsAndSkipsByTheFirstFailingCheck) {
  struct Case {
    const char* line;
    std::optional<std::string> reason;
    bool foreign;
    const char* type;
    const char* source;
    std::int64_t ts_ms;
  };
  // The expected fields show how far each line got before it failed: a missing type leaves both
  // type and source empty, and a bad ts keeps them but takes the import time. The fraction .9999
  // is cut to 999 ms, not rounded up to the next second.
  const Case cases[] = {
      {"not json {", "corrupt json", false, "", "", kImportNow},
      {R"({"ts":"2024-01-01T00:00:00Z","source":"s","data":{}})", "no type", false, "", "", kImportNow},
      {R"({"type":"a","source":"s"})", "unparseable ts", false, "a", "s", kImportNow},
      {R"({"type":"a","source":"s","ts":"yesterday"})", "unparseable ts", false, "a", "s", kImportNow},
      {R"({"type":"a","source":7,"ts":1})", "unparseable ts", false, "a", "", kImportNow},
      {R"({"kind":"k","ts":"2024-01-01T00:00:00.9999Z"})", std::nullopt, false, "k", "", 1704067200999},
      {R"({"type":"","ts":"2024-01-01T00:00:00Z"})", std::nullopt, false, "", "", 1704067200000},
      {R"({"type":"a","ts":"2024-01-01T00:00:00Z","data":{"scope":"b,a"}})", "scope is not a canonical team scope",
       false, "a", "", 1704067200000},
      {R"({"type":"a","ts":"2024-01-01T00:00:00Z","data":{"scope":7}})", std::nullopt, false, "a", "", 1704067200000},
      // Lines other writers keep in the same file: valid JSON, but no envelope.
      {"[1,2]", std::nullopt, true, "", "", kImportNow},
      {R"("note")", std::nullopt, true, "", "", kImportNow},
      {R"({"note":"rebuilt index","count":3})", std::nullopt, true, "", "", kImportNow},
  };
  for (const auto& c : cases) {
    MappedLine m = map_row(c.line, kImportNow);
    EXPECT_EQ(m.foreign, c.foreign) << c.line;
    // A foreign line produces no row, so its other fields have no meaning to compare.
    if (c.foreign) continue;
    EXPECT_EQ(m.row.reject_reason, c.reason) << c.line;
    EXPECT_EQ(m.row.type, c.type) << c.line;
    EXPECT_EQ(m.row.source, c.source) << c.line;
    EXPECT_EQ(m.row.ts_ms, c.ts_ms) << c.line;
    EXPECT_EQ(m.row.line, c.line);
  }
  // The counterpart of the refused "b,a" above: the same two names in sorted order are accepted.
  EXPECT_EQ(map_row(R"({"type":"a","ts":"2024-01-01T00:00:00Z","data":{"scope":"a,b"}})", kImportNow).row.scope, "a,b");
}

TEST(ImportAll, CountsLinesAndLeavesAnUnfinishedLastLine) {
  ImportJournal j;
  time_text::testing::FixedClock clock{time_text::Clock::time_point{std::chrono::milliseconds{kImportNow}}};
  // Two blank lines, one CRLF line, the same envelope again with a plain newline, three odd lines,
  // and a last envelope without its newline.
  std::string text = "\n" + imp_env("a", 1) + "\r\n" + "\n" + "garbage\n" + imp_env("a", 1) + "\n" + R"({"type":"a"})" +
                     "\n" + "[1,2]\n" + imp_env("a", 2);
  write_file(j.path, text);
  ASSERT_OK_AND_ASSIGN(auto rep, import_all(j.path));
  EXPECT_EQ(rep.store, j.store);
  EXPECT_EQ(rep.rows_inserted, 3u);  // the envelope (once), the garbage, the line without a ts
  EXPECT_EQ(rep.corrupt_json_lines, 1u);
  EXPECT_EQ(rep.foreign_lines, 1u);
  EXPECT_EQ(rep.observed_lines, 0u);
  // Two copies of the envelope with a newline each, then "garbage" as 7 + 1, {"type":"a"} as 12 +
  // 1 and [1,2] as 5 + 1. Blank lines, the carriage return and the unfinished line add nothing.
  EXPECT_EQ(rep.bytes_scanned, (imp_env("a", 1).size() + 1) * 2 + 8 + 13 + 6);
  EXPECT_EQ(j.count("reject_reason = 'unparseable ts' AND type = 'a' AND ts_ms = " + std::to_string(kImportNow)), 1);
  EXPECT_EQ(j.count("reject_reason = 'corrupt json' AND type = '' AND source = ''"), 1);
  // The carriage return is neither stored nor hashed.
  EXPECT_EQ(j.count("line = '" + imp_env("a", 1) + "' AND event_id = 'legacy:" + hex(sha256(imp_env("a", 1))) + "'"),
            1);

  // Nothing new: nothing stored, the unfinished line still waits.
  ASSERT_OK_AND_ASSIGN(auto again, import_all(j.path));
  EXPECT_EQ(again.rows_inserted, 0u);
  // The unfinished line makes the file longer than its cursor, so the tail is read, but its last
  // newline is the one just before the cursor and no line is processed.
  EXPECT_EQ(again.bytes_scanned, 0u);
  EXPECT_EQ(j.count("line LIKE '%\"n\":2%'"), 0);

  // This single byte completes the waiting line, and the import then scans that line alone.
  append_raw(j.path, "\n");
  ASSERT_OK_AND_ASSIGN(auto done, import_all(j.path));
  EXPECT_EQ(done.rows_inserted, 1u);
  EXPECT_EQ(done.bytes_scanned, imp_env("a", 2).size() + 1);
  EXPECT_EQ(j.order(), "1,2");
}

TEST(ImportAll, ReadsRotationsInNumericOrderThenTheJournalAndItsCompanion) {
  ImportJournal j;
  // Written out of order, and with a 10 that would sort before 2 as text. The .tmp and .-1 files
  // are no rotations, so 99 and 98 must not appear in the order below.
  write_file(tree() / "proj/events.jsonl.10", imp_env("a", 10) + "\n");
  write_file(tree() / "proj/events.jsonl.2", imp_env("a", 2) + "\n");
  write_file(tree() / "proj/events.jsonl.1", imp_env("a", 1) + "\n");
  write_file(tree() / "proj/events.jsonl.tmp", imp_env("a", 99) + "\n");
  write_file(tree() / "proj/events.jsonl.-1", imp_env("a", 98) + "\n");
  write_file(j.path, imp_env("a", 11) + "\n");
  write_file(tree() / "proj/events.jsonl.ephemeral", imp_env("agent_spawned", 12) + "\n");
  ASSERT_OK(import_all(j.path));
  EXPECT_EQ(j.order(), "1,2,10,11,12");

  using V = std::vector<fs::path>;
  // A bare file name has no parent directory to list, so there are no rotations to find.
  EXPECT_EQ(journal_sources("events.jsonl"), (V{"events.jsonl", "events.jsonl.ephemeral"}));
}

TEST(ImportAll, ARotatedFileKeepsItsCursorAndTheNewJournalStartsAtZero) {
  ImportJournal j;
  write_file(j.path, imp_env("a", 1) + "\n");
  ASSERT_OK(import_all(j.path));
  append_raw(j.path, imp_env("a", 2) + "\n");
  fs::rename(j.path, tree() / "proj/events.jsonl.1");
  write_file(j.path, imp_env("a", 3) + "\n");
  ASSERT_OK_AND_ASSIGN(auto rep, import_all(j.path));
  EXPECT_EQ(rep.rows_inserted, 2u);
  EXPECT_EQ(rep.bytes_scanned, (imp_env("a", 2).size() + 1) + (imp_env("a", 3).size() + 1));
  EXPECT_EQ(j.order(), "1,2,3");
}

// Both rewrites are at least as long as the old cursor, so size alone would not reveal them. The
// first is caught by the changed first line, the second by the byte before the cursor.
TEST(ImportAll, AJournalRewrittenInPlaceIsReadAgainWithoutDuplicates) {
  ImportJournal j;
  write_file(j.path, imp_env("a", 1) + "\n" + imp_env("a", 2) + "\n" + imp_env("a", 3) + "\n");
  ASSERT_OK(import_all(j.path));
  // Another first line: read from the top; the line stored already stays once.
  write_file(j.path, imp_env("a", 4) + "\n" + imp_env("a", 2) + "\n" + imp_env("a", 22222) + "\n");
  ASSERT_OK_AND_ASSIGN(auto other, import_all(j.path));
  EXPECT_EQ(other.rows_inserted, 2u);
  // The same first line and at least as long, but its last newline before the
  // old cursor: read from the top as well.
  write_file(j.path, imp_env("a", 4) + "\n" + imp_env("a", 5) + "\n" + std::string(200, 'p'));
  ASSERT_OK_AND_ASSIGN(auto same_head, import_all(j.path));
  EXPECT_EQ(same_head.rows_inserted, 1u);
  EXPECT_EQ(j.order(), "1,2,3,4,22222,5");
}

TEST(ImportAll, ALineTheAppendAlreadyStoredIsNotStoredAgain) {
  ImportJournal j;
  // The envelope enters the store first and the journal second, so the import meets a line whose
  // row is already there.
  ASSERT_OK(append_envelope(j.path, imp_env("x", 1)));
  write_file(j.path, imp_env("x", 1) + "\n");
  ASSERT_OK_AND_ASSIGN(auto rep, import_all(j.path));
  EXPECT_EQ(rep.rows_inserted, 0u);
  EXPECT_EQ(j.count(), 1);
}

TEST(ImportAll, NothingToImportStillPrunes) {
  ImportJournal j;
  time_text::testing::FixedClock clock{time_text::Clock::time_point{std::chrono::milliseconds{kImportNow}}};
  // None of the source files exists. The import still creates the store and leaves its prune time
  // behind.
  ASSERT_OK_AND_ASSIGN(auto rep, import_all(j.path));
  EXPECT_EQ(rep.rows_inserted + rep.corrupt_json_lines + rep.observed_lines + rep.bytes_scanned, 0u);
  auto c = store_conn::open_read(j.store);
  ASSERT_OK(c);
  EXPECT_EQ(meta_ms(*c, "last_prune_ms"), kImportNow);
}

TEST(ImportAll, GuardDecisionsGoThroughTheGateUnlessTheirScopeIsRefused) {
  ImportJournal j;
  // The number becomes the last digit of the seconds, so n has to stay a single digit.
  auto gd = [&](int n, const std::string& scope) {
    return R"({"ts":"2024-01-01T00:00:0)" + std::to_string(n) +
           R"(Z","type":"guard_decision","source":"hook","data":{"scope":")" + scope +
           R"(","guard":"g","decision":"allow","tool":"Bash"}})";
  };
  write_file(j.path, gd(1, "a") + "\n" + gd(2, "a") + "\n" + gd(3, "b,a") + "\n");
  ASSERT_OK_AND_ASSIGN(auto rep, import_all(j.path));
  EXPECT_EQ(j.count("reject_reason = 'scope is not a canonical team scope' AND type = 'guard_decision'"), 1);
  // A lower bound, because how many of the two scope "a" lines are held is the gate's decision.
  // The sum below still accounts for each line exactly once.
  EXPECT_GE(rep.observed_lines, 1u);
  EXPECT_EQ(rep.rows_inserted + rep.observed_lines, 3u);
}

TEST(SyncSources, AMalformedStoreIsRefusedAndTheJournalLeftAlone) {
  ImportJournal j;
  write_file(j.path, imp_env("a", 1) + "\n");
  // A page of 'x' has no SQLite header, so opening it gives one of the messages that sync_sources
  // treats as corruption.
  write_file(j.store, std::string(4096, 'x'));
  auto r = import_all(j.path);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("not a database"), std::string::npos) << r.error().message();
  EXPECT_EQ(read_file(j.path), imp_env("a", 1) + "\n");
}

// Writers appending lines to the journal, envelopes appended straight to the
// store and importers, all at once in their own processes: every line ends up
// stored exactly once.
TEST(ImportAll, ConcurrentImportersAndAppendersLoseAndDuplicateNothing) {
  ImportJournal j;
  ASSERT_OK(import_all(j.path));  // the store exists before the race
  constexpr int kFileWriters = 3, kLines = 150, kStoreWriters = 2, kAppends = 40, kImporters = 3;
  std::vector<pid_t> kids;
  // The child leaves through _exit, so it runs neither the parent's remaining test code nor its
  // exit handlers. A body returns 0 for success, which the parent checks after waiting.
  auto spawn = [&](auto body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    kids.push_back(pid);
  };
  for (int w = 0; w < kFileWriters; ++w)
    spawn([&, w] {
      for (int i = 0; i < kLines; ++i) {
        // Each writer has its own range: 0 to 149, 1000 to 1149 and 2000 to 2149 here, and 50000
        // to 50039 and 51000 to 51039 for the store writers. A repeated number would therefore
        // mean a duplicated row.
        std::string line = imp_env("a", w * 1000 + i) + "\n";
        int fd = ::open(j.path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        // The whole line goes out in one write on an O_APPEND descriptor, so lines of different
        // writers do not overwrite each other. A short write counts as a failure.
        if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
        ::close(fd);
      }
      return 0;
    });
  for (int w = 0; w < kStoreWriters; ++w)
    spawn([&, w] {
      for (int i = 0; i < kAppends; ++i)
        if (!append_envelope(j.path, imp_env("x", 50000 + w * 1000 + i))) return 1;
      return 0;
    });
  for (int w = 0; w < kImporters; ++w)
    spawn([&] {
      for (int i = 0; i < 15; ++i)
        if (!import_all(j.path)) return 1;
      return 0;
    });
  for (pid_t k : kids) {
    int st = 0;
    waitpid(k, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  // The importers may finish before the last lines are written, so one more import after all
  // children have ended collects the rest.
  ASSERT_OK(import_all(j.path));
  EXPECT_EQ(j.count("type = 'a'"), kFileWriters * kLines);
  EXPECT_EQ(j.count("type = 'x' AND json_extract(line, '$.data.n') >= 50000"), kStoreWriters * kAppends);
  // Had an importer taken a half-written line as complete, its pieces would show up here as
  // corrupt rows.
  EXPECT_EQ(j.count("reject_reason IS NOT NULL"), 0);
  auto c = store_conn::open_read(j.store);
  ASSERT_OK(c);
  auto distinct = c->query_int("SELECT count(DISTINCT json_extract(line, '$.data.n')) FROM events");
  ASSERT_OK(distinct);
  // 3 * 150 + 2 * 40 = 530 different numbers. Together with the row counts above, this rules out a
  // lost line hidden by a duplicated one.
  EXPECT_EQ(distinct->value_or(0), kFileWriters * kLines + kStoreWriters * kAppends);
}

}  // namespace
}  // namespace jiv::event_store
