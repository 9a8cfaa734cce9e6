#include "session/finalize/run_summary.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "journal/event_store/query.h"
#include "session/finalize/testing/note_fixture.h"

namespace jiv::finalize::run_summary {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using jiv::finalize::testing::kNoteDay;
using jiv::finalize::testing::lines_of;
using jiv::testing::EnvScope;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

// One journal line with its line feed, so calls can be joined with + to form a whole journal.
// Without an outcome the key is left out altogether.
std::string task(const std::string& type, const std::string& run, const std::optional<std::string>& outcome = {}) {
  Json j = {{"ts", "2026-01-05T09:00:00.000Z"}, {"v", 1}, {"type", type}, {"source", "target"}, {"run", run}};
  if (outcome) j["outcome"] = *outcome;
  j["data"] = Json::object();
  return j.dump() + "\n";
}

// The directory is named after the running test, which keeps the journals of different tests
// apart. base must stay declared first, since the other paths are initialised from it.
struct Summary : ::testing::Test {
  fs::path base = tree() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
  fs::path project = base / "space/events.jsonl", global = base / "home/.jiv/events.jsonl", fake = base / "fake";
  time_text::testing::FixedClock clock{kNoteDay};

  void SetUp() override {
    fs::remove_all(base);
    fs::create_directories(fake);
  }

  std::vector<Json> summaries(const fs::path& journal) {
    std::vector<Json> out;
    auto rows = event_store::query_events(journal, event_store::EventQuery::of_types({"run_summary"}));
    // An unreadable journal looks like one without summaries; the size checks in the tests then
    // fail.
    if (!rows) return out;
    for (const auto& row : *rows) {
      auto j = Json::parse(row.line, nullptr, false);
      if (!j.is_discarded() && j.value("type", "") == "run_summary") out.push_back(std::move(j));
    }
    return out;
  }
};

TEST_F(Summary, OutcomeAndCountersOfTheRunsOwnTaskEvents) {
  struct Case {
    std::string name, journal;
    bool ship;
    std::string outcome;
    int started, done, failed;
  } cases[] = {
      {"no task events, shipped", "", true, "SUCCESS", 0, 0, 0},
      {"a failed task, shipped", task("task_started", "R") + task("task_done", "R", "FAILED"), true,
       "DONE_WITH_CONCERNS", 1, 1, 1},
      {"a failed task, not shipped", task("task_started", "R") + task("task_done", "R", "FAILED"), false, "FAILED", 1,
       1, 1},
      {"other runs, lower case and broken rows",
       task("task_done", "R", "failed") + task("task_done", "R2", "FAILED") + task("task_started", "R2") +
           "{not json\n" + task("task_done", "R", "SUCCESS"),
       true, "SUCCESS", 0, 2, 0},
  };
  // In the last case the run has two finished tasks, "failed" and "SUCCESS", and neither is the
  // exact "FAILED". The two rows of R2 and the broken line are ignored, which leaves 0 started, 2
  // done, 0 failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both journals are removed for each case, or the summary of the case before would break the
    // count of one.
    fs::remove_all(base / "space");
    fs::remove_all(base / "home");
    // With no seed text the journal file does not exist at all, which covers a run whose project
    // has no journal yet.
    if (!c.journal.empty()) write_file(project, c.journal);
    emit_run_summary(project, global, "R", std::nullopt, c.ship, "NoWork", std::nullopt);
    auto rows = summaries(project);
    ASSERT_EQ(rows.size(), 1u);
    // Comparing the dumped text checks key order and value types too, as this JSON type keeps
    // insertion order.
    EXPECT_EQ(rows[0].dump(), Json({{"ts", "2026-01-05T09:30:00.000Z"},
                                    {"v", 1},
                                    {"type", "run_summary"},
                                    {"source", "target"},
                                    {"run", "R"},
                                    {"outcome", c.outcome},
                                    {"data",
                                     {{"tasks_started", c.started},
                                      {"tasks_done", c.done},
                                      {"tasks_failed", c.failed},
                                      {"termination_reason", "NoWork"}}}})
                                  .dump());
    // The global journal gets the very same line.
    auto mirrored = summaries(global);
    ASSERT_EQ(mirrored.size(), 1u);
    EXPECT_EQ(mirrored[0].dump(), rows[0].dump());
  }
}

TEST_F(Summary, PullRequestAndNodeOnlyWhenKnownAndOneWriteForOneFile) {
  // The second path is the project journal spelled differently; treating it as another file would
  // leave two rows.
  emit_run_summary(project, base / "space//./events.jsonl", "R", std::string("n-9"), true, "DonePRGreen",
                   std::string("https://github.com/o/r/pull/7"));
  auto rows = summaries(project);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["outcome"], "SUCCESS");
  EXPECT_EQ(
      rows[0]["data"].dump(),
      R"({"tasks_started":0,"tasks_done":0,"tasks_failed":0,"termination_reason":"DonePRGreen","pr_url":"https://github.com/o/r/pull/7"})");
  std::vector<std::string> keys;
  for (auto it = rows[0].begin(); it != rows[0].end(); ++it) keys.push_back(it.key());
  // The node comes after the data, and is there only because this call passed one.
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "v", "type", "source", "run", "outcome", "data", "node"}));
  EXPECT_EQ(rows[0]["node"], "n-9");
}

TEST_F(Summary, DataPastFiveHundredBytesBecomesAStubAndNoLongerDedups) {
  const std::string empty_data = R"({"tasks_started":0,"tasks_done":0,"tasks_failed":0,"termination_reason":""})";
  // The data with an empty reason takes 75 bytes, so 425 letters bring it to exactly 500, the
  // largest size that is kept; one more letter makes 501.
  const std::string fits(500 - empty_data.size(), 'r'), over = fits + "r";
  emit_run_summary(project, global, "R", std::nullopt, false, fits, std::nullopt);
  emit_run_summary(project, global, "R", std::nullopt, false, over, std::nullopt);
  auto rows = summaries(project);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["data"]["termination_reason"], fits);
  // The size in the stub is that of the data it replaced, not its own.
  EXPECT_EQ(rows[1]["data"].dump(),
            R"({"intended_kind":"run_summary","size":501,"tasks_started":0,"tasks_done":0,"tasks_failed":0})");
  EXPECT_TRUE(run_summary_already_emitted(project, "R", fits));
  // The stub carries no reason, so asking for the long reason finds nothing although a summary was
  // written.
  EXPECT_FALSE(run_summary_already_emitted(project, "R", over));
}

TEST_F(Summary, AlreadyEmittedForTheSameRunAndReasonInTheProjectJournalOnly) {
  EXPECT_FALSE(run_summary_already_emitted(project, "R", "NoWork"));
  emit_run_summary(project, global, "R", std::nullopt, false, "NoWork", std::nullopt);
  EXPECT_TRUE(run_summary_already_emitted(project, "R", "NoWork"));
  EXPECT_FALSE(run_summary_already_emitted(project, "R", "Interrupted"));
  EXPECT_FALSE(run_summary_already_emitted(project, "R2", "NoWork"));
  // A summary in the global journal alone does not count.
  EXPECT_FALSE(run_summary_already_emitted(base / "other/events.jsonl", "R", "NoWork"));
  // The same question put to the global journal is answered with yes: the row is there, and only
  // the given journal is looked at.
  EXPECT_TRUE(run_summary_already_emitted(global, "R", "NoWork"));
}

TEST_F(Summary, AFailedFirstAppendIsPrintedAndTheSecondStillWritten) {
  // A regular file stands where a directory is needed, so the append fails whatever rights the
  // test runs with.
  write_file(base / "a-file", "x");
  const fs::path unwritable = base / "a-file" / "events.jsonl";
  ::testing::internal::CaptureStderr();
  emit_run_summary(unwritable, global, "R", std::nullopt, true, "DonePRGreen", std::nullopt);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("finalize: run_summary write to " + unwritable.string() + " failed: "), std::string::npos) << err;
  // The second journal must get its line although the first append failed.
  EXPECT_EQ(summaries(global).size(), 1u);
}

TEST_F(Summary, ParentPushArgumentsAndItsFailuresPrintedOnly) {
  {
    EnvScope env({{"JIV_LOOPCHECK_JIV_BIN", jiv::testing::fake_bin("jiv").string()}, {"JIV_FAKE_DIR", fake.string()}});
    push_run_summary_to_parent("R", std::string("n-1"), "Interrupted");
    push_run_summary_to_parent("R", std::nullopt, "NoWork");
  }
  const std::string calls = read_file(fake / "calls.jsonl");
  EXPECT_NE(
      calls.find(
          R"(["doctor","event","push-parent","--type","run_summary","--run","R","--reason","Interrupted","--node","n-1"])"),
      std::string::npos)
      << calls;
  // The closing bracket right after "NoWork" shows that no --node argument is passed when the node
  // is unknown.
  EXPECT_NE(calls.find(R"(["doctor","event","push-parent","--type","run_summary","--run","R","--reason","NoWork"])"),
            std::string::npos)
      << calls;

  {
    EnvScope missing("JIV_LOOPCHECK_JIV_BIN", (base / "no-such-jiv").string());
    ::testing::internal::CaptureStderr();
    push_run_summary_to_parent("R", std::nullopt, "NoWork");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Only the start of the message is compared, since the rest is the system's error text.
    EXPECT_EQ(err.rfind("finalize: run_summary parent push skipped (non-fatal): ", 0), 0u) << err;
  }

  // A push that never ends is given up at its limit, with its whole group.
  const fs::path hang = base / "hang-jiv", pid_file = base / "hang.pid";
  // The script records its own pid, leaves a sleep in the background and waits. Killing the shell
  // alone would let that sleep live on, which the group check at the end would notice.
  write_file(hang, "#!/bin/sh\necho $$ > " + pid_file.string() + "\nsleep 60 &\nwait\n");
  fs::permissions(hang, fs::perms::owner_all);
  EnvScope hung("JIV_LOOPCHECK_JIV_BIN", hang.string());
  ::testing::internal::CaptureStderr();
  push_run_summary_to_parent("R", std::nullopt, "NoWork", std::chrono::milliseconds(300));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "finalize: run_summary parent push skipped (non-fatal): timed out after 300ms\n");
  const int pid = std::stoi(read_file(pid_file));
  // Signal 0 only probes. ESRCH means the shell is not merely dead but reaped, because a zombie
  // would still be found.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // The killed group's last member may still be waiting to be reaped by init.
  int polls = 0;
  while (::kill(-pid, 0) == 0 && polls++ < 500) ::usleep(10000);
  // A negative pid addresses the whole process group. The loop above allows up to 500 waits of 10
  // ms, about 5 seconds, for it to empty.
  EXPECT_EQ(::kill(-pid, 0), -1);
}

}  // namespace
}  // namespace jiv::finalize::run_summary
