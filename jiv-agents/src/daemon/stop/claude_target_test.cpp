/*
 * Checks how a roster worker is turned into the list of processes a stop may signal, and how one
 * process is later proved to be the same one. The capture tests feed a hand-written process table
 * and a fake start-time reader, so no real process is touched. The last test forks a real child,
 * because the proof reads start times from the running system.
 */
#include "daemon/stop/claude_target.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "os/process_proof/process_proof.h"

namespace jiv::daemon::claude_stop {
namespace {

// Wraps the given worker entries in a roster whose supervisor pid is 50, the value the supervisor
// case below depends on. A parse failure is reported with the text and yields an empty roster, so
// the test goes on to its own checks.
claude_roster::ClaudeRoster roster(const std::string& workers) {
  auto r = claude_roster::ClaudeRoster::parse(R"({"proto":1,"supervisorPid":50,"workers":{)" + workers + "}}");
  EXPECT_TRUE(r.has_value()) << workers;
  return r ? *r : claude_roster::ClaudeRoster{};
}

// Expected pids are compared in order: the worker, its children in table order, then deeper
// levels. Row 102 stands before its parent 101 in the table, yet comes out after 101 and 103, so
// the capture cannot rely on parents being listed first.
TEST(ClaudeTarget, CaptureNamesOneWorkerAndItsProcesses) {
  // 100 is the worker; 101 and 103 its children; 102 a grandchild; 104 a child of 102.
  std::vector<census::ProcessRow> table = {
      {102, 101, "g"}, {100, 50, "w"}, {101, 100, "c1"}, {103, 100, "c2"}, {104, 102, "gg"}, {200, 1, "other"},
  };
  // Gives each pid its own start time, pid times 1000, so worker 100 must come back with 100'000.
  auto all_readable = [](uint32_t pid) -> std::optional<uint64_t> { return uint64_t{pid} * 1000; };
  const std::string me = std::to_string(::getpid());
  struct Case {
    std::string workers;
    std::string stop_id;
    // A session, when given, decides the match alone and must equal the whole id: "abc-def"
    // matches although the stop id is "zzz", while "abc" fails. Even an empty session counts as
    // given. Without one, the stop id may be a prefix, as "abc" is of "abc-def".
    std::optional<std::string> session;
    std::vector<uint32_t> pids;  // empty: the capture fails with `reason`
    std::string reason;
  } cases[] = {
      {R"("k":{"sessionId":"abc-def","pid":100})", "abc", std::nullopt, {100, 101, 103, 102, 104}, ""},
      {R"("k":{"sessionId":"abc-def","pid":100})", "zzz", std::string("abc-def"), {100, 101, 103, 102, 104}, ""},
      {R"("k":{"sessionId":"abc-def","pid":100})", "abc", std::string("abc"), {}, "no roster worker names abc"},
      {R"("k":{"sessionId":"abc-def","pid":100})", "abc", std::string(""), {}, "no roster worker names "},
      {R"("k":{"sessionId":"abc-def","pid":100})", "abd", std::nullopt, {}, "no roster worker names abd"},
      {R"("a":{"sessionId":"abc-1","pid":100},"b":{"sessionId":"abc-2","pid":101})",
       "abc",
       std::nullopt,
       {},
       "two roster workers match; the target is ambiguous"},
      {R"("k":{"sessionId":"abc"})", "abc", std::nullopt, {}, "the roster worker reports no pid"},
      {R"("k":{"sessionId":"abc","pid":1})", "abc", std::nullopt, {}, "worker pid 1 is not a signalable target"},
      {R"("k":{"sessionId":"abc","pid":50})", "abc", std::nullopt, {}, "the worker pid is the roster's supervisor pid"},
      {R"("k":{"sessionId":"abc","pid":)" + me + "}", "abc", std::nullopt, {}, "the worker pid is this daemon"},
  };
  for (const auto& c : cases) {
    auto got = capture_target(roster(c.workers), table, c.stop_id, c.session, all_readable);
    if (c.pids.empty()) {
      ASSERT_FALSE(got.has_value()) << c.workers;
      EXPECT_EQ(got.error(), c.reason) << c.workers;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.workers << ": " << got.error();
    std::vector<uint32_t> pids;
    for (const auto& t : *got) pids.push_back(t.pid);
    EXPECT_EQ(pids, c.pids) << c.workers;
    EXPECT_EQ(got->front().start, 100'000u);
  }
}

// A direct child with no readable start time fails the whole capture, but a deeper descendant is
// dropped: without 102, the worker and 101 remain, hence size 2.
TEST(ClaudeTarget, AGoneChildFailsTheCaptureAGoneDescendantIsLeftOut) {
  std::vector<census::ProcessRow> table = {{100, 50, "w"}, {101, 100, "c"}, {102, 101, "g"}};
  auto r = roster(R"("k":{"sessionId":"abc","pid":100})");
  auto without = [](uint32_t gone) {
    return [gone](uint32_t pid) -> std::optional<uint64_t> {
      if (pid == gone) return std::nullopt;
      return uint64_t{pid};
    };
  };
  auto child_gone = capture_target(r, table, "abc", std::nullopt, without(101));
  ASSERT_FALSE(child_gone.has_value());
  EXPECT_EQ(child_gone.error(), "no readable start time for pid 101");
  auto deep_gone = capture_target(r, table, "abc", std::nullopt, without(102));
  ASSERT_TRUE(deep_gone.has_value());
  EXPECT_EQ(deep_gone->size(), 2u);
}

TEST(ClaudeTarget, ProvedOursNeedsTheExactProcess) {
  pid_t child = fork();
  if (child == 0) {
    // The kernel kills the child if the test process dies first, and the endless pause keeps it
    // from running on into the test code.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) pause();
  }
  uint32_t c = static_cast<uint32_t>(child);
  auto start = process_proof::process_start_time(c);
  ASSERT_TRUE(start.has_value());
  EXPECT_TRUE(proved_ours(c, *start));
  EXPECT_FALSE(proved_ours(c, *start + 30'000'000));  // another process under the same pid
  EXPECT_FALSE(proved_ours(1, process_proof::process_start_time(1).value_or(0)));
  uint32_t me = static_cast<uint32_t>(::getpid());
  EXPECT_FALSE(proved_ours(me, *process_proof::process_start_time(me)));  // never this process
  kill(child, SIGKILL);
  // Reaping frees the pid; until then the killed child would remain as a zombie with an entry in
  // the process table.
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(proved_ours(c, *start));
}

}  // namespace
}  // namespace jiv::daemon::claude_stop
