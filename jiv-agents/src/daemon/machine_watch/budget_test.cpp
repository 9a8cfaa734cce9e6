/*
 * Tests how an operator's answer to a machine load question is read, applied and polled from the
 * journal, with the concurrency cap question at the centre. The cases build up from parsing the
 * answer, through applying it to a pending record, to polling, where the record and the journal
 * are both on disk. The pending record is the state they share: write_pending and pending_ask
 * reach it through the path in JIV_MACHINE_LOAD_ASK, so tests that use them set that variable
 * first. A fake jiv program logs its calls to calls.jsonl, which shows whether a cap was really
 * handed to config set.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "daemon/machine_watch/ask.h"
#include "fleet/capacity/machine_sample.h"
#include "home/paths/paths.h"

namespace jiv::machine_load::ask {
namespace budget_test {

namespace t = jiv::testing;
namespace fs = std::filesystem;

// Formats the current time in UTC, to the second, as in 2024-05-01T08:30:00Z. The trailing Z is
// literal text, so the broken-down time has to come from gmtime_r and not from local time.
std::string stamp_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  // The formatted stamp takes 20 characters and a terminator, so 32 bytes hold it.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The question row the intake journals, then the operator's answer in words.
std::string answer_row(const std::string& qid, const std::string& words, const std::string& ts) {
  // The two rows are tied by qid: it is question_id in the question and item_id in the answer. The
  // poll tests rely on this to tell answers to different questions apart.
  json_text::Json question = {
      {"type", "operator_question"}, {"ts", ts}, {"data", {{"question_id", qid}, {"question", "What should jiv do?"}}}};
  json_text::Json row = {{"type", "attention_answer"}, {"ts", ts}, {"data", {{"item_id", qid}, {"words", words}}}};
  // One JSON object per line, each ended by a newline, so results of several calls can be joined
  // into one journal.
  return question.dump() + "\n" + row.dump() + "\n";
}

// The cap is whatever follows the last space, with no trimming. "yes 6" gives 6, but the same
// answer with a trailing space ends in an empty piece and gives no cap. A leading plus is accepted
// and a minus is not. 4294967295 is the largest 32-bit value, so 4294967296 gives nothing instead
// of wrapping to 0. The word before the number does not matter here: "no 4" still yields 4.
TEST(BudgetAnswers, TheCapIsTheLastPieceOfTheAnswerAsGiven) {
  struct Case {
    std::string answer;
    std::optional<std::uint32_t> cap;
  };
  const std::vector<Case> cases = {
      {"yes, set agents.max_live to 6", 6},
      {"yes, set agents.max_live to 6 ", std::nullopt},
      {"yes +6", 6},
      {"yes -6", std::nullopt},
      {"yes 4294967296", std::nullopt},
      {"yes 4294967295", 4294967295u},
      {"no 4", 4},
      {"no, keep the default", std::nullopt},
      {"12", 12},
      {"yes +", std::nullopt},
      {"yes 6x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(answer_cap(c.answer), c.cap);
  }
}

// The cap is passed in beside the answer, so applying is tested apart from parsing. Matching is
// case-sensitive, as "Yes" and "NO" are unrecognized, and "nope" counts as a no. Only a stored cap
// clears the qid; a failed store, a missing cap or a decline leaves it set. A decline also changes
// the kind to budget-declined and keeps the cap, if one was given, in declined.
TEST(BudgetAnswers, YesStoresTheCapThroughConfigSetAndNoDeclinesIt) {
  const fs::path fake = t::tree() / "budget-fake";
  t::EnvScope e({{"JIV_BIN", t::fake_bin("jiv").string()},
                 {"JIV_FAKE_DIR", fake.string()},
                 {"JIV_CONFIG", (t::tree() / "budget-config.toml").string()},
                 {"FAKE_EXIT", std::nullopt}});
  struct Case {
    std::string answer;
    std::optional<std::uint32_t> cap;
    std::optional<std::string> fake_exit;
    std::string result;
    bool open;  ///< the qid stays
    std::string kind;
    std::optional<std::uint64_t> declined;
  };
  const std::vector<Case> cases = {
      {"yes, set agents.max_live to 6", 6, std::nullopt, "set agents.max_live to 6", false, "budget", std::nullopt},
      {"yes", std::nullopt, std::nullopt, "could not read the cap from the answer; the question stays open", true,
       "budget", std::nullopt},
      {"yes 6", 6, "3", "config set failed (exit status 3); the question stays open", true, "budget", std::nullopt},
      {"no, keep the default", std::nullopt, std::nullopt, "keeping the default cap", true, "budget-declined",
       std::nullopt},
      {"nope", std::nullopt, std::nullopt, "keeping the default cap", true, "budget-declined", std::nullopt},
      {" no 4 ", 4, std::nullopt, "keeping the default cap", true, "budget-declined", 4},
      {"Yes", std::nullopt, std::nullopt, "unrecognized answer: Yes", true, "budget", std::nullopt},
      {"NO", std::nullopt, std::nullopt, "unrecognized answer: NO", true, "budget", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // Scoped to one case, so the exit status 3 of the "yes 6" row does not carry over to the rows
    // after it.
    t::EnvScope knob("FAKE_EXIT", c.fake_exit);
    // A fresh record for each case, because apply_budget_answer changes the one it is given.
    PendingAsk r;
    r.qid = "q-b";
    r.kind = "budget";
    EXPECT_EQ(apply_budget_answer(c.answer, c.cap, r), c.result);
    EXPECT_EQ(r.qid.has_value(), c.open);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.declined, c.declined);
  }
  const std::string calls = t::read_file(fake / "calls.jsonl");
  std::size_t sets = 0;
  // Resuming one character past the last hit keeps the same call from being counted twice.
  for (std::size_t at = 0; (at = calls.find(R"("config","set","agents.max_live","6")", at)) != std::string::npos; ++at)
    ++sets;
  // Two cases reach config set with 6: the first, which succeeds, and "yes 6", whose call is
  // logged although it exits with 3. The bare yes has no cap to store.
  EXPECT_EQ(sets, 2u) << calls;
}

// A program that cannot be started is reported differently from one that exits with a failure. The
// text between the fixed start and end of the line comes from the system, so just those two parts
// are compared.
TEST(BudgetAnswers, AConfigSetThatCannotRunKeepsTheQuestionOpen) {
  t::EnvScope e("JIV_BIN", (t::tree() / "no-such-jiv").string());
  PendingAsk r;
  r.qid = "q-b";
  r.kind = "budget";
  const auto line = apply_budget_answer("yes 6", 6, r);
  EXPECT_EQ(line.rfind("config set failed (could not run: ", 0), 0u) << line;
  // The closing phrase is 25 characters long, semicolon included.
  EXPECT_EQ(line.substr(line.size() - 25), "; the question stays open");
  EXPECT_EQ(r.qid, "q-b");
}

// Cores are left unset, so the text shows a question mark for them, and 31.6 GB is shown rounded
// as 32. The guess is computed from the unrounded 31.6, and the expected text takes its numbers
// from the same budget call, so a change to the bands does not break this test.
TEST(BudgetQuestion, TheTextShowsTheMeasuredMachineAndTheGuess) {
  machine_sample::probe::MachineSample s;
  s.total_mem_gb = 31.6;
  const auto guess = machine_load::budget(std::nullopt, 31.6, nullptr);
  auto r = budget_question(s);
  EXPECT_EQ(r.question, "No concurrency cap is set. This box measures ? cores and 32 GB, so the band guess is max_live " +
                            std::to_string(guess.max_live) + " (" + std::to_string(guess.leads) + " leads + " +
                            std::to_string(guess.workers) + " workers; " + guess.basis + "). Set it as the cap?");
  EXPECT_EQ(r.options, (std::vector<std::string>{"yes, set agents.max_live to " + std::to_string(guess.max_live),
                                                 "no, keep the default"}));
  EXPECT_EQ(r.subject, "concurrency-budget");
  EXPECT_EQ(r.asker, "machine_watch");
}

TEST(BudgetQuestion, NoQuestionWhileACapIsSetAQuestionIsOpenOrTheCapWasDeclined) {
  const fs::path dir = t::tree() / "budget-file";
  const fs::path config = dir / "config.toml";
  t::EnvScope e({{"JIV_MACHINE_LOAD_ASK", (dir / "ask.json").string()}, {"JIV_CONFIG", config.string()}});
  const auto home = paths::AgentsHome::at(dir / "agents");
  fs::create_directories(home.path());
  machine_sample::probe::MachineSample s;
  s.cores = 8;
  s.total_mem_gb = 16;
  const auto guess = machine_load::budget(8.0, 16.0, nullptr);

  // A configured cap alone is enough to hold the question back, and no record file is created.
  t::write_file(config, "[agents]\nmax_live = 3\n");
  EXPECT_FALSE(file_budget_question(home, dir, s));
  EXPECT_FALSE(fs::exists(dir / "ask.json"));

  // Emptying the config removes the cap, so from here on the pending record is what differs
  // between the cases.
  t::write_file(config, "");
  PendingAsk open;
  open.qid = "q-o";
  open.kind = "outside-load";
  PendingAsk declined;
  declined.kind = "budget-declined";
  // The declined cap equals the guess for this same 8 core, 16 GB sample.
  declined.declined = guess.max_live;
  // The intake refuses this question (it has options but names no node), so
  // even an unblocked filing records nothing.
  PendingAsk other = declined;
  // One above the guess, so this decline does not cover the cap that would be asked about now.
  other.declined = guess.max_live + 1;
  for (const auto& record : {open, declined, other}) {
    write_pending(record);
    EXPECT_FALSE(file_budget_question(home, dir, s));
    // The record must come back from disk equal to what was written, so a filing that records
    // nothing also leaves the earlier state intact.
    EXPECT_EQ(pending_ask(), record);
  }
}

// A directory per test, named by the caller, with the agents home created inside it. The journal
// sits in dir itself and not in the home, which is why the polls are given both.
struct PollFixture {
  fs::path dir;
  paths::AgentsHome home;
  explicit PollFixture(const std::string& name)
      : dir(t::tree() / name), home(paths::AgentsHome::at(t::tree() / name / "agents")) {
    fs::create_directories(home.path());
  }
  fs::path journal() const { return dir / "events.jsonl"; }
};

// The answer to q-other comes first in the journal and must be passed over, because its id is not
// the pending one. The answer to q-out closes the question, and its timestamp goes into applied,
// which is how a later poll knows it was handled.
TEST(AnswerPoll, AnOutsideAnswerIsAppliedOnceAndClosesTheQuestion) {
  PollFixture f("poll-outside");
  t::EnvScope e("JIV_MACHINE_LOAD_ASK", (f.dir / "ask.json").string());
  PendingAsk r;
  r.qid = "q-out";
  r.kind = "outside-load";
  r.groups = {{"nothing-runs-this", {}, 10, 1, false}};
  write_pending(r);
  const std::string ts = stamp_now();
  t::write_file(f.journal(), answer_row("q-other", "pause nothing-runs-this", ts) +
                                 answer_row("q-out", "Quit Safari", ts));
  EXPECT_EQ(poll_answers(f.home, f.dir), "unrecognized answer: Quit Safari");
  auto after = pending_ask();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->qid, std::nullopt) << "closed even by an unrecognized answer";
  EXPECT_EQ(after->applied, std::vector<std::string>{ts});
  // Closed: nothing more is read.
  EXPECT_EQ(poll_answers(f.home, f.dir), std::nullopt);

  // Reopened with the answer listed as applied: it is never applied again.
  after->qid = "q-out";
  write_pending(*after);
  // The whole file is compared, so even a rewrite with changed content would be noticed.
  const std::string before = t::read_file(f.dir / "ask.json");
  EXPECT_EQ(poll_answers(f.home, f.dir), std::nullopt);
  EXPECT_EQ(t::read_file(f.dir / "ask.json"), before);
}

// The answer says "+6" and config set receives "6", so the number is parsed and printed again
// instead of being copied. The failed store leaves qid and kind alone but still lists the
// timestamp as applied.
TEST(AnswerPoll, ABudgetAnswerReadsItsCapAndAFailedStoreKeepsTheQuestionOpen) {
  PollFixture f("poll-budget");
  t::EnvScope e({{"JIV_MACHINE_LOAD_ASK", (f.dir / "ask.json").string()},
                 {"JIV_BIN", t::fake_bin("jiv").string()},
                 {"JIV_FAKE_DIR", (f.dir / "fake").string()},
                 {"JIV_CONFIG", (f.dir / "config.toml").string()},
                 {"FAKE_EXIT", "1"}});
  PendingAsk r;
  r.qid = "q-bud";
  r.kind = "budget";
  write_pending(r);
  const std::string ts = stamp_now();
  t::write_file(f.journal(), answer_row("q-bud", "yes, set agents.max_live to +6", ts));
  EXPECT_EQ(poll_answers(f.home, f.dir), "config set failed (exit status 1); the question stays open");
  auto after = pending_ask();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->qid, "q-bud");
  EXPECT_EQ(after->kind, "budget");
  EXPECT_EQ(after->applied, std::vector<std::string>{ts});
  EXPECT_NE(t::read_file(f.dir / "fake" / "calls.jsonl").find(R"("agents.max_live","6")"), std::string::npos);
}

// Covers both ways of having nothing open: no record on disk at all, and a record whose qid is
// unset. In the second case the journal does hold an answer, and the record file must stay byte
// for byte the same.
TEST(AnswerPoll, ARecordWithoutAnOpenQuestionReadsNoJournal) {
  PollFixture f("poll-none");
  t::EnvScope e("JIV_MACHINE_LOAD_ASK", (f.dir / "ask.json").string());
  EXPECT_EQ(poll_answers(f.home, f.dir), std::nullopt);
  PendingAsk r;
  r.kind = "outside-load";
  r.groups = {{"x", {}, 1, 1, false}};
  write_pending(r);
  t::write_file(f.journal(), answer_row("q-x", "quit x", stamp_now()));
  const std::string before = t::read_file(f.dir / "ask.json");
  EXPECT_EQ(poll_answers(f.home, f.dir), std::nullopt);
  EXPECT_EQ(t::read_file(f.dir / "ask.json"), before);
}

}  // namespace budget_test
}  // namespace jiv::machine_load::ask
