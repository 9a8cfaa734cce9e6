/*
 * Checks that a respawned session is believed only on proof, and that a message follows only after
 * that. Plans run real shell lines that write, or fail to write, the job's state file, while a
 * Probe scripts the truth words and the roster and records the waits. Each test seeds an exited
 * registry row, runs the plan and then reads the row back, because a row flipped without proof is
 * the failure that matters most. The delivery tests replace the confirmation by a plain exit code
 * and script the delivery's answers.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "drivers/claude/agents_listing.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "loops/reentry/reentry_plan.h"
#include "mail/inject/transports.h"
#include "registry/state/update.h"
#include "resume/routes/resume_wake.h"
#include "resume/routes/testing/captured_io.h"

namespace jiv::resume_wake {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// The first eight characters are the short id, so plans, the job directory and the scripted roster
// rows must all use feed0001.
constexpr const char* kSession = "feed0001-0000-4000-8000-000000000001";

using testing_io::capture;

fs::path home() { return paths::AgentsHome::from_env().path(); }
// Rebuilt on each call from HOME, which has to be set; it must match the directory that ClaudeHome
// derives for the short id, or the scripts would write where nobody looks.
fs::path job_dir() { return fs::path(std::getenv("HOME")) / ".claude" / "jobs" / "feed0001"; }

// Replaces the whole agent list with one exited row. Both the status and exited_at are set so that
// a flip has two things to change.
void seed_row(const std::string& name, const std::string& session) {
  state::RegistryEntry e;
  e.name = name;
  e.harness = "claude";
  e.harness_session_id = session;
  e.status = state::AgentStatus::Exited;
  e.exited_at = "2026-12-01T00:00:00Z";
  ASSERT_TRUE(state::update_registry(home() / "registry.json", [&](state::Registry& reg) { reg.agents = {e}; }));
}

// Joins the status and the presence of exited_at in one word: "exited+exited_at" is the untouched
// seed, "live" means that both were changed.
std::string row_status() {
  auto r = state::update_registry(home() / "registry.json", [](state::Registry& reg) {
    if (reg.agents.empty()) return std::string("none");
    return std::string(state::status_word(reg.agents[0].status)) + (reg.agents[0].exited_at ? "+exited_at" : "");
  });
  return r ? *r : "unreadable";
}

// A plan whose command is a shell line run in the test's tree.
reentry::ReentryPlan shell_plan(const std::string& mechanism, const std::string& script) {
  reentry::ReentryPlan p;
  p.mechanism = mechanism;
  p.name = "c1";
  p.session_id = kSession;
  p.short_id = "feed0001";
  p.cwd = t::tree().string();
  // The refused runs print this argv joined by spaces, which is why the expected errors contain
  // "/bin/sh -c exit 4".
  p.argv = {"/bin/sh", "-c", script};
  return p;
}

// Gives the shell line that writes a state file with this time. The path sits in single quotes, so
// it must hold none itself.
std::string state_writer(const std::string& updated_at) {
  return "mkdir -p '" + job_dir().string() + "' && printf '{\"state\":\"idle\",\"updatedAt\":\"" + updated_at +
         "\"}' > '" + job_dir().string() + "/state.json'";
}

// Scripts what the confirmation reads and counts how often it asks.
struct Probe {
  std::vector<std::optional<std::string>> truths;  ///< one per read; the last repeats
  size_t reads = 0;
  std::vector<std::chrono::milliseconds> sleeps;
  // Unknown by default, so a test that does not set a roster cannot be confirmed by one.
  claude_roster::ClaudeAgentsSnapshot roster = claude_roster::ClaudeAgentsSnapshot::make_unknown("not asked");
  size_t roster_reads = 0;

  int run(const reentry::ReentryPlan& plan, const std::string& verb = "resume",
          const std::string& event = "agent_resumed") {
    return run_and_confirm_respawn_with_truth(
        plan, "c1", verb, event, home(),
        [this](const std::string&) {
          // Needs at least one truth: with an empty list size() - 1 wraps round and the index runs
          // past the end. With three truths, reads 0, 1, 2 and 3 give entries 0, 1, 2 and 2.
          const size_t i = std::min(reads++, truths.size() - 1);
          return truths[i];
        },
        [this](std::chrono::milliseconds d) { sleeps.push_back(d); },
        [this](const std::optional<fs::path>&) {
          ++roster_reads;
          return roster;
        });
  }
};

TEST(Respawn, ARespawnThatAdvancesAndReadsLiveFlipsTheRow) {
  seed_row("c1", kSession);
  Probe probe;
  // No answer and then "stalled" must not end the polling; the third read confirms, hence three
  // reads and two waits.
  probe.truths = {std::nullopt, "stalled", "working"};
  auto said = capture([&] { return probe.run(shell_plan("respawn", state_writer("2026-12-29T10:00:00Z"))); });
  EXPECT_EQ(said.code, 0) << said.err;
  EXPECT_EQ(said.err, "c1 is live again under " + std::string(kSession) +
                          " (same session id).\n`jiv agents attach c1` to drop in.\n");
  EXPECT_EQ(probe.reads, 3u);
  EXPECT_EQ(probe.sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2), std::chrono::seconds(2)}));
  EXPECT_EQ(probe.roster_reads, 0u);  // only a bg-resume asks the roster
  EXPECT_EQ(row_status(), "live");
  auto events = event_store::journal_text(events_journal(home()), {"agent_resumed"});
  EXPECT_NE(events.find("\"session_id\":\"" + std::string(kSession) + "\""), std::string::npos) << events;
}

// Runs every way to fall short of proof, from a timestamp that stood still to a session that never
// reads live, and expects the row unchanged each time.
TEST(Respawn, WhatDoesNotProveTheSessionBackLeavesTheRowAlone) {
  const std::string p = "jiv agents resume: ";
  const std::string not_advanced = p + "respawn for c1 reported success but " + (job_dir() / "state.json").string() +
                                   " did not advance; the row is NOT confirmed back in agent view. Check `claude "
                                   "agents` before retrying.\n";
  struct Case {
    // Truth says "working" in all cases but the last, so those fail on the command or the
    // timestamp alone.
    std::string name;
    std::string before;  ///< updatedAt before, empty for no state file
    reentry::ReentryPlan plan;
    std::vector<std::optional<std::string>> truths;
    int code;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {"unchanged",
            "2026-12-29T10:00:00Z",
            shell_plan("respawn", state_writer("2026-12-29T10:00:00Z")),
            {"working"},
            16,
            not_advanced},
           {"older",
            "2026-12-29T10:00:00Z",
            shell_plan("respawn", state_writer("2026-12-29T09:00:00Z")),
            {"working"},
            16,
            not_advanced},
           {"no state after", "", shell_plan("respawn", "true"), {"working"}, 16, not_advanced},
           {"exit 4", "", shell_plan("respawn", "exit 4"), {"working"}, 1, p + "/bin/sh -c exit 4 for c1 exited 4\n"},
           {"signal",
            "",
            shell_plan("respawn", "kill -9 $$"),
            {"working"},
            1,
            p + "/bin/sh -c kill -9 $$ for c1 exited signal\n"},
           {"stalled",
            "",
            shell_plan("respawn", state_writer("2026-12-29T11:00:00Z")),
            {"stalled"},
            16,
            p + "respawned c1, but truth reads stalled; not confirmed live.\n"},
       }) {
    seed_row("c1", kSession);
    // Clears the state file that the case before may have written; a leftover would give "no state
    // after" a file to find.
    fs::remove_all(job_dir());
    if (!c.before.empty()) {
      fs::create_directories(job_dir());
      t::write_file(job_dir() / "state.json", "{\"state\":\"idle\",\"updatedAt\":\"" + c.before + "\"}");
    }
    Probe probe;
    probe.truths = c.truths;
    auto said = capture([&] { return probe.run(c.plan); });
    EXPECT_EQ(said.code, c.code) << c.name;
    EXPECT_EQ(said.err, c.err) << c.name;
    EXPECT_EQ(row_status(), "exited+exited_at") << c.name;
    // The case that uses up the whole polling budget: ten reads with nine waits between them.
    if (c.name == "stalled") {
      EXPECT_EQ(probe.reads, 10u);
      EXPECT_EQ(probe.sleeps.size(), 9u);
    }
  }
}

TEST(Respawn, ARowRemovedMeanwhileIsReported) {
  // The session is the right one but the name is not, and the flip needs both, so no row is found.
  seed_row("someone-else", kSession);
  Probe probe;
  probe.truths = {"your-move"};
  auto said = capture([&] { return probe.run(shell_plan("respawn", state_writer("2026-12-29T12:00:00Z"))); });
  EXPECT_EQ(said.code, 16);
  EXPECT_EQ(said.err, "jiv agents resume: c1 is live, but no registry row carries session " + std::string(kSession) +
                          "; the row was removed while the relaunch ran.\n");
}

// A bg-resume that started a copy of a session that was still running stops the
// copy through `claude stop` and refuses; one that reports the plan's own job
// goes on and may be confirmed by the roster alone.
TEST(Respawn, ABackgroundResumeThatStartedACopyStopsIt) {
  const fs::path fake = t::tree() / "fake";
  t::EnvScope env({{"JIV_CLAUDE_BIN", t::fake_bin("claude").string()}, {"JIV_FAKE_DIR", fake.string()}});
  seed_row("c1", kSession);
  Probe probe;
  // The copy must be found from the output alone, so truth gives no answer here.
  probe.truths = {std::nullopt};
  auto said = capture(
      [&] { return probe.run(shell_plan("bg-resume", "echo 'session is busy; started a copy as BEEF0002 instead'")); });
  EXPECT_EQ(said.code, 3);
  EXPECT_EQ(said.err, "jiv agents resume: refused: session " + std::string(kSession) +
                          " is already running, so the relaunch started a COPY instead of continuing it and the copy "
                          "was stopped. Reach the live original with `jiv agents attach c1`.\n");
  // The stand-in logs every call; the supervisor's own status checks may come
  // between, so only the stops are counted.
  auto stops = [&] {
    std::vector<nlohmann::json> out;
    std::istringstream lines(t::read_file(fake / "calls.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      auto argv = nlohmann::json::parse(line)["argv"];
      if (!argv.empty() && argv[0] == "stop") out.push_back(argv);
    }
    return out;
  };
  // The id is passed on in upper case, just as the notice printed it.
  EXPECT_EQ(stops(), (std::vector<nlohmann::json>{nlohmann::json::parse(R"(["stop","BEEF0002"])")}));
  EXPECT_EQ(row_status(), "exited+exited_at");

  fs::create_directories(job_dir());
  // Carries no updatedAt, which a bg-resume accepts because it only needs a readable state.
  t::write_file(job_dir() / "state.json", "{\"state\":\"working\"}");
  probe = Probe{};
  probe.truths = {std::nullopt};
  // Makes the listing usable; its one row has no pid and is confirmed by its "working" state.
  probe.roster.unknown = false;
  probe.roster.rows = {claude_roster::ClaudeAgentRow::make("feed0001", "working")};
  auto own =
      capture([&] { return probe.run(shell_plan("bg-resume", "echo 'backgrounded \xc2\xb7 feed0001 \xc2\xb7 c1'")); });
  EXPECT_EQ(own.code, 0) << own.err;
  // Truth is asked once, has no answer, and the roster confirms within the same probe, so nothing
  // sleeps.
  EXPECT_EQ(probe.reads, 1u);
  EXPECT_TRUE(probe.sleeps.empty());
  EXPECT_EQ(row_status(), "live");
  EXPECT_EQ(stops().size(), 1u);  // nothing more was stopped
}

// Covers a notice in the middle of a line with mixed case, a notice without hex digits, and text
// without a notice.
TEST(Respawn, CopyShortFromNotice) {
  EXPECT_EQ(copy_short_from_notice("x started a copy as aB12cD34, see"), "aB12cD34");
  EXPECT_EQ(copy_short_from_notice("started a copy as zz"), "");
  EXPECT_EQ(copy_short_from_notice("no notice"), "");
}

TEST(RespawnAndDeliver, TheMessageGoesInOnlyAfterTheSessionIsBack) {
  auto plan = shell_plan("respawn", "true");
  // Holds one answer per attempt and no spare, so a test must supply as many as the delivery will
  // ask for.
  std::vector<std::optional<std::string>> answers;
  int attempts = 0;
  std::vector<std::chrono::milliseconds> sleeps;
  auto deliver = [&](const std::string& session, std::string_view, const mail_inject::DeliveryOptions&) {
    EXPECT_EQ(session, kSession);
    return answers[static_cast<size_t>(attempts++)];
  };
  auto sleep = [&](std::chrono::milliseconds d) { sleeps.push_back(d); };
  // The confirmation is reduced to its exit code, so the plan's command is never run here.
  auto run = [&](int confirm_code, std::optional<std::string> message) {
    return capture([&] {
      return respawn_and_deliver_with(
          plan, "c1", message, home(), [&] { return confirm_code; }, deliver, sleep);
    });
  };
  // Neither a failed confirmation nor a missing message may reach the delivery; `answers` is still
  // empty at this point.
  EXPECT_EQ(run(16, "hi").code, 16);
  EXPECT_EQ(run(0, std::nullopt).code, 0);
  EXPECT_EQ(attempts, 0);
  // The first failure is one that is retried, so the second attempt succeeds after a single
  // one-second wait.
  answers = {"not-injectable", std::nullopt};
  auto ok = run(0, "hi");
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.err,
            "jiv agents resume: revived and delivered the message to c1 (feed0001); the transcript shows it.\n");
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)});
  // "not-confirmed" is not retried; a second attempt would index past this one answer.
  answers = {"not-confirmed"};
  attempts = 0;
  auto failed = run(0, "hi");
  EXPECT_EQ(failed.code, 16);
  EXPECT_EQ(failed.err, "jiv agents resume: respawned c1, but the message was NOT delivered (not-confirmed).\n");
  EXPECT_EQ(attempts, 1);
}

}  // namespace
}  // namespace jiv::resume_wake
