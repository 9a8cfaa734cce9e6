#include "install/doctor_update/claim.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "install/doctor_update/paths.h"

namespace jiv::doctor_update {
namespace {

namespace fs = std::filesystem;
using testing::EnvScope;

// An empty status is the go-ahead, meaning the claim was taken; 0 and 1 are the codes to stop
// with.
struct Printed {
  std::optional<int> status;
  std::string out, err;
};

Printed acquire(const std::optional<std::string>& rev, const JoinWatch& watch = JoinWatch::real()) {
  std::ostringstream out, err;
  Printed p;
  p.status = acquire_update_claim(rev, Streams{out, err}, watch);
  p.out = out.str();
  p.err = err.str();
  return p;
}

// The real claim verbs, as another session would run them.
testing::ProcResult claim(const std::vector<std::string>& words) {
  // Runs the built program directly and does not consult JIV_AGENTS_BIN, so the rival session is
  // separate from whatever helper the code under test is pointed at.
  std::vector<std::string> argv = {testing::bin("jiv-agents").string(), "claim"};
  argv.insert(argv.end(), words.begin(), words.end());
  return testing::run(argv);
}

// The stand-in answering `claim acquire` with a chosen exit and stdout.
std::map<std::string, std::optional<std::string>> stand_in(const std::string& code, const std::string& out) {
  return {{"JIV_AGENTS_BIN", testing::fake_bin("jiv-agents").string()},
          {"JIV_FAKE_DIR", (testing::tree() / "fake").string()},
          {"FAKE_JIV_AGENTS_EXIT", code},
          {"FAKE_JIV_AGENTS_STDOUT", out}};
}

// Appends to the text file without the journal verb, so a test can write lines the verb would not,
// such as broken JSON. The stream is a temporary and closes at the end of the statement, so the
// line is readable right away.
void journal_line(const std::string& line) {
  fs::create_directories(fs::path(journal_file()).parent_path());
  std::ofstream(journal_file(), std::ios::app) << line << "\n";
}

// The two ten-digit cases sit on either side of the 32-bit limit, and the bare prefix and lone "+"
// check that at least one digit is required.
TEST(UpdateHolder, OnlyAnUpdatePidNamesAProcess) {
  struct Case {
    const char* holder;
    std::optional<uint32_t> pid;
  } cases[] = {
      {"jiv-update-pid77", 77u},   {"jiv-update-pid+77", 77u}, {"jiv-update-pid", std::nullopt},
      {"jiv-update-pid+", std::nullopt}, {"jiv-update-pid12x", std::nullopt}, {"jiv-update-pid-3", std::nullopt},
      {"jiv-update-pid4294967295", 4294967295u}, {"jiv-update-pid4294967296", std::nullopt},
      {"session-abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(holder_pid(c.holder), c.pid) << c.holder;
  EXPECT_EQ(update_holder(), "jiv-update-pid" + std::to_string(::getpid()));
}

// A full round trip: while this process holds the claim a rival is refused with exit 1 and told
// the holder's name, and after the release the very same command succeeds.
TEST(UpdateClaim, TakenAndReleasedThroughTheRealClaimVerbs) {
  EnvScope env("JIV_AGENTS_BIN", testing::bin("jiv-agents").string());
  auto taken = acquire(std::string("rev1"));
  EXPECT_EQ(taken.status, std::nullopt) << taken.err;
  // Another session now meets the update's holder.
  const std::string other_pid = std::to_string(::getppid());
  // The parent's pid is used because it belongs to a running process other than this one.
  auto other = claim({"acquire", "update:jiv", "--holder", "someone-else", "--pid", other_pid, "--json"});
  EXPECT_EQ(other.exit_code, 1) << other.err;
  EXPECT_NE(other.out.find(update_holder()), std::string::npos) << other.out;
  std::ostringstream out, err;
  release_update_claim(Streams{out, err});
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(claim({"acquire", "update:jiv", "--holder", "someone-else", "--pid", other_pid, "--json"}).exit_code, 0);
  // Gives the claim back under the rival's name, since release_update_claim would name this
  // process instead.
  claim({"release", "update:jiv", "--holder", "someone-else"});
}

TEST(UpdateClaim, TheStandInHandsTheClaimVerbsToTheRealProgram) {
  EnvScope env({{"JIV_AGENTS_BIN", testing::fake_bin("jiv-agents").string()},
                {"JIV_FAKE_DIR", (testing::tree() / "fake").string()},
                {"FAKE_JIV_AGENTS_REAL", testing::bin("jiv-agents").string()}});
  EXPECT_EQ(acquire(std::nullopt).status, std::nullopt);
  std::ostringstream out, err;
  release_update_claim(Streams{out, err});
  EXPECT_EQ(err.str(), "");
  EXPECT_NE(testing::read_file(testing::tree() / "fake/calls.jsonl").find("\"acquire\""), std::string::npos);
}

TEST(UpdateClaim, HelperFailuresAndForeignHoldersStopTheUpdate) {
  // The same text is expected for a bad exit code and for a helper that cannot be started.
  const std::string corrupt =
      "jiv doctor update: the update:jiv claim file is corrupt or the helper failed; remove the claim lock and re-run.\n";
  auto skip = [](const std::string& holder) {
    return "jiv doctor update: another session is updating jiv right now (claim held by " + holder +
           "); skipping. Re-run once it finishes.\n";
  };
  // Exit codes 2 and 3 stop the update whatever was printed, even a well-formed holder. With exit
  // 1 the update is skipped: a missing, unparsable or non-string holder falls back to "another
  // session", and any other name is shown as it came.
  struct Case {
    const char* code;
    const char* out;
    int status;
    std::string printed_out, printed_err;
  } cases[] = {
      {"2", "", 1, "", corrupt},
      {"3", "{\"holder\": \"x\"}", 1, "", corrupt},
      {"1", "not json", 0, skip("another session"), ""},
      {"1", "", 0, skip("another session"), ""},
      {"1", "{\"holder\": 5}", 0, skip("another session"), ""},
      {"1", "{\"holder\": \"jiv-update-pid\"}", 0, skip("jiv-update-pid"), ""},
      {"1", "{\"holder\": \"jiv-update-pid+\"}", 0, skip("jiv-update-pid+"), ""},
      {"1", "{\"holder\": \"jiv-update-pid12x\"}", 0, skip("jiv-update-pid12x"), ""},
      {"1", "{\"holder\": \"lane-7\"}", 0, skip("lane-7"), ""},
  };
  // Nothing may be signalled for a holder that is not an update's.
  int probes = 0;
  JoinWatch watch = JoinWatch::real();
  // Counts instead of probing. None of the holder names in the cases yields a pid, so the count
  // must still be 0 after the loop.
  watch.probe = [&](uint32_t) {
    ++probes;
    return 0;
  };
  for (const auto& c : cases) {
    EnvScope env(stand_in(c.code, c.out));
    auto p = acquire(std::nullopt, watch);
    EXPECT_EQ(p.status, c.status) << c.out;
    EXPECT_EQ(p.out, c.printed_out) << c.out;
    EXPECT_EQ(p.err, c.printed_err) << c.out;
  }
  EXPECT_EQ(probes, 0);
  // A path with no program behind it makes the run itself fail, the branch that no exit code can
  // reach.
  EnvScope missing("JIV_AGENTS_BIN", (testing::tree() / "no-jiv-agents").string());
  EXPECT_EQ(acquire(std::nullopt).err, corrupt);
}

TEST(UpdateClaim, TheLandedRevisionEndsAtOnceEvenWhileTheOtherUpdateRuns) {
  // The parent is alive throughout, so only the marker can explain the immediate end for abc123,
  // and def456 does reach the wait.
  EnvScope env(stand_in("1", "{\"holder\": \"jiv-update-pid" + std::to_string(::getppid()) + "\"}"));
  ASSERT_TRUE(write_marker(installed_rev_file(), "abc123").has_value());
  auto landed = acquire(std::string("abc123"));
  EXPECT_EQ(landed.status, 0);
  EXPECT_EQ(landed.out, "jiv doctor update: revision abc123 already landed by another session; nothing to do.\n");
  // Another revision joins the running holder; a limit already reached ends the wait.
  JoinWatch watch = JoinWatch::real();
  // The deadline equals the start of the wait, so the first round probes the holder, finds it
  // alive and gives up before any pause. The test therefore never sleeps.
  watch.limit = std::chrono::seconds(0);
  auto waiting = acquire(std::string("def456"), watch);
  const std::string pid = std::to_string(::getppid());
  EXPECT_EQ(waiting.status, 1);
  EXPECT_EQ(waiting.out, "jiv doctor update: joining the running update (pid " + pid + "); waiting for it to finish\n");
  EXPECT_EQ(waiting.err,
            "jiv doctor update: the update (pid " + pid + ") is still running after 30 minutes; stopped waiting\n");
}

// A real process holds the claim through the real verbs; it ends while the
// joiner waits, after journaling how its update ended.
Printed join_real_holder(const std::string& last_event) {
  const pid_t holder = ::fork();
  // The child becomes a long sleep, which gives the claim a real pid to name. If exec fails, _exit
  // leaves at once, so the child does not run the test program's exit handlers or go on with the
  // tests.
  if (holder == 0) {
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Must follow the form holder_pid accepts, or the joiner would skip instead of waiting.
  const std::string name = "jiv-update-pid" + std::to_string(holder);
  auto held = claim({"acquire", "update:jiv", "--holder", name, "--pid", std::to_string(holder), "--json"});
  EXPECT_EQ(held.exit_code, 0) << held.err;
  int pauses = 0;
  JoinWatch watch = JoinWatch::real();
  watch.pause = [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, std::chrono::seconds(1));
    // The first pause shows that the loop goes round while the holder lives. At the second the
    // outcome is journaled before the kill, because the joiner reads the journal as soon as the
    // holder is gone; waitpid then reaps the child so that its pid no longer answers.
    if (++pauses == 2) {
      journal_line(last_event);
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
    }
  };
  auto p = acquire(std::string("new-rev"), watch);
  EXPECT_EQ(pauses, 2);
  // The killed holder cannot release its own claim, so this is done in its name; the next call
  // then starts with the claim free.
  claim({"release", "update:jiv", "--holder", name});
  return p;
}

TEST(UpdateClaim, AJoinerReportsTheOutcomeOfTheUpdateItWaitedFor) {
  EnvScope env("JIV_AGENTS_BIN", testing::bin("jiv-agents").string());
  // An older event that must not be taken for the outcome.
  journal_line(R"({"type": "jiv_update_started", "data": {}})");
  auto installed = join_real_holder(R"({"type": "jiv_update_installed", "data": {"new_rev": "r"}})");
  EXPECT_EQ(installed.status, 0) << installed.err;
  EXPECT_NE(installed.out.find("joining the running update (pid "), std::string::npos);
  EXPECT_NE(installed.out.find(") installed; nothing left to do.\n"), std::string::npos) << installed.out;
  // The installed line of the first join is still in the file, so a status of 1 here shows that
  // the newest event decides.
  auto failed = join_real_holder(R"({"type": "jiv_update_failed", "data": {"rc": "1"}})");
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find(") ended without an install (jiv_update_failed); re-run to retry.\n"), std::string::npos)
      << failed.err;
}

TEST(UpdateClaim, AnEpermProbeIsAliveAndAGoneHolderIsStale) {
  EnvScope env(stand_in("1", "{\"holder\": \"jiv-update-pid+77\"}"));
  // The first answer goes to the check before the wait, the second to the first round, and the
  // third ends the loop after exactly one pause.
  std::vector<int> answers = {EPERM, EPERM, ESRCH};
  size_t asked = 0;
  int pauses = 0;
  JoinWatch watch = JoinWatch::real();
  watch.probe = [&](uint32_t pid) {
    EXPECT_EQ(pid, 77u);
    // Stays on the last answer once the list is used up, so an extra probe cannot read past its
    // end.
    return answers[std::min(asked++, answers.size() - 1)];
  };
  // With no start time to compare, the probe alone decides when the holder is gone.
  watch.start_time = [](uint32_t) { return std::optional<uint64_t>(); };
  watch.pause = [&](std::chrono::milliseconds) { ++pauses; };
  auto joined = acquire(std::nullopt, watch);
  EXPECT_EQ(pauses, 1);
  EXPECT_EQ(joined.status, 1);
  EXPECT_EQ(joined.err, "jiv doctor update: the update (pid 77) ended without an install (no journal row); re-run to retry.\n");
  // Gone at the very first check: no joining line is printed and the journal is not asked, unlike
  // the join above.
  watch.probe = [](uint32_t) { return ESRCH; };
  auto stale = acquire(std::nullopt, watch);
  EXPECT_EQ(stale.status, 1);
  EXPECT_EQ(stale.out, "");
  EXPECT_EQ(stale.err,
            "jiv doctor update: the update claim names pid 77, which is gone; the stale claim frees on its TTL. Re-run then.\n");
}

TEST(UpdateClaim, AHolderPidTakenOverByANewProcessIsGone) {
  EnvScope env(stand_in("1", "{\"holder\": \"jiv-update-pid4242\"}"));
  journal_line(R"({"type": "jiv_update_installed", "data": {}})");
  int starts = 0, pauses = 0;
  JoinWatch watch = JoinWatch::real();
  watch.probe = [](uint32_t) { return 0; };  // the pid stays alive throughout
  // Called once before the wait and once a round. The third call, after one pause, returns the
  // later time and ends the join although the probe still answers 0.
  watch.start_time = [&](uint32_t) {
    // The first two looks see the holder; then the pid belongs to a process started a minute later.
    return std::optional<uint64_t>(++starts <= 2 ? 1'000'000'000ULL : 1'060'000'000ULL);
  };
  watch.pause = [&](std::chrono::milliseconds) { ++pauses; };
  auto p = acquire(std::nullopt, watch);
  EXPECT_EQ(pauses, 1);
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out,
            "jiv doctor update: joining the running update (pid 4242); waiting for it to finish\n"
            "jiv doctor update: the update (pid 4242) installed; nothing left to do.\n");
}

TEST(UpdateClaim, AReleaseRefusalIsShownAndAMissingHelperIsSilent) {
  EnvScope env(stand_in("4", ""));
  // The blanks and the newline around the text check that the helper's stderr is trimmed before it
  // is printed.
  EnvScope err_text("FAKE_JIV_AGENTS_STDERR", "  not your claim \n");
  std::ostringstream out, err;
  release_update_claim(Streams{out, err});
  EXPECT_EQ(err.str(), "jiv doctor update: claim release exited 4: not your claim\n");
  EnvScope missing("JIV_AGENTS_BIN", (testing::tree() / "no-jiv-agents").string());
  std::ostringstream out2, err2;
  release_update_claim(Streams{out2, err2});
  EXPECT_EQ(out2.str() + err2.str(), "");
}

TEST(UpdateJournal, FieldsGoWithDashesAndComeBackWithUnderscores) {
  const fs::path fake = testing::tree() / "fake";
  EnvScope env({{"JIV_AGENTS_BIN", testing::bin("jiv-agents").string()},
                {"JIV_FAKE_DIR", fake.string()}});
  // The names leave as --new-rev, --old-rev and --source-path; reading the event back shows that
  // they return with underscores under "data".
  journal_call("started", {{"new_rev", "n1"}, {"old_rev", "o1"}, {"source_path", "/src/cli"}});
  const auto started = last_update_event();
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ((*started)["type"], "jiv_update_started");
  EXPECT_EQ((*started)["data"]["source_path"], "/src/cli");
  EXPECT_EQ((*started)["data"]["old_rev"], "o1");
  journal_call("installed", {{"new_rev", "n1"}, {"old_rev", "o1"}}, testing::fake_bin("jiv").string());
  const auto event = last_update_event();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ((*event)["type"], "jiv_update_installed");
  EXPECT_EQ((*event)["data"]["new_rev"], "n1");
  // The mail sender was handed on: the verb ran it for the installed event.
  EXPECT_NE(testing::read_file(fake / "calls.jsonl").find("jiv-update"), std::string::npos);
}

TEST(UpdateJournal, AFailedJournalRunIsSilent) {
  EnvScope env("JIV_AGENTS_BIN", (testing::tree() / "no-jiv-agents").string());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // journal_call takes no Streams, so the process's own stdout and stderr are captured to prove
  // that nothing was printed.
  journal_call("failed", {{"rc", "1"}});
  EXPECT_EQ(::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(journal_file()));
}

TEST(UpdateJournal, TheNewestWholeEventOfTheLastMebibyteIsRead) {
  EXPECT_EQ(last_update_event(), std::nullopt);  // no journal yet, and asking makes no store
  EXPECT_FALSE(fs::exists(fs::path(journal_file()).parent_path() / "events.db"));
  fs::create_directories(fs::path(journal_file()).parent_path());
  journal_line(R"({"type": "jiv_update_started", "data": {"n": 1}})");
  journal_line(R"({"type": "other_event"})");
  // Ends in "\r\n", so the reader has to drop the carriage return. This is the event expected
  // below.
  std::ofstream(journal_file(), std::ios::app) << "{\"type\": \"jiv_update_failed\", \"data\": {\"n\": 2}}\r\n";
  journal_line(R"({"type": "jiv_update_installed", "da)");  // torn
  journal_line("not json jiv_update_ at all");
  // Going backwards, the last two lines contain the searched text but do not parse, so the search
  // moves on to the failed event and stops before the older started one.
  auto event = last_update_event();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ((*event)["type"], "jiv_update_failed");
  // Past a mebibyte of later lines, the update event falls out of the window.
  {
    // The inner block closes this stream, so all the filler is written before the journal is read
    // again.
    std::ofstream out(journal_file(), std::ios::app);
    const std::string filler(1023, 'x');
    // Each line is 1024 bytes with its newline, so 3 * 1024 of them make 3 MiB, three times the
    // window that is read.
    for (int i = 0; i < 3 * 1024; ++i) out << filler << "\n";
  }
  EXPECT_EQ(last_update_event(), std::nullopt);
}

}  // namespace
}  // namespace jiv::doctor_update
