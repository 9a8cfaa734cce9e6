/*
 * Tests acknowledging against real files in the test tree: which outcomes are accepted, what the
 * ledger and the question journal receive, what happens when many processes append at once, and
 * what the verb prints and returns. The tests call ack_turn or run_ack and then read the files
 * back. Where an excerpt is expected, read_queue has to run first, because it saves the state the
 * excerpt comes from.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "base/testkit/test_env.h"
#include "feed/operator_turns/operator_turns.h"
#include "feed/operator_turns/testing/transcripts.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "journal/event_store/lost_rows.h"

namespace jiv::operator_turns {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// Returns the rows in file order. A torn line makes parse throw, so reading the ledger is itself a
// check that its lines are whole.
std::vector<nlohmann::ordered_json> ledger_rows(const fs::path& ledger) {
  std::vector<nlohmann::ordered_json> rows;
  std::istringstream in(t::read_file(ledger));
  for (std::string line; std::getline(in, line);) rows.push_back(nlohmann::ordered_json::parse(line));
  return rows;
}

// The outcome table: the accepted forms and what they write, and the refused
// ones, which write nothing.
TEST(Ack, TheOutcomeTable) {
  const fs::path dir = t::tree() / "cap";
  struct Case {
    std::string outcome;
    std::optional<std::string> written;  // none: refused
    // None where the record must hold null.
    std::optional<std::string> ref;
  } cases[] = {
      {"nothing", "nothing", std::nullopt},
      {"nothing:", "nothing", std::nullopt},
      {"  nothing  ", "nothing", std::nullopt},
      {" nothing : ", "nothing", std::nullopt},
      {"node: X-12 ", "node: X-12", "X-12"},
      {"law:L-1", "law:L-1", "L-1"},
      {"capture:c:with:colons", "capture:c:with:colons", "c:with:colons"},
      {"answer: yes, go", "answer: yes, go", "yes, go"},
      {"Node:X-12", std::nullopt, std::nullopt},
      {"nothing:x", std::nullopt, std::nullopt},
      {"answer", std::nullopt, std::nullopt},
      {"answer:  ", std::nullopt, std::nullopt},
      {":x", std::nullopt, std::nullopt},
      {"bogus:x", std::nullopt, std::nullopt},
  };
  // Accepted cases so far. All cases share one ledger: each accepted one must add exactly one row,
  // and the count must stay at 8 through the six refused ones that follow.
  std::size_t lines = 0;
  for (const auto& c : cases) {
    auto got = ack_turn(t::tree() / "home", dir, "s1", "u1", c.outcome, std::nullopt);
    if (!c.written) {
      ASSERT_FALSE(got) << c.outcome;
      // The message quotes the outcome as it was given, untrimmed: "answer:  " keeps its two
      // spaces.
      EXPECT_EQ(got.error(), "invalid --outcome " + nlohmann::json(c.outcome).dump() +
                                 ". Must be nothing or law:<ref>, capture:<ref>, node:<ref>, answer:<ref>");
      EXPECT_EQ(ledger_rows(dir / "s1.jsonl").size(), lines) << "nothing written for " << c.outcome;
      continue;
    }
    ASSERT_TRUE(got) << c.outcome << ": " << got.error();
    ++lines;
    const auto rows = ledger_rows(dir / "s1.jsonl");
    ASSERT_EQ(rows.size(), lines);
    EXPECT_EQ(rows.back(), *got);
    EXPECT_EQ(rows.back()["outcome"], *c.written) << c.outcome;
    EXPECT_EQ(rows.back()["ref"], c.ref ? nlohmann::ordered_json(*c.ref) : nlohmann::ordered_json(nullptr));
  }
}

// The record's layout, `--why` kept trimmed or null, and the first ack
// creating the capture directory owner-only.
TEST(Ack, TheRecordAndTheFirstAckMakingTheDirectory) {
  // Neither "a" nor "cap" exists yet, so the first ack has to create the parent as well.
  const fs::path dir = t::tree() / "a" / "cap";
  auto got = ack_turn(t::tree() / "home", dir, "s1", "u1", "node:N-1", std::string("  because  "));
  ASSERT_TRUE(got);
  std::vector<std::string> keys;
  for (auto it = got->begin(); it != got->end(); ++it) keys.push_back(it.key());
  // Read by iteration because the order of the keys is part of the layout.
  EXPECT_EQ(keys, (std::vector<std::string>{"turn_id", "ts", "outcome", "ref", "why"}));
  EXPECT_EQ((*got)["why"], "because");
  const std::string ts = (*got)["ts"];
  EXPECT_NE(ts.find("+00:00"), std::string::npos) << ts;
  EXPECT_EQ(t::mode_of(dir), 0700u);
  EXPECT_EQ(t::mode_of(dir / "s1.jsonl"), 0600u);
  got = ack_turn(t::tree() / "home", dir, "s1", "u2", "nothing", std::string("   "));
  ASSERT_TRUE(got);
  EXPECT_TRUE((*got)["why"].is_null()) << "a blank --why is null";
  // A plain file stands where the directory should be. The failed directory creation is not
  // reported itself; opening "file/s1.jsonl" then fails, and the system's text for that is the
  // whole error.
  t::write_file(t::tree() / "file", "x");
  got = ack_turn(t::tree() / "home", t::tree() / "file", "s1", "u1", "nothing", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Not a directory");
}

// An answer journals the answered question with the turn's excerpt (its first
// 160 characters, uncollapsed), and acknowledging drops the turn from the next scan.
TEST(Ack, AnAnswerIsJournaledAndTheTurnLeavesTheQueue) {
  const fs::path home = t::tree() / ".jiv" / "agents";
  const fs::path dir = t::tree() / "cap";
  const fs::path transcript = t::tree() / "t.jsonl";
  // 16 characters and then 200 more make 216, so the excerpt must stop after 144 of the q's. The
  // double space would show any collapsing of blanks.
  const std::string asked = "should we  ship " + std::string(200, 'q');
  t::write_file(transcript, testing::claude_row(asked, "u1") + testing::claude_row("other", "u2"));
  // This scan must come before the acks: it saves the state in which excerpt_of finds u1. The time
  // is passed in, so the result does not hang on the clock.
  auto q = read_queue("s1", transcript, dir, 1.8e9);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->depth, 2u);
  EXPECT_EQ(excerpt_of(dir, "s1", "u1"), asked.substr(0, 160));
  EXPECT_EQ(excerpt_of(dir, "s1", "zz"), "");
  EXPECT_EQ(excerpt_of(dir, "nobody", "u1"), "");

  ASSERT_TRUE(ack_turn(home, dir, "s1", "u1", "answer:yes", std::nullopt));
  // An id the scan never held is still acknowledged and journaled, with an empty excerpt.
  ASSERT_TRUE(ack_turn(home, dir, "s1", "never-seen", "answer:no", std::nullopt));
  const fs::path journal = event_store::questions_path(home);
  // The journal lies beside the agents directory, not in it, which is why `home` is two levels
  // deep.
  EXPECT_EQ(journal, t::tree() / ".jiv" / "questions.jsonl");
  std::istringstream in(event_store::journal_text(journal, {"user_ask_answered"}));
  std::vector<nlohmann::ordered_json> rows;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) rows.push_back(nlohmann::ordered_json::parse(line));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["type"], "user_ask_answered");
  EXPECT_EQ(rows[0]["source"], "target");
  std::vector<std::string> keys;
  for (auto it = rows[0]["data"].begin(); it != rows[0]["data"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "turn_id", "excerpt", "answer", "answered_at"}));
  EXPECT_EQ(rows[0]["data"]["excerpt"], asked.substr(0, 160));
  EXPECT_EQ(rows[0]["data"]["answer"], "yes");
  EXPECT_EQ(rows[1]["data"]["excerpt"], "") << "a turn the state never held";

  // The transcript has not grown, so this scan finds no new line; u1 goes because the ledger now
  // names it, and u2 becomes the oldest.
  q = read_queue("s1", transcript, dir, 1.8e9);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->depth, 1u);
  EXPECT_EQ(q->oldest_turn_id, "u2");
}

// Acks made at once by many processes each land as one whole line.
TEST(Ack, SixteenConcurrentAcksGiveSixteenWholeLines) {
  const fs::path dir = t::tree() / "cap";
  std::vector<pid_t> kids;
  for (int i = 0; i < 16; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves by _exit, so it never returns into the test runner or runs the parent's
    // exit handlers.
    if (pid == 0) {
      // Each record is over 3000 bytes, long enough that one written in pieces could mix with
      // another.
      auto got = ack_turn(t::tree() / "home", dir, "s1", "turn-" + std::to_string(i),
                          "capture:" + std::string(3000, 'a' + i % 26), std::nullopt);
      ::_exit(got ? 0 : 1);
    }
    kids.push_back(pid);
  }
  // Every child must have ended before the ledger is read, or late lines would be missed.
  for (pid_t pid : kids) {
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // A set, so a line written twice cannot make up for a lost one: 16 means each turn arrived.
  std::set<std::string> ids;
  for (const auto& row : ledger_rows(dir / "s1.jsonl")) ids.insert(row["turn_id"].get<std::string>());
  EXPECT_EQ(ids.size(), 16u);
}

// The verb's usage, bare-id and outcome refusals, and its printed record.
TEST(Ack, TheVerb) {
  const std::string D = (t::tree() / "cap").string();
  const std::string usage =
      "usage: compaction ack --session <id> --turn <id> --outcome <o> [--why <w>] --capture-dir <dir>\n";
  // The first case lacks the capture directory, and the second has a blank turn, which counts as
  // missing. Wrong usage gives 2; an outcome refused by ack_turn gives 1.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"--session", "s1", "--turn", "u1", "--outcome", "nothing"}, 2, usage},
      {{"--session", "s1", "--turn", " ", "--outcome", "nothing", "--capture-dir", D}, 2, usage},
      {{"--session", "a/b", "--turn", "u1", "--outcome", "nothing", "--capture-dir", D}, 2,
       "compaction ack: --session must be a bare id (no '/', '\\', '..'): a/b\n"},
      {{"--session", "s1", "--turn", "u1", "--outcome", "Node:1", "--capture-dir", D}, 1,
       "invalid --outcome \"Node:1\". Must be nothing or law:<ref>, capture:<ref>, node:<ref>, answer:<ref>\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(run_ack(c.args, out, err), c.code);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(out.str(), "");
  }
  // Has to be checked before the accepted run below, which creates this ledger.
  EXPECT_FALSE(fs::exists(fs::path(D) / "s1.jsonl"));
  std::ostringstream out, err;
  EXPECT_EQ(run_ack(std::vector<std::string>{"--session", "s1", "--turn", "u1", "--outcome", "node:N-1", "--why", "filed", "--capture-dir", D},
                    out, err),
            0)
      << err.str();
  // The ledger holds this one record, so the output must match the whole file, line feed included.
  EXPECT_EQ(out.str(), t::read_file(fs::path(D) / "s1.jsonl"));
}

}  // namespace
}  // namespace jiv::operator_turns
