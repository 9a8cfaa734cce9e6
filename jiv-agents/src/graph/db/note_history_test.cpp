// The note journal: its line form and hash, the logical identity, idempotent
// appends against the recent lines only, the reader's skipping and paging, and
// concurrent appenders that never tear a line.

#include "graph/db/note_history.h"

#include <sys/wait.h>
#include <unistd.h>

#include <limits>

#include <gtest/gtest.h>

#include "base/digest/sha256.h"
#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"

namespace jiv::backlog::note_history {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

fs::path graph() { return testing::tree() / "state/db/graph.json"; }

std::vector<std::string> lines() {
  std::string text = testing::read_file(history_path(graph()));
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t nl = text.find('\n', at);
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

Result<HistoryRecord, DbError> add(const std::string& node, const Json& original,
                                   std::optional<std::string> session = std::nullopt,
                                   std::optional<std::uint64_t> revision = 3, std::optional<std::uint64_t> pos = 0) {
  return append(graph(), node, "note_migrated", revision, pos, original, session, std::optional<std::string>("codex"));
}

TEST(NoteJournal, TheLineHasEightKeysInOrderAndHashesTheOriginalsBytes) {
  auto r = append(graph(), "ab-1", "note_migrated", 3, 0, Json("first note"), std::nullopt, std::nullopt);
  ASSERT_OK(r);
  // The hash covers exactly the 12 bytes the original occupies: two quotes and ten characters.
  const std::string hash = digest::hex(digest::sha256("\"first note\""));
  EXPECT_EQ(r->content_hash, hash);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0], R"({"node_id":"ab-1","reason":"note_migrated","prior_revision":3,"position":0,)"
                        R"("original":"first note","source_session_id":null,"source_harness":null,"content_hash":")" +
                            hash + "\"}");
  // Owner-only, created with the first append.
  EXPECT_EQ(testing::mode_of(history_path(graph()).parent_path()) & 0777, 0700u);
  EXPECT_EQ(testing::mode_of(history_path(graph())) & 0777, 0600u);
  EXPECT_EQ(history_path(graph()), testing::tree() / "state/db/graph.json.history/notes.jsonl");
  // Control characters escaped, other text as UTF-8 bytes, "/" left alone.
  auto odd = append(graph(), "ab-1", "r", std::nullopt, std::nullopt, Json::parse(R"({"t":"a/\u00e9\n\u0001"})"),
                    std::nullopt, std::nullopt);
  ASSERT_OK(odd);
  EXPECT_NE(lines()[1].find("\"original\":{\"t\":\"a/\xc3\xa9\\n\\u0001\"}"), std::string::npos) << lines()[1];
}

TEST(NoteJournal, TheIdentityJoinsFiveFieldsWithUnitSeparators) {
  EXPECT_EQ(logical_identity("a", "r", std::nullopt, 0, "H"), std::string("a\x1fr\x1f-\x1f") + "0\x1fH");
  EXPECT_EQ(logical_identity("a", "r", 7, std::nullopt, ""), std::string("a\x1fr\x1f") + "7\x1f-\x1f");
}

TEST(NoteJournal, LinesReadAsRecordsOrNothing) {
  struct Case {
    const char* line;
    bool record;
    const char* identity_revision;  // the third identity field
  } cases[] = {
      {R"({"node_id":"n"})", true, "-"},
      {R"({"node_id":"n","prior_revision":-1})", true, "-"},
      {R"({"node_id":"n","prior_revision":2.5})", true, "-"},
      {R"({"node_id":"n","prior_revision":"3"})", true, "-"},
      {R"({"node_id":"n","prior_revision":18446744073709551615})", true, "18446744073709551615"},
      {R"({"node_id":"n","prior_revision":18446744073709551616})", true, "-"},
      {R"({"node_id":"n","prior_revision":4})", true, "4"},
      {"[]", false, ""},
      {R"({"node_id":7})", false, ""},
      {"not json", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = record_from_line(c.line);
    ASSERT_EQ(r.has_value(), c.record);
    if (!r) continue;
    EXPECT_EQ(logical_identity(*r), std::string("n\x1f\x1f") + c.identity_revision + "\x1f-\x1f");
  }
  // A bare node id reads with all eight keys, the absent ones empty or null.
  EXPECT_EQ(record_from_line(R"({"node_id":"n","extra":1})")->to_line().dump(),
            R"({"node_id":"n","reason":"","prior_revision":null,"position":null,"original":null,)"
            R"("source_session_id":null,"source_harness":null,"content_hash":""})");
}

TEST(NoteJournal, TheSameRecordTwiceIsWrittenOnceAndAnsweredAsStored) {
  auto first = add("ab-1", Json("note"), std::string("s-1"));
  ASSERT_OK(first);
  // Another session or harness is the same record: the stored one comes back.
  auto again = append(graph(), "ab-1", "note_migrated", 3, 0, Json("note"), std::string("s-2"), std::nullopt);
  ASSERT_OK(again);
  EXPECT_EQ(lines().size(), 1u);
  EXPECT_EQ(again->source_session_id, std::optional<std::string>("s-1"));
  EXPECT_EQ(again->source_harness, std::optional<std::string>("codex"));
  // Any identity field differing makes a new record.
  ASSERT_OK(add("ab-1", Json("note"), std::nullopt, 4));
  ASSERT_OK(add("ab-1", Json("note"), std::nullopt, 3, 1));
  ASSERT_OK(add("ab-2", Json("note")));
  ASSERT_OK(add("ab-1", Json("other")));
  EXPECT_EQ(lines().size(), 5u);
}

TEST(NoteJournal, OnlyTheLast4096LinesGuardAgainstADuplicate) {
  ASSERT_OK(add("ab-1", Json("old")));
  // Blank and bad lines count toward the window.
  std::string filler;
  for (std::size_t i = 0; i < kRecentLines - 2; ++i) filler += i % 2 ? "\n" : "not json\n";
  testing::write_file(history_path(graph()), testing::read_file(history_path(graph())) + filler);
  // 4095 lines back: still seen.
  ASSERT_OK(add("ab-1", Json("old")));
  EXPECT_EQ(lines().size(), kRecentLines - 1);
  testing::write_file(history_path(graph()), testing::read_file(history_path(graph())) + "x\nx\n");
  // 4097 lines back: written again.
  auto again = add("ab-1", Json("old"), std::string("s-9"));
  ASSERT_OK(again);
  EXPECT_EQ(again->source_session_id, std::optional<std::string>("s-9"));
  EXPECT_EQ(lines().size(), kRecentLines + 2);
  // A duplicate of the newer copy is answered with the first copy in the journal.
  auto dup = add("ab-1", Json("old"), std::string("s-10"));
  ASSERT_OK(dup);
  EXPECT_EQ(dup->source_session_id, std::nullopt);
  EXPECT_EQ(lines().size(), kRecentLines + 2);
}

TEST(NoteJournal, ADuplicateIsFoundWhereverItsLineLiesInTheReadBlocks) {
  // 300 lines of about 1,000 bytes: the recent lines are read in several blocks,
  // and some lines cross from one block into the next.
  for (int i = 0; i < 300; ++i) ASSERT_OK(add("ab-1", Json(std::string(900 + i, 'a' + i % 26))));
  const std::size_t before = lines().size();
  for (int i = 0; i < 300; ++i) {
    auto again = add("ab-1", Json(std::string(900 + i, 'a' + i % 26)), std::string("other"));
    ASSERT_OK(again);
    ASSERT_EQ(again->source_session_id, std::nullopt) << i;
  }
  EXPECT_EQ(lines().size(), before);
  // A record holding an escape is found as well.
  ASSERT_OK(add("ab-1", Json("tab\there \x01")));
  ASSERT_OK(add("ab-1", Json("tab\there \x01")));
  EXPECT_EQ(lines().size(), before + 1);
}

TEST(NoteJournal, ReadSkipsBadLinesStopsAtInvalidUtf8AndPages) {
  auto missing = read(graph(), std::nullopt, 0, 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "history read: No such file or directory");
  for (int i = 0; i < 4; ++i) ASSERT_OK(add("ab-1", Json(i)));
  ASSERT_OK(add("ab-2", Json("x")));
  testing::write_file(history_path(graph()), testing::read_file(history_path(graph())) +
                                                 "\n  \n[]\n{\"node_id\":5}\r\n{\"node_id\":\"ab-1\"}\r\n");
  const std::size_t all = std::numeric_limits<std::size_t>::max();
  struct Case {
    std::optional<std::string> node;
    std::size_t offset, limit, page, total;
  } cases[] = {
      {std::string("ab-1"), 0, all, 5, 5}, {std::string("ab-1"), 2, all, 3, 5}, {std::string("ab-1"), 10, 1, 0, 5},
      {std::string("ab-1"), 1, 2, 2, 5},   {std::nullopt, all, all, 0, 6},      {std::nullopt, 5, 3, 1, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    auto p = read(graph(), c.node ? std::optional<std::string_view>(*c.node) : std::nullopt, c.offset, c.limit);
    ASSERT_OK(p);
    EXPECT_EQ(p->records.size(), c.page);
    EXPECT_EQ(p->total, c.total);
  }
  auto p = read(graph(), std::string_view("ab-1"), 1, 2);
  EXPECT_EQ(p->records[0]["original"], 1);
  EXPECT_EQ(p->records[1]["original"], 2);
  // The CR-ended bare record reads with its eight keys.
  EXPECT_EQ(read(graph(), std::string_view("ab-1"), 4, 1)->records[0].size(), 8u);

  // A line that is not UTF-8 hides every line after it from the reader.
  testing::write_file(history_path(graph()), testing::read_file(history_path(graph())) +
                                                 "{\"node_id\":\"ab-1\",\"reason\":\"\xff\"}\n");
  ASSERT_OK(add("ab-1", Json("after")));
  EXPECT_EQ(read(graph(), std::string_view("ab-1"), 0, all)->total, 5u);
}

TEST(NoteJournal, EightProcessesAppendEightWholeLines) {
  std::string body(3000, 'x');  // longer than one pipe-sized write
  std::vector<pid_t> kids;
  for (int i = 0; i < 8; ++i) {
    pid_t k = fork();
    if (k == 0) _exit(add("ab-" + std::to_string(i), Json(body)) ? 0 : 1);
    kids.push_back(k);
  }
  for (pid_t k : kids) {
    int status = 0;
    waitpid(k, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto all = lines();
  ASSERT_EQ(all.size(), 8u);
  for (const auto& l : all) EXPECT_TRUE(record_from_line(l)) << l.substr(0, 80);
  EXPECT_EQ(read(graph(), std::nullopt, 0, 100)->total, 8u);
}

}  // namespace
}  // namespace jiv::backlog::note_history
