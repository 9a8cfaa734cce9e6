/*
 * Runs the whole loop with a real journal on disk and a scripted dispatcher in place of child
 * processes. Each scripted attempt sets an exit code and an output tail, and may also leave a
 * termination event or a transcript with an open tool call, which are what the loop examines after
 * a session ends. The tests then compare the outcome, the iterations and resume contexts the
 * dispatcher received, and the loop's own rows in order. The cases cover the endings NoWork,
 * Budget and Interrupted, units closed early, and failures of dispatch and journal.
 */
#include "loops/runtime/runtime.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "loops/runtime/testing/journal_rows.h"
#include "session/truth/interrupt_classify.h"

namespace jiv::loop_runtime {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using ojson = nlohmann::ordered_json;

// Leaves out the termination rows with source `hook` that the tests put into the same journals, so
// the counts cover only what the loop wrote.
std::vector<ojson> loop_rows(const fs::path& p) {
  std::vector<ojson> out;
  for (auto& v : testing::journal_rows(p))
    if (v["source"] == "loop") out.push_back(std::move(v));
  return out;
}

std::vector<std::string> types(const std::vector<ojson>& r) {
  std::vector<std::string> out;
  for (const auto& v : r) out.push_back(v["type"]);
  return out;
}

// Rewrites the file as its old text plus one line. The id and reason are inserted without
// escaping, so pass plain words only.
void append_termination(const fs::path& journal, const std::string& sid, const std::string& reason) {
  t::write_file(journal, t::read_file(journal) + R"({"ts":"2026-01-01T00:00:00Z","type":"termination","source":"hook","data":{"session_id":")" +
                             sid + R"(","reason":")" + reason + R"(","message":"m"}})" + "\n");
}

// The defaults describe an attempt that exits with 1 and leaves no termination, no output and no
// transcript, which the loop treats as interrupted.
struct Attempt {
  int exit_code = 1;
  std::string tail;
  bool terminate = false;
  std::string open_tool;  ///< writes a transcript with this tool call left open
};

class FakeSession : public Session {
 public:
  FakeSession(int code, std::string tail) : code_(code), tail_(std::move(tail)) {}
  Result<int, LoopError> wait() override { return code_; }
  std::optional<std::string> output_tail() override {
    // An empty tail is reported as absent, which rules out a background refusal whatever the exit
    // code.
    if (tail_.empty()) return std::nullopt;
    return tail_;
  }

 private:
  int code_;
  std::string tail_;
};

class FakeDispatcher : public Dispatcher {
 public:
  FakeDispatcher(fs::path journal, std::vector<Attempt> script) : journal_(std::move(journal)), script_(std::move(script)) {}

  Result<std::unique_ptr<Session>, LoopError> run_with_resume_context(const Unit& u, std::uint64_t iteration,
                                                                      const std::optional<std::string>& rc) override {
    // Recorded before the `fail` check, so the lists show each dispatch the loop tried, including
    // those that fail.
    iterations.push_back(iteration);
    contexts.push_back(rc);
    if (fail) return Err(LoopError::dispatch("x"));
    // The last entry repeats once the script runs out, so a single entry serves any number of
    // attempts: indexes 0, 0, 0. The script must hold at least one entry.
    const Attempt a = script_.at(std::min(script_.size() - 1, calls_++));
    // Written during the dispatch, so the event is already in the project journal when the loop
    // looks after `wait`.
    if (a.terminate) append_termination(journal_, u.session_id, "DonePRGreen");
    if (!a.open_tool.empty()) {
      const fs::path dir = projects() / interrupt_classify::project_folder_name(cwd());
      // Clears the transcript of an earlier attempt, leaving only the one written here to be
      // found.
      fs::remove_all(dir);
      // A tool_use entry with no result after it, which the classifier reads as a call still in
      // flight.
      t::write_file(dir / "s.jsonl",
                    R"({"timestamp":"t","message":{"content":[{"type":"tool_use","id":"a","name":")" + a.open_tool +
                        R"("}]}})" + "\n");
    }
    return std::unique_ptr<Session>(new FakeSession(a.exit_code, a.tail));
  }
  std::optional<fs::path> transcript_cwd() override { return cwd(); }
  std::optional<fs::path> transcript_projects_dir() override { return projects(); }

  static fs::path cwd() { return t::tree() / "work.dir"; }
  static fs::path projects() { return t::tree() / "projects"; }

  std::vector<std::uint64_t> iterations;
  std::vector<std::optional<std::string>> contexts;
  bool fail = false;

 private:
  fs::path journal_;
  std::vector<Attempt> script_;
  size_t calls_ = 0;
};

// The session id equals the unit id, so the terminations written for `t-1` match this unit.
Unit unit() { return Unit{"t-1", "x-ab12", "t-1", std::string("x-ab12")}; }

struct Fixture {
  // The two paths differ, so the mirror is in use and can be given events of its own.
  Journal journal{t::tree() / "proj" / "events.jsonl", t::tree() / "global" / "events.jsonl"};
};

TEST(LoopRuntime, EmptyQueueEndsNoWork) {
  Fixture f;
  TargetQueue q(std::nullopt);
  FakeDispatcher d(f.journal.project, {{}});
  // The empty braces are a probe that never cancels, and the last argument sets no dispatch cap.
  auto out = run_loop(q, d, *LoopBudget::make(3), f.journal, {}, std::nullopt);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->reason, TerminationReason::NoWork);
  auto r = loop_rows(f.journal.project);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["data"].dump(), R"({"reason":"NoWork","iterations_used":0,"units_closed":0})");
  EXPECT_EQ(loop_rows(f.journal.global).size(), 1u);
}

TEST(LoopRuntime, TerminationClosesUnit) {
  Fixture f;
  TargetQueue q(unit());
  FakeDispatcher d(f.journal.project, {{0, "", true, ""}});
  auto out = run_loop(q, d, *LoopBudget::make(3), f.journal, {}, std::nullopt);
  ASSERT_TRUE(out) << out.error().message();
  // The termination closes the unit, not the walk. The walk asks the queue again, gets nothing and
  // ends with NoWork.
  EXPECT_EQ(out->reason, TerminationReason::NoWork);
  EXPECT_EQ(out->iterations, 1u);
  ASSERT_EQ(out->units.size(), 1u);
  EXPECT_EQ(out->units[0].evidence.reason, TerminationReason::DonePRGreen);
  auto r = loop_rows(f.journal.project);
  EXPECT_EQ(types(r), (std::vector<std::string>{"loop_unit_dispatched", "node_closed", "loop_terminated"}));
  EXPECT_EQ(r[0]["data"].dump(), R"({"unit_id":"t-1","session_id":"t-1","iteration":1,"title":"x-ab12"})");
  EXPECT_EQ(r[1]["data"].dump(),
            R"({"unit_id":"t-1","session_id":"t-1","reason":"DonePRGreen","close":"closed","detail":"","iterations_used":1})");
  EXPECT_EQ(r[2]["data"].dump(), R"({"reason":"NoWork","iterations_used":1,"units_closed":1})");
}

TEST(LoopRuntime, ExistingTerminationClosesWithoutDispatch) {
  Fixture f;
  // Only the mirror holds the event, so this also covers the fallback from the project journal.
  append_termination(f.journal.global, "t-1", "NoProgress");
  TargetQueue q(unit());
  FakeDispatcher d(f.journal.project, {{}});
  auto out = run_loop(q, d, *LoopBudget::make(1), f.journal, {}, std::nullopt);
  ASSERT_TRUE(out);
  EXPECT_TRUE(d.iterations.empty());
  EXPECT_EQ(out->iterations, 1u);
  // The close used up the budget of 1, yet the ending is NoWork because the queue has nothing
  // pending.
  EXPECT_EQ(out->reason, TerminationReason::NoWork);
  EXPECT_EQ(types(loop_rows(f.journal.project)), (std::vector<std::string>{"node_closed", "loop_terminated"}));
}

TEST(LoopRuntime, BudgetSpentOnInterruptedAttempts) {
  struct Case {
    const char* name;
    Attempt attempt;
    std::string resolution;
    std::optional<std::string> second_context;
  };
  // The second case carries the refusal phrase but exits with 0, so it counts as an ordinary
  // interrupted attempt. The third leaves a transcript, so its next dispatch receives the context
  // naming Bash.
  std::vector<Case> cases{
      {"exit 1 no transcript", {1, "", false, ""}, "unresolved", std::nullopt},
      {"exit 0 still interrupted", {0, "running as a background agent", false, ""}, "unresolved", std::nullopt},
      {"open Bash call", {1, "", false, "Bash"}, "classified", classified_resume_context("Bash")},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The cases share one tree. Without this clean-up, rows and transcripts of the previous case
    // would be read again.
    fs::remove_all(t::tree() / "proj");
    fs::remove_all(t::tree() / "global");
    fs::remove_all(FakeDispatcher::projects());
    TargetQueue q(unit());
    FakeDispatcher d(f.journal.project, {c.attempt});
    auto out = run_loop(q, d, *LoopBudget::make(2), f.journal, {}, std::nullopt);
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(out->reason, TerminationReason::Budget) << c.name;
    EXPECT_EQ(out->iterations, 2u) << c.name;
    // Running out of budget leaves the unit unclosed, so no result is recorded for it.
    EXPECT_TRUE(out->units.empty()) << c.name;
    EXPECT_EQ(d.iterations, (std::vector<std::uint64_t>{1, 2})) << c.name;
    ASSERT_EQ(d.contexts.size(), 2u);
    EXPECT_EQ(d.contexts[0], std::nullopt) << c.name;
    EXPECT_EQ(d.contexts[1], c.second_context) << c.name;
    auto r = loop_rows(f.journal.project);
    EXPECT_EQ(types(r), (std::vector<std::string>{"loop_unit_dispatched", "unit_interrupted", "node_failed",
                                                   "loop_unit_dispatched", "unit_interrupted", "node_failed",
                                                   "loop_terminated"}))
        << c.name;
    ASSERT_EQ(r.size(), 7u);
    // Rows 0 to 2 belong to the first attempt and 3 to 5 to the second, so row 4 is the second
    // `unit_interrupted` and row 6 the ending.
    EXPECT_EQ(r[4]["data"]["iteration"], 2) << c.name;
    EXPECT_EQ(r[4]["data"]["exit_code"], c.attempt.exit_code) << c.name;
    EXPECT_EQ(r[4]["data"]["resolution"], c.resolution) << c.name;
    if (c.resolution == "classified") {
      EXPECT_EQ(r[4]["data"]["calls_in_flight"].dump(), R"([{"name":"Bash"}])");
    }
    EXPECT_EQ(r[6]["data"].dump(), R"({"reason":"Budget","iterations_used":2,"units_closed":0,"axis":"iterations"})")
        << c.name;
  }
}

TEST(LoopRuntime, BackgroundAgentRefusalClosesUnit) {
  Fixture f;
  TargetQueue q(unit());
  // Capital letters check that the phrase is matched without regard to case.
  FakeDispatcher d(f.journal.project, {{1, "Error: RUNNING AS A BACKGROUND AGENT", false, ""}});
  auto out = run_loop(q, d, *LoopBudget::make(5), f.journal, {}, std::nullopt);
  ASSERT_TRUE(out);
  // One dispatch out of a budget of 5: the refusal stops further attempts instead of using them
  // up.
  EXPECT_EQ(d.iterations.size(), 1u);
  ASSERT_EQ(out->units.size(), 1u);
  EXPECT_EQ(out->units[0].evidence.message,
            "claude bg-guard refusal (session running as a background agent); re-dispatch halted");
  EXPECT_EQ(out->units[0].evidence.reason, TerminationReason::NoProgress);
}

TEST(LoopRuntime, DispatchCapParksUnitWithoutSpendingIteration) {
  Fixture f;
  TargetQueue q(unit());
  FakeDispatcher d(f.journal.project, {{1, "", false, ""}});
  // The cap of 3 is reached well before the budget of 10, so the unit is parked by the cap and not
  // by the budget.
  auto out = run_loop(q, d, *LoopBudget::make(10), f.journal, {}, std::uint64_t{3});
  ASSERT_TRUE(out);
  EXPECT_EQ(d.iterations.size(), 3u);
  EXPECT_EQ(out->iterations, 3u);
  ASSERT_EQ(out->units.size(), 1u);
  EXPECT_EQ(out->units[0].evidence.message, "no termination event after 3 dispatch(es); unit parked");
  auto r = loop_rows(f.journal.project);
  ASSERT_GE(r.size(), 2u);
  // The last row is `loop_terminated`, so the one before it is the unit's `node_closed`. Its count
  // is 3, as parking costs no iteration.
  EXPECT_EQ(r[r.size() - 2]["data"]["iterations_used"], 3);
}

TEST(LoopRuntime, CancelBeforeDispatchAndBetweenAttempts) {
  Fixture f;
  TargetQueue q(unit());
  FakeDispatcher d(f.journal.project, {{1, "", false, ""}});
  int asked = 0;
  CancelProbe probe = [&]() -> std::optional<Cancelled> {
    // The first two asks (walk start, first attempt) pass; the next stops the walk.
    if (++asked < 3) return std::nullopt;
    return Cancelled{"sigint", {}, {}, {}, {}, ""};
  };
  ::testing::internal::CaptureStderr();
  auto out = run_loop(q, d, *LoopBudget::make(5), f.journal, probe, std::nullopt);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->reason, TerminationReason::Interrupted);
  EXPECT_EQ(d.iterations.size(), 1u);
  // Compares the whole of stderr, so the refusal must be printed exactly once with nothing beside
  // it.
  EXPECT_EQ(err, "jiv-agents loop run: refusing to walk - interrupted by sigint.\n");
  auto r = loop_rows(f.journal.project);
  // No dispatch follows the cancel to flush the held rows, so finding this one on disk shows that
  // the end of the walk wrote them.
  EXPECT_EQ(r.back()["data"].dump(),
            R"({"reason":"Interrupted","iterations_used":1,"units_closed":0,"cancel_cause":"sigint"})");
}

TEST(LoopRuntime, DispatchFailureWrapsDisplayText) {
  Fixture f;
  TargetQueue q(unit());
  FakeDispatcher d(f.journal.project, {{}});
  d.fail = true;
  auto out = run_loop(q, d, *LoopBudget::make(5), f.journal, {}, std::nullopt);
  ASSERT_FALSE(out);
  // The prefix appears twice because the loop wraps the full message of an error that is already a
  // dispatch error.
  EXPECT_EQ(out.error().message(), "dispatch error: dispatch error: x");
}

TEST(LoopRuntime, JournalFailureEndsWalk) {
  t::write_file(t::tree() / "blocker", "x");
  Journal j{t::tree() / "blocker" / "events.jsonl", t::tree() / "g.jsonl"};
  TargetQueue q(unit());
  FakeDispatcher d(t::tree() / "g.jsonl", {{}});
  auto out = run_loop(q, d, *LoopBudget::make(5), j, {}, std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, LoopError::Kind::Journal);
  // The dispatch row could not be written, so the walk ended before any session was started.
  EXPECT_TRUE(d.iterations.empty());
}

}  // namespace
}  // namespace jiv::loop_runtime
