// A worker's last report: which text of its newest records is the report, the
// peek view it falls back to when its transcript tail cannot be read (answering,
// failing, printing garbage, hanging with a grandchild), and the page line of
// the subagents the lead's session holds.
#include "checkin/readers/last_report.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "registry/state/update.h"

namespace jiv::lead_answers::last_report_testing {
namespace {

namespace t = jiv::testing;
using lead_checkin::Json;

std::vector<Json> stand_in_calls() {
  std::vector<Json> out;
  std::istringstream in(t::read_file(t::tree() / "fake/calls.jsonl"));
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

// Checks the two precedence rules together: within a text a result line beats a help block, and
// across texts the newer report wins, whichever kind it is.
TEST(CheckinLastReport, TheNewestTextWithAReportGivesIt) {
  struct Case {
    const char* what;
    std::vector<std::string> texts;
    std::optional<std::string> want;
  };
  // Texts are listed oldest first. The second case also covers carriage returns, text before the
  // marker and runs of blanks, which shrink to one.
  const Case cases[] = {
      {"a result over an older help block", {"<help>stuck</help>", "done\nRESULT: merged #12\n"}, "RESULT: merged #12"},
      {"the last result line of a text",
       {"RESULT: first\r\nthen\nsaid RESULT:   second   one\r\n"},
       "RESULT: second one"},
      {"a help block without its end runs to the text's end",
       {"x <help kind=\"q\">which\n way?"},
       "<help kind=\"q\">which way?"},
      {"a newer help block over an older result", {"RESULT: old", "a <help>new</help> tail"}, "<help>new</help>"},
      {"a text with neither keeps the earlier report", {"RESULT: kept", "just talk"}, "RESULT: kept"},
      {"no report", {"just talk", ""}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(report_of_texts(c.texts), c.want) << c.what;
}

// No registry entry or transcript is set up for w1, so its tail cannot be read and the command has
// to answer.
TEST(CheckinLastReport, WithoutATranscriptThePeekViewAnswers) {
  t::JivStandIn fake;
  auto got = peek_last_report("w1");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "RESULT: stand-in report");
  auto calls = stand_in_calls();
  ASSERT_EQ(calls.size(), 1u);
  // The whole argument list is compared; its "40" is `kPeekRecords` and changes with it.
  EXPECT_EQ(calls[0]["argv"], Json::parse(R"(["agents","peek","w1","--json","-n","40"])"));
}

// The opposite path: with a registry entry and a transcript in place, the report comes from the
// file and the command must stay unused, even when the file is empty.
TEST(CheckinLastReport, AReadableTranscriptTailIsReadWithoutThePeek) {
  // Points the transcript lookup at the test's own tree instead of a real home directory.
  t::JivStandIn fake({{"JIV_CLAUDE_PROJECTS_DIR", (t::tree() / "projects").string()}});
  const std::string sid = "5f1d2c3b-0a9e-4d7c-8b6a-1e2f3a4b5c6d";
  state::RegistryEntry row;
  row.name = "w1";
  row.short_id = "id-w1";
  row.cwd = "/w";
  row.harness = "claude";
  row.harness_session_id = sid;
  row.status = state::AgentStatus::Live;
  // The handle "w1" leads to a transcript only through this entry, whose working directory and
  // session id give the path written below.
  auto done = state::update_registry(paths::AgentsHome::from_env().registry_json(),
                                     [&](state::Registry& reg) { reg.agents = {row}; });
  ASSERT_TRUE(done.has_value()) << done.error().message();
  // The directory name is the working directory "/w" with its slash turned into a dash, and the
  // file is named after the session id.
  const auto transcript = t::tree() / "projects" / "-w" / (sid + ".jsonl");
  t::write_file(
      transcript,
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"done\nRESULT: merged #7"}]}})"
      "\n");
  auto got = peek_last_report("w1");
  EXPECT_EQ(got ? *got : "!" + got.error(), "RESULT: merged #7");
  // A tail without records has no report, and the peek is not asked either.
  t::write_file(transcript, "");
  got = peek_last_report("w1");
  EXPECT_EQ(got ? *got : "!" + got.error(), "!no RESULT or help block in the last 40 records");
  // Covers both lookups above, since the log is never cleared between them.
  EXPECT_TRUE(stand_in_calls().empty());
}

// Every case goes through the command, as no transcript exists. Bad output is not a failure by
// itself: unusable lines are skipped, and only when no report remains does the text say so. A
// nonzero exit does fail, with the last non-blank stderr line as its cause, or the exit code when
// stderr is empty.
TEST(CheckinLastReport, PeekOutputAndFailures) {
  struct Case {
    const char* what;
    std::map<std::string, std::optional<std::string>> knobs;
    std::optional<std::string> fixture;
    std::string want;  ///< the report, or the failure after "!"
  };
  const Case cases[] = {
      {"records that are not JSON or carry no text are skipped",
       {},
       "not json\n{\"text\":7}\n[1]\n{\"text\":\"RESULT: a\"}\n{\"text\":\"talk\"}\n",
       "RESULT: a"},
      {"no usable record", {}, "garbage\n{\"kind\":\"x\"}\n", "!no RESULT or help block in the last 40 records"},
      {"garbage",
       {{"FAKE_JIV_PEEK_GARBAGE", "\x01\x02 not json"}},
       std::nullopt,
       "!no RESULT or help block in the last 40 records"},
      {"an exit without a message", {{"FAKE_JIV_PEEK_EXIT", "2"}}, std::nullopt, "!peek exited 2"},
      {"an exit with its cause",
       {{"FAKE_JIV_PEEK_EXIT", "1"}, {"FAKE_JIV_PEEK_STDERR", "warming\nno agent w1\n\n"}},
       std::nullopt,
       "!no agent w1"},
  };
  for (const auto& c : cases) {
    t::JivStandIn fake(c.knobs);
    // Removes the prepared answer first, so a case without a fixture does not get a report from
    // it.
    std::filesystem::remove(t::tree() / "fake/answers/peek");
    if (c.fixture) t::write_file(t::tree() / "fake/answers/peek", *c.fixture);
    auto got = peek_last_report("w1");
    // The "!" prefix folds report and failure into one string, so a failure can't pass for a
    // report with the same text.
    EXPECT_EQ(got ? *got : "!" + got.error(), c.want) << c.what;
  }
}

// A timeout has to end the command's whole process group, not just the process started, or a child
// it spawned would live on.
TEST(CheckinLastReport, AHungPeekEndsWithItsFailureAndLeavesNoProcess) {
  // The grandchild is set to 600000 ms, ten minutes, far beyond this test's waiting, so it can't
  // seem killed merely by finishing.
  t::JivStandIn fake({{"FAKE_JIV_PEEK_HANG", "1"}, {"FAKE_JIV_GRANDCHILD_MS", "600000"}});
  // One second keeps the test short; `peek_last_report` would wait for the full default limit.
  auto got = peek_last_report_within("w1", 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), t::fake_bin("jiv").string() + ": timed out after 1 s; its process group was killed");
  auto calls = stand_in_calls();
  ASSERT_EQ(calls.size(), 1u);
  const pid_t pid = calls[0]["pid"].get<pid_t>();
  bool gone = false;
  for (int attempt = 0; attempt < 250 && !gone; ++attempt) {
    // Signal 0 sends nothing and only tests for existence; the negative pid addresses the whole
    // group. ESRCH means no process of it is left, while another error would not prove that.
    gone = ::kill(-pid, 0) == -1 && errno == ESRCH;
    // Killed processes can linger until they are reaped, so this polls up to 250 times at 20 ms,
    // about five seconds.
    if (!gone) ::usleep(20000);
  }
  EXPECT_TRUE(gone) << "a process of the peek's group is still alive";
}

// A missing reading and an empty hold give the same "none finished" line, whereas a failed and an
// unmeasured one each keep their reason visible.
TEST(CheckinSubagentLines, TheOneLineOfTheSubagentsReading) {
  using lead_checkin::Reading;
  struct Case {
    const char* what;
    std::vector<Reading> readings;
    std::string want;
  };
  auto value = [](const char* text) { return Reading::of_value("subagents", Json::parse(text)); };
  // In the three-entry case a2 and 7 are both idle for 90 s and the later is named oldest. The
  // labels there show the fallback: the name, else the id when the name is empty or absent, and a
  // numeric id is printed as well.
  const Case cases[] = {
      {"no reading", {}, "subagents: this session holds none finished"},
      {"failed",
       {Reading::failed("subagents", "no transcript found for session s1")},
       "READER FAILED subagents: no transcript found for session s1"},
      {"unmeasured",
       {value(R"({"unmeasured":"gemini keeps no per-agent transcripts a hold reader can pair"})")},
       "subagents: unmeasured (gemini keeps no per-agent transcripts a hold reader can pair)"},
      {"an empty hold", {value(R"({"held_idle":0,"held":[]})")}, "subagents: this session holds none finished"},
      {"the later of two equally idle is the oldest",
       {value(R"({"held":[{"id":"a1","name":"scout","idle_secs":30},{"id":"a2","name":"","idle_secs":90},
                         {"id":7,"idle_secs":90}]})")},
       "subagents: this session holds 3 finished and unstopped, oldest 90s 7; TaskStop scout, TaskStop a2, TaskStop 7"},
      {"an idle time that is no count reads 0",
       {value(R"({"held":[{"id":"a1","idle_secs":"long"}]})")},
       "subagents: this session holds 1 finished and unstopped, oldest 0s a1; TaskStop a1"},
  };
  for (const auto& c : cases) EXPECT_EQ(subagent_lines(c.readings), std::vector<std::string>{c.want}) << c.what;
}

}  // namespace
}  // namespace jiv::lead_answers::last_report_testing
