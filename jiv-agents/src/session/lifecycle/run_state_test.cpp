/*
 * Checks the run journal and the outcome mapping. The journal tests write or append lines at one
 * path, then compare the folded state, the error text and the exact file content; two of them fork
 * processes to exercise the lock. The last test sends reason texts through classify_legacy and
 * projection and compares the resulting flags.
 */
#include "session/lifecycle/run_state.h"

#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "session/lifecycle/run_outcome.h"

namespace jiv::run_state {
namespace {

namespace fs = std::filesystem;
using E = RunEvent;
using S = RunState;

// The tests that append without writing a file first rely on append_transition to create the
// "space" directory.
fs::path log_path() { return jiv::testing::tree() / "space" / "run-log.jsonl"; }

// Three ways to have no record of r1: no file, an empty file, and a file with only r2's record.
// The cancel of r2 must not move r1 away from open.
TEST(RunState, MissingAndEmptyAndForeignFoldToOpen) {
  EXPECT_EQ(fold_run_state(log_path(), "r1").value(), S::open);
  jiv::testing::write_file(log_path(), "");
  EXPECT_EQ(fold_run_state(log_path(), "r1").value(), S::open);
  jiv::testing::write_file(log_path(), R"({"run_id":"r2","from":"open","event":"cancel","to":"aborted"})" "\n");
  EXPECT_EQ(fold_run_state(log_path(), "r1").value(), S::open);
}

TEST(RunState, FullRoadWritesChainedRecords) {
  EXPECT_EQ(append_transition(log_path(), "r1", E::dispatch_classified).value(), S::working);
  EXPECT_EQ(append_transition(log_path(), "r1", E::terminal_decided).value(), S::sealing);
  EXPECT_EQ(append_transition(log_path(), "r1", E::finalize_done).value(), S::closed);
  // Compares the text byte for byte, which fixes the field order and the final newline as well as
  // the words. Each "from" repeats the "to" of the line before.
  EXPECT_EQ(jiv::testing::read_file(log_path()),
            R"({"run_id":"r1","from":"open","event":"dispatch_classified","to":"working"})" "\n"
            R"({"run_id":"r1","from":"working","event":"terminal_decided","to":"sealing"})" "\n"
            R"({"run_id":"r1","from":"sealing","event":"finalize_done","to":"closed"})" "\n");
  EXPECT_EQ(fold_run_state(log_path(), "r1").value(), S::closed);
}

// Calls next_state directly, without a journal. An empty `to` means that the machine refuses the
// event.
TEST(RunState, TransitionTable) {
  struct Case {
    S from;
    E event;
    std::optional<S> to;
  };
  const Case cases[] = {
      {S::open, E::dispatch_classified, S::working}, {S::open, E::finalize_done, std::nullopt},
      {S::open, E::cancel, S::aborted},              {S::working, E::abort, S::aborted},
      {S::working, E::prepare_handoff, S::delegating}, {S::delegating, E::successor_unproven, S::working},
      {S::delegating, E::successor_proven, S::closed}, {S::sealing, E::cancel, S::aborted},
      {S::sealing, E::terminal_decided, std::nullopt}, {S::closed, E::cancel, std::nullopt},
      {S::aborted, E::dispatch_classified, std::nullopt}, {S::working, E::release_claim, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_state(c.from, c.event), c.to) << display_of(c.from) << " + " << display_of(c.event);
}

// finalize_done is accepted only from sealing, so a run without records refuses it. The message
// uses the display names, not the journal words.
TEST(RunState, RefusedEventWritesNothing) {
  auto r = append_transition(log_path(), "r1", E::finalize_done);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid transition Open + FinalizeDone");
  EXPECT_EQ(jiv::testing::read_file(log_path()), "");
}

TEST(RunState, BrokenAndMalformedLinesStopTheReplay) {
  struct Case {
    std::string text;
    std::string message_tail;
  };
  // In order: a wrong start state, a wrong end state, a blank line, and an unknown word. The
  // second case has a valid first line, so the reported line number must be 2. The last record
  // belongs to r9, which shows that other runs' lines are checked too.
  const Case cases[] = {
      {R"({"run_id":"r1","from":"working","event":"cancel","to":"aborted"})" "\n",
       "line 1 violates the transition chain: record starts at Working, fold is at Open"},
      {R"({"run_id":"r1","from":"open","event":"dispatch_classified","to":"working"})" "\n"
       R"({"run_id":"r1","from":"working","event":"terminal_decided","to":"closed"})" "\n",
       "line 2 violates the transition chain: record ends at Closed, expected Sealing"},
      {"\n", "line 1 is malformed: not a JSON object"},
      {R"({"run_id":"r9","from":"nowhere","event":"cancel","to":"aborted"})" "\n", "line 1 is malformed: unknown state word"},
  };
  for (const auto& c : cases) {
    jiv::testing::write_file(log_path(), c.text);
    auto r = fold_run_state(log_path(), "r1");
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message().find(c.message_tail), std::string::npos) << r.error().message();
    // Cancel would be accepted from open or working, so the refusal comes from the bad journal and
    // not from the event.
    EXPECT_FALSE(append_transition(log_path(), "r1", E::cancel));
  }
}

// The second line stops in the middle of a word, as if its writer had been killed. Folding must
// ignore it and stay at working; appending must remove it, or the new record would be glued to the
// fragment.
TEST(RunState, UnterminatedLastLineIsNotYetWrittenAndIsDroppedOnAppend) {
  jiv::testing::write_file(log_path(), R"({"run_id":"r1","from":"open","event":"dispatch_classified","to":"working"})" "\n"
                                       R"({"run_id":"r1","from":"work)");
  EXPECT_EQ(fold_run_state(log_path(), "r1").value(), S::working);
  EXPECT_EQ(append_transition(log_path(), "r1", E::terminal_decided).value(), S::sealing);
  EXPECT_EQ(jiv::testing::read_file(log_path()),
            R"({"run_id":"r1","from":"open","event":"dispatch_classified","to":"working"})" "\n"
            R"({"run_id":"r1","from":"working","event":"terminal_decided","to":"sealing"})" "\n");
}

TEST(RunState, HeldLockPastTheWaitIsUnreadableAndWritesNothing) {
  jiv::testing::write_file(log_path(), "");
  int fd = ::open(log_path().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // A flock lock belongs to the open file description, so a descriptor that comes from opening the
  // path again has to wait for it, even in a child that inherited this one.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // The child leaves through _exit, so it does not run the parent's test teardown or flush its
    // copied buffers. Status 0 means that the append failed with the expected kind.
    auto r = append_transition(log_path(), "r1", E::dispatch_classified);
    ::_exit(!r && r.error().kind == RunStateError::Kind::unreadable ? 0 : 1);
  }
  // The parent closes its descriptor only after the child has ended, so the lock is held for the
  // child's whole wait.
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(fd);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(jiv::testing::read_file(log_path()), "");
}

// Every writer sends the same event, so any order works: the first goes from open to working, and
// the other seven from working to working.
TEST(RunState, OverlappingWritersAllLand) {
  constexpr int kWriters = 8;
  std::vector<pid_t> kids;
  for (int i = 0; i < kWriters; ++i) {
    pid_t c = ::fork();
    if (c == 0) ::_exit(append_transition(log_path(), "r1", E::dispatch_classified) ? 0 : 1);
    kids.push_back(c);
  }
  // All children must be done before the journal is read; otherwise the count could miss a record.
  for (pid_t c : kids) {
    int st = 0;
    ::waitpid(c, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  EXPECT_EQ(fold_run_state(log_path(), "r1").value(), S::working);
  std::string text = jiv::testing::read_file(log_path());
  // Eight newlines mean that no record was lost or merged, and the fold above proves that the
  // chain holds.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kWriters);
}

}  // namespace
}  // namespace jiv::run_state

namespace jiv::run_outcome {
namespace {

// The columns follow the field order in Case. NoWork has no outcome, so every flag is false;
// Interrupted is both stopped and cancelled, while Aborted is only stopped.
TEST(RunOutcome, ClassifyAndProject) {
  struct Case {
    std::string text;
    bool has, stopped, cancelled, green, awaiting, unreviewed, advisory, pull_request;
  };
  const Case cases[] = {
      {"NoWork", false, false, false, false, false, false, false, false},
      {"Interrupted", true, true, true, false, false, false, false, false},
      {"Aborted", true, true, false, false, false, false, false, false},
      {"HeldOnQuestion", true, true, false, false, false, false, false, false},
      {"DonePRGreen", true, false, false, true, false, false, false, true},
      {"DoneAdvisory", true, false, false, false, false, false, true, false},
      {"DoneAwaitingMerge", true, false, false, false, true, false, false, true},
      {"DoneAwaitingReview", true, false, false, false, true, false, false, true},
      {"DoneUnreviewed", true, false, false, false, false, true, false, true},
  };
  for (const auto& c : cases) {
    auto o = classify_legacy(c.text);
    // Tests the outer result only, so NoWork passes although its inner optional is empty.
    ASSERT_TRUE(o) << c.text;
    auto f = projection(*o);
    EXPECT_EQ(f.has_outcome, c.has) << c.text;
    EXPECT_EQ(f.stopped_early, c.stopped) << c.text;
    EXPECT_EQ(f.cancelled, c.cancelled) << c.text;
    EXPECT_EQ(f.green, c.green) << c.text;
    EXPECT_EQ(f.awaiting, c.awaiting) << c.text;
    EXPECT_EQ(f.unreviewed, c.unreviewed) << c.text;
    EXPECT_EQ(f.advisory, c.advisory) << c.text;
    EXPECT_EQ(f.pull_request, c.pull_request) << c.text;
  }
  EXPECT_EQ(projection(*classify_legacy("delegated")), projection(*classify_legacy("DonePlanned")));
  // Wrong case, a leading space and empty text are all refused, because names are compared
  // exactly. The message repeats the text unchanged.
  for (std::string bad : {"noWork", " Budget", ""}) {
    auto o = classify_legacy(bad);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().message(), "unknown termination reason: " + bad);
  }
}

}  // namespace
}  // namespace jiv::run_outcome
