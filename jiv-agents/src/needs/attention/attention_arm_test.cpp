/*
 * Checks the reading of attention items and the recording of answers against real files. The
 * answer tests call append_answer_row and then read the journal back, as raw text for
 * standing_answer or through rows(); they need a journal with nothing in it from other tests,
 * because row counts and positions are exact. One test races forked processes for the answer lock.
 * The last lays out journals, pages and a lane, then compares the order of sources and of items.
 */
#include "needs/attention/attention_arm.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/child_processes.h"
#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "needs/escalation/escalation.h"

namespace jiv::attention_arm {
namespace {

namespace fs = std::filesystem;
using attention::Json;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

// Must name the file append_answer_row writes to; with another path rows() would find no file and
// return an empty list.
fs::path journal() { return paths::AgentsHome::from_env().path().parent_path() / "questions.jsonl"; }

std::vector<Json> rows() {
  std::vector<Json> out;
  if (!fs::exists(journal())) return out;
  std::string text = read_file(journal());
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    // With exceptions off, a bad line parses to a discarded value and is skipped, so indexes into
    // the result count parsed rows, not lines.
    Json row = Json::parse(text.substr(at, nl - at), nullptr, false);
    if (!row.is_discarded()) out.push_back(std::move(row));
    at = nl + 1;
  }
  return out;
}

TEST(AttentionDir, ParentOfTheAgentsHome) {
  auto dir = attention_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, paths::AgentsHome::from_env().path().parent_path() / "attention");
  // The root directory is its own parent, the case a plain test for a parent path would miss.
  jiv::testing::EnvScope root("JIV_AGENTS_HOME", "/");
  auto none = attention_dir();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no agents home parent");
}

TEST(StemNamesId, WholeDashSeparatedRuns) {
  struct Case {
    const char* stem;
    const char* id;
    bool want;
  };
  // In ab-xab-ab the first run already matches. In xab-abx the hit at 1 follows an x and the hit
  // at 4 runs into an x, so neither counts. The last case has a two-byte letter twice with no dash
  // between.
  const Case cases[] = {
      {"2026-01-01-q-abc", "q-abc", true}, {"2026-01-01-q-abc", "abc", true},
      {"2026-01-01-q-abc", "2026-01-01-q-abc", true}, {"2026-01-01-q-abc", "q-ab", false},
      {"2026-01-01-q-abc", "bc", false},   {"2026-01-01-q-abc", "", false},
      {"ab-xab-ab", "ab", true},           {"xab-abx", "ab", false},
      {"\xC3\xA9\xC3\xA9", "\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(stem_names_id(c.stem, c.id), c.want) << c.stem << " / " << c.id;
}

TEST(AnswerRows, TheStandingAnswerIsTheItemsFirstRowNotMarkedSuperseded) {
  EXPECT_EQ(standing_answer("", "q-1"), std::nullopt);
  auto first = append_answer_row("q-1", "mux", AnswerChoice::of_option(2), "sink", "mux");
  ASSERT_TRUE(first) << first.error();
  // This row is written with superseded true, since q-1 already has an answer; it must not
  // displace the first.
  ASSERT_TRUE(append_answer_row("q-1", "page", AnswerChoice::of_done(), "file_edit", "file:q-1"));
  const std::string text = "not json\n{\"type\":\"attention_answer\",\"data\":{\"item_id\":\"q-2\"}}\n" +
                           read_file(journal());
  auto standing = standing_answer(text, "q-1");
  ASSERT_TRUE(standing);
  EXPECT_EQ((*standing)["attested_by"], "mux");
  EXPECT_EQ((*standing)["option"], 2);
  // A first row written superseded (an earlier answer stood when it was
  // written) is passed over for the next.
  const std::string marked =
      "{\"type\":\"attention_answer\",\"data\":{\"item_id\":\"q-3\",\"superseded\":true,\"attested_by\":\"mux\"}}\n"
      "{\"type\":\"attention_answer\",\"data\":{\"item_id\":\"q-3\",\"superseded\":false,\"attested_by\":\"file:q-3\"}}\n";
  ASSERT_TRUE(standing_answer(marked, "q-3"));
  EXPECT_EQ((*standing_answer(marked, "q-3"))["attested_by"], "file:q-3");
  EXPECT_EQ(standing_answer(marked, "q-"), std::nullopt);
}

TEST(AnswerRows, FirstAnswerStandsLaterOnesAreSuperseded) {
  auto first = append_answer_row("q-1", "mux", AnswerChoice::of_option(2), "sink", "mux");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->summary, "Recorded: option 2 (mux)");
  EXPECT_FALSE(first->superseded);
  auto second = append_answer_row("q-1", "mux", AnswerChoice::of_done(), "sink", "mux");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->summary, "Recorded: superseded by an earlier answer");
  EXPECT_TRUE(second->superseded);

  auto all = rows();
  ASSERT_EQ(all.size(), 2u);
  const Json& row = all[0];
  std::vector<std::string> keys, data_keys;
  // The key order is part of the check: iteration follows insertion order, so moving an assignment
  // in append_answer_row makes this fail.
  for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
  for (auto it = row["data"].begin(); it != row["data"].end(); ++it) data_keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "type", "source", "data"}));
  EXPECT_EQ(data_keys, (std::vector<std::string>{"item_id", "sink", "option", "words", "done", "answered_at",
                                                 "authority", "attested_by", "mapped_by", "superseded", "delegate",
                                                 "decision_id"}));
  EXPECT_EQ(row["type"], "attention_answer");
  EXPECT_EQ(row["source"], "daemon");
  EXPECT_EQ(row["data"]["option"], 2);
  EXPECT_EQ(row["data"]["answered_at"], row["ts"]);
  EXPECT_TRUE(row["ts"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(row["data"]["mapped_by"], "needs_door");
  EXPECT_TRUE(row["data"]["decision_id"].is_null());
  EXPECT_EQ(all[1]["data"]["superseded"], true);
  EXPECT_EQ(all[1]["data"]["done"], true);
  EXPECT_TRUE(all[1]["data"]["option"].is_null());
}

TEST(AnswerRows, WhichEarlierRowsStandAndTheOtherChoices) {
  fs::create_directories(journal().parent_path());
  // Three sorts of earlier line: q-s is marked superseded and so leaves room for a standing
  // answer, q-n has no superseded field and stands, and the last contains the searched text but
  // does not parse.
  write_file(journal(),
             R"({"type":"attention_answer","data":{"item_id":"q-s","superseded":true}})"
             "\n"
             R"({"type":"attention_answer","data":{"item_id":"q-n"}})"
             "\n"
             "not json attention_answer\n");
  struct Case {
    const char* item;
    AnswerChoice choice;
    const char* authority;
    bool superseded;
    const char* summary;
    const char* mapped_by;
  };
  // The authority is matched exactly: File_edit and file_edits both give needs_door. The last case
  // makes no choice at all; its row is still written, with an empty summary.
  const Case cases[] = {
      {"q-s", AnswerChoice::of_words("ship it"), "file_edit", false, "Recorded: words (page)", "attention_arm"},
      {"q-n", AnswerChoice::of_done(), "File_edit", true, "Recorded: superseded by an earlier answer", "needs_door"},
      {"q-d", AnswerChoice::of_delegate(), "file_edits", false, "Recorded: delegated to the team (page)",
       "needs_door"},
      {"q-0", AnswerChoice{}, "sink", false, "", "needs_door"},
  };
  for (const auto& c : cases) {
    auto r = append_answer_row(c.item, "page", c.choice, c.authority, "file:/x.md");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->superseded, c.superseded) << c.item;
    EXPECT_EQ(r->summary, c.summary) << c.item;
    const Json last = rows().back();
    EXPECT_EQ(last["data"]["item_id"], c.item);
    EXPECT_EQ(last["data"]["mapped_by"], c.mapped_by) << c.item;
    EXPECT_EQ(last["data"]["superseded"], c.superseded) << c.item;
  }
  // Index 4 is the third case: the two seeded rows that parse take 0 and 1, the bad line is
  // skipped, and the four answers take 2 to 5.
  auto delegated = rows()[4]["data"];
  EXPECT_EQ(delegated["delegate"], true);
  EXPECT_EQ(delegated["words"],
            "Delegated by the user: the team decides this if it is reversible (yes or costly) and asks the user again "
            "if it is not.");
}

TEST(AnswerRows, OfConcurrentAnswersToOneItemTheFirstToLockStands) {
  constexpr int kWriters = 8;
  jiv::testing::ChildProcesses children;
  // Serves as the start signal: each child blocks on a read until no write end is open, so the
  // writers are released together once the parent closes its own.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < kWriters; ++i) {
    pid_t p = ::fork();
    ASSERT_GE(p, 0);
    // The child closes its inherited write end, or its own copy would keep the read from ending.
    // It leaves by _exit, so it does not go on into the rest of the test program. Its exit code is
    // 0 for a standing answer, 1 for a superseded one, 2 for an error and 3 for a failed start.
    if (p == 0) {
      ::close(go[1]);
      char c;
      if (::read(go[0], &c, 1) != 0) ::_exit(3);  // waits for the start: the pipe's close
      auto r = append_answer_row("q-race", "mux", AnswerChoice::of_option(static_cast<std::uint32_t>(i + 1)), "sink",
                                 "mux");
      ::_exit(!r ? 2 : r->superseded ? 1 : 0);
    }
    children.adopt(p);
    pids.push_back(p);
  }
  ::close(go[0]);
  ::close(go[1]);
  int standing = 0, superseded = 0;
  for (pid_t p : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(p, &status, 0), p);
    ASSERT_TRUE(WIFEXITED(status));
    int code = WEXITSTATUS(status);
    // A writer that timed out on the lock exits with 2 and fails here, so all eight must get
    // through.
    ASSERT_TRUE(code == 0 || code == 1) << code;
    (code == 0 ? standing : superseded)++;
  }
  EXPECT_EQ(standing, 1);
  EXPECT_EQ(superseded, kWriters - 1);
  auto all = rows();
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kWriters));
  // The row that stands is the first in the journal: the search and the append
  // happened under one lock.
  EXPECT_EQ(all[0]["data"]["superseded"], false);
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i]["data"]["superseded"], true) << i;
}

TEST(ReadItems, JournalsPagesAndWarnings) {
  const fs::path state = paths::AgentsHome::from_env().path().parent_path();
  const fs::path repo = tree() / "repo";
  fs::create_directories(repo);
  write_file(state / "questions.jsonl",
             R"({"type":"operator_question","ts":"2026-01-01T00:00:00Z","data":{"question_id":"q-g","question":"G"}})"
             "\n");
  // The repository's space journal is a directory: it cannot be read.
  fs::create_directories(paths::space_dir(repo) / "events.jsonl");
  const fs::path pages = escalation::vault_dir_with_home(repo, paths::dirs_home(), "escalations");
  // Written b before a, so the sorted order below does not just repeat the order of creation. The
  // page c.MD must not show up, as its extension differs in case.
  write_file(pages / "b.md", "---\nstatus: open\n---\n# B\n");
  write_file(pages / "a.md", "---\nstatus: open\n---\n# A\n");
  write_file(pages / "c.MD", "---\nstatus: open\n---\n# C\n");
  write_file(paths::dirs_home() / ".jiv" / "my-priorities.md", "- [ ] call the bank\n");

  auto read = read_items_at(state, repo);
  ASSERT_EQ(read.warnings.size(), 1u);
  EXPECT_TRUE(read.warnings[0].starts_with("events.jsonl: ")) << read.warnings[0];
  // Every store is named in the order read, the unreadable one marked.
  std::vector<std::string> stores;
  for (const auto& s : read.sources) stores.push_back(s.store + (s.readable ? "" : "!"));
  // Labels are bare file names, so two journals in different directories both appear as
  // events.jsonl; the one made as a directory above fails and comes first.
  ASSERT_EQ(stores, (std::vector<std::string>{"events.jsonl!", "events.jsonl", "questions.jsonl", "escalations", "lane"}));
  EXPECT_EQ("events.jsonl: " + read.sources[0].error.value_or(""), read.warnings[0]);
  std::vector<std::string> ids;
  for (const auto& i : read.items) ids.push_back(i.id);
  // Items are sorted by priority, date and id, so the pages come ahead of the journal's q-g
  // although the journals were read first.
  EXPECT_EQ(ids, (std::vector<std::string>{"note-a", "note-b", "q-g", "mine-ee45610a73c3832c"}));
  EXPECT_NE(read.journal_text.find("q-g"), std::string::npos);
  EXPECT_TRUE(read.journal_text.ends_with("\n"));
}

}  // namespace
}  // namespace jiv::attention_arm
