#include "resume/routes/resume_wake.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/testkit/child_processes.h"
#include "base/testkit/test_env.h"
#include "claims/store/lease.h"
#include "drivers/claude/agents_listing.h"
#include "drivers/claude/supervisor_roster.h"
#include "drivers/claude/testing/fake_supervisor.h"
#include "graph/store/testing/graph_test_util.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "loops/reentry/reentry_plan.h"
#include "mail/inject/transports.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "resume/routes/testing/captured_io.h"

namespace jiv::resume_wake {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

// Its first eight characters are the default short id, abcd1234; both forms appear in the expected
// messages and claim keys.
constexpr const char* kUuid = "abcd1234-0000-4000-8000-00000000c0de";

using testing_io::capture;

fs::path agents_home() { return paths::AgentsHome::from_env().path(); }

// Filters the journal to "agent_resumed" entries, one per line, so that counting newlines counts
// resumes.
std::string resumed_events() { return event_store::journal_text(events_journal(agents_home()), {"agent_resumed"}); }

// Builds a readable snapshot. Warnings mark it as partial, in which case the live route does not
// take a missing row as proof that the session is gone.
claude_roster::ClaudeAgentsSnapshot listing(std::vector<claude_roster::ClaudeAgentRow> rows,
                                            std::vector<std::string> warnings = {}) {
  claude_roster::ClaudeAgentsSnapshot s;
  s.rows = std::move(rows);
  s.warnings = std::move(warnings);
  return s;
}

// Seams that record what the routes asked of them; nothing reaches the system
// unless a test puts it back.
struct Recorder {
  claude_roster::ClaudeAgentsSnapshot roster;
  std::vector<std::vector<std::string>> mail_calls;
  ChildRun mail_answer;
  std::vector<std::string> gate_calls;
  // As it stands it lets the route pass with nothing reserved; {true, 17, {}} makes it refuse with
  // code 17.
  GateVerdict gate_answer;
  std::vector<bounded_cmd::Command> runs;
  // A run that exits with 0 unless a test says otherwise; an Err stands for a program that could
  // not be started.
  Result<WaitedRun, std::string> run_answer = WaitedRun{0};
  std::vector<bool> daemon_answers;  ///< one per check; false once they run out
  size_t daemon_checks = 0;
  // Refuses by default, so a test that expects a revival has to supply a plan.
  Result<reentry::ReentryPlan, std::string> plan_answer = Err(std::string("no plan"));
  std::vector<std::optional<std::string>> deliver_answers;  ///< one per attempt
  std::vector<std::string> delivered_bodies;
  std::vector<std::chrono::milliseconds> sleeps;
  // The session id and reservation of each release. The id is empty when the route has no session
  // claim to give back.
  std::vector<std::pair<std::string, resume_gate::Reservation>> releases;

  // The lambdas hold a pointer to this recorder, so it must outlive the seams and stay where it is
  // while a route runs.
  RouteSeams seams() {
    RouteSeams s;
    s.roster = [this](const std::optional<fs::path>&) { return roster; };
    s.mail = [this](const std::vector<std::string>& argv) {
      mail_calls.push_back(argv);
      return mail_answer;
    };
    s.gate = [this](const fs::path&, const std::string& name, const std::string& session) {
      gate_calls.push_back(name + "/" + session);
      return gate_answer;
    };
    s.daemon_has_worker = [this](const std::string&) {
      const size_t i = daemon_checks++;
      // The index moves on at every check, even past the script, so daemon_checks counts all
      // questions.
      return i < daemon_answers.size() && daemon_answers[i];
    };
    s.plan = [this](const fs::path&, const std::string&, const std::string&) { return plan_answer; };
    // Does nothing, so no test over the recorder touches a supervisor by way of the guard.
    s.guard_supervisor = [](const reentry::ReentryPlan&) {};
    s.run = [this](const bounded_cmd::Command& cmd) {
      runs.push_back(cmd);
      return run_answer;
    };
    s.deliver = [this](const std::string&, std::string_view body, const mail_inject::DeliveryOptions& o) {
      // Checked on every delivery that passes through this seam: 40 attempts 250 ms apart span
      // about 10 seconds.
      EXPECT_EQ(o.attempts, 40u);
      EXPECT_EQ(o.interval, std::chrono::milliseconds(250));
      delivered_bodies.emplace_back(body);
      const size_t i = delivered_bodies.size() - 1;
      // Past the script a delivery fails as "not-confirmed", so an attempt too many cannot pass
      // for success.
      return i < deliver_answers.size() ? deliver_answers[i] : std::optional<std::string>("not-confirmed");
    };
    s.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
    s.release = [this](const std::string& session, const resume_gate::Reservation& reserved) {
      releases.emplace_back(session, reserved);
    };
    return s;
  }
};

// An empty argument leaves its key out altogether, which is how tests make a row without a short
// id or a session uuid.
Json claude_row(const std::string& short_id = "abcd1234", const std::string& uuid = kUuid) {
  Json row = {{"name", "c1"}, {"harness", "claude"}, {"cwd", t::tree().string()}};
  if (!short_id.empty()) row["short_id"] = short_id;
  if (!uuid.empty()) row["claude_session_uuid"] = uuid;
  return row;
}

// Carries no message, unlike parked_inputs: a bare resume is a normal case for the live route,
// while the parked route declines it.
LiveInputs live_inputs(Json row = claude_row()) {
  LiveInputs in;
  in.row = std::move(row);
  in.handle = "c1";
  in.agent_name = "c1";
  in.cwd = t::tree().string();
  in.agents_home = agents_home();
  return in;
}

// The message is set by default because the parked route only takes a resume that has something to
// deliver.
ParkedInputs parked_inputs(Json row = claude_row()) {
  ParkedInputs in;
  in.harness = "claude";
  in.row = std::move(row);
  in.handle = "c1";
  in.agent_name = "c1";
  in.cwd = t::tree().string();
  in.message = "hello";
  in.agents_home = agents_home();
  return in;
}

TEST(ResumeWake, UuidShape) {
  EXPECT_TRUE(is_uuid_shaped("0b1c2d3e-aaaa-bbbb-cccc-0123456789ab"));
  // The bad forms in order: upper-case digits, four groups, six groups, a first group of seven
  // digits, a digit that is not hex, nothing at all, and a trailing hyphen.
  for (const char* bad : {"0b1c2d3e-aaaa-bbbb-cccc-0123456789AB", "0b1c2d3e-aaaa-bbbb-0123456789ab",
                          "0b1c2d3e-aaaa-bbbb-cccc-dddd-0123456789ab", "0b1c2d3-aaaa-bbbb-cccc-0123456789ab",
                          "0b1c2d3e-aaaa-bbbb-cccc-0123456789ag", "", "0b1c2d3e-aaaa-bbbb-cccc-0123456789ab-"})
    EXPECT_FALSE(is_uuid_shaped(bad)) << bad;
}

// Works on characters, not bytes: the two-byte e-acute becomes its two-byte capital, and the sharp
// s grows into "SS". Text that starts with a digit or a capital stays as it is.
TEST(ResumeWake, DisplayStateCapitalisesTheFirstCharacterOnly) {
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{{"", ""},
                                                                          {"busy", "Busy"},
                                                                          {"done", "Done"},
                                                                          {"working now", "Working now"},
                                                                          {"Idle", "Idle"},
                                                                          {"\xc3\xa9t\xc3\xa9", "\xc3\x89t\xc3\xa9"},
                                                                          {"\xc3\x9f", "SS"},
                                                                          {"7up", "7up"}})
    EXPECT_EQ(display_roster_state(in), want) << in;
}

// The journal's name replaces the last path component, so a bare relative "agents" gives a bare
// "events.jsonl".
TEST(ResumeWake, EventsJournalSitsBesideTheAgentsHome) {
  EXPECT_EQ(events_journal("/s/agents"), fs::path("/s/events.jsonl"));
  EXPECT_EQ(events_journal("agents"), fs::path("events.jsonl"));
}

TEST(ResumeWake, ASenderWithoutAnIdentitySignsJiv) {
  // The test may itself run inside an agent's session, so each variable that could lend the sender
  // a name is cleared.
  t::EnvScope env({{"JIV_HARNESS_NAME", std::nullopt},
                   {"JIV_HARNESS_SESSION_ID", std::nullopt},
                   {"CLAUDE_CODE_SESSION_ID", std::nullopt},
                   {"CODEX_THREAD_ID", std::nullopt}});
  EXPECT_EQ(parked_sender_name(t::tree() / "nowhere"), "jiv");
}

// ---- Session claims ------------------------------------------------------

// Forks `n` processes that each try the session claim at once, report their
// code on a pipe and then keep their claim live until they are killed.
struct Contenders {
  // Owns the forked processes so that release can kill them; while they live, the winner's claim
  // counts as live.
  t::ChildProcesses children;
  std::vector<int> codes;

  // Uses two pipes: `results` carries one byte from each child to the parent, `go` holds all
  // children back until the parent has forked the last one.
  Contenders(int n, const std::string& session) {
    int results[2], go[2];
    EXPECT_EQ(::pipe(results), 0);
    EXPECT_EQ(::pipe(go), 0);
    for (int i = 0; i < n; ++i) {
      pid_t p = ::fork();
      if (p == 0) {
        ::close(results[0]);
        ::close(go[1]);
        // Each child has closed its own write end of `go`; if one kept it open, the read would
        // never see end of file and all of them would hang.
        char c;
        (void)!::read(go[0], &c, 1);  // all start together
        auto refusal = acquire_resume_session_claim(session);
        // 0 means that the claim was won, otherwise it is the refusal's code; one byte is enough
        // for the codes expected here, such as 11.
        unsigned char code = refusal ? static_cast<unsigned char>(refusal->code) : 0;
        (void)!::write(results[1], &code, 1);
        // The child must not return into the test framework, and it must stay alive, since a claim
        // whose process is gone can be taken over.
        for (;;) ::pause();
      }
      children.adopt(p);
    }
    ::close(go[0]);
    ::close(results[1]);
    ::close(go[1]);  // the start signal: every reader sees end of file at once
    // Reads exactly n bytes instead of reading to end of file, because the paused children keep
    // the write end open. A failed read leaves the list short, which the callers notice.
    for (int i = 0; i < n; ++i) {
      unsigned char code = 255;
      if (::read(results[0], &code, 1) != 1) break;
      codes.push_back(code);
    }
    ::close(results[0]);
  }
  /// Kills and reaps every contender: their claims' processes are provably gone.
  void release() {
    auto pids = children.pids();
    for (pid_t p : pids) children.kill_one(p);
  }
};

TEST(SessionClaims, EightConcurrentResumesOneProceeds) {
  const std::string session = "5e551011-0000-4000-8000-000000000008";
  Contenders c(8, session);
  ASSERT_EQ(c.codes.size(), 8u);
  // Exactly one winner is required: two zeros would mean two writers on one transcript, and none
  // would mean a session that nobody can resume.
  EXPECT_EQ(std::count(c.codes.begin(), c.codes.end(), 0), 1);
  EXPECT_EQ(std::count(c.codes.begin(), c.codes.end(), 11), 7);
  // While the winner lives, this process is refused too, naming the winner.
  auto refused = acquire_resume_session_claim(session);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, 11);
  EXPECT_TRUE(refused->message.starts_with("jiv agents resume: session " + session +
                                           " is held live by another writer (resume:"))
      << refused->message;
  EXPECT_TRUE(refused->message.ends_with("); not opening a second writer on one transcript.")) << refused->message;
  EXPECT_NE(refused->message.find(", host="), std::string::npos);
  // Once the holder is gone the session can be claimed again.
  c.release();
  // Works without waiting for an expiry, because the holder's process can be seen to be gone.
  EXPECT_EQ(acquire_resume_session_claim(session), std::nullopt);
  // And the same process claiming again keeps it.
  EXPECT_EQ(acquire_resume_session_claim(session), std::nullopt);
  auto [state, rec] = claims::status("session:" + session, std::nullopt);
  ASSERT_TRUE(rec);
  // The holder is named after the process id, which is why a second claim by this process is its
  // own and not a conflict.
  EXPECT_EQ(rec->holder, "resume:" + std::to_string(::getpid()));
}

// A claim may be held without a process to point to; the refusal must still name the holder and
// show the pid as None.
TEST(SessionClaims, AHolderWithoutAPidShowsNone) {
  claims::AcquireOpts opts;
  opts.pid_unavailable = true;
  // Ten minutes, far longer than the test, so the claim cannot run out before the refusal is
  // checked.
  opts.ttl_ms = 600000;
  ASSERT_TRUE(claims::acquire("resume-attach:feedc0de", "someone-else", opts).acquired());
  auto refused = acquire_named_session_claim("resume-attach:feedc0de", "feedc0de");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, 11);
  EXPECT_NE(refused->message.find("(someone-else, pid=None, host="), std::string::npos) << refused->message;
}

// ---- Working-session mail ------------------------------------------------

TEST(WorkingMail, TheLastLineOfTheSendDecides) {
  // `run` is what the mail command returns; the remaining fields are what the caller should print
  // and return for it.
  struct Case {
    ChildRun run;
    int code;
    std::string out, err;
  };
  const std::string not_live = "jiv agents resume: 'c1' (abcd1234) is 'Working'; the message was NOT delivered live. ";
  // Blank lines at the end are skipped and the line is trimmed. In the third case "delivered
  // (hosted)" comes first, but "durable: queued" is last, so the result is 16. A failing send has
  // its output and code passed through untouched.
  for (const auto& c : std::vector<Case>{
           {{0, "queued\nok: delivered (hosted) to c1 now\n\n", ""},
            0,
            "jiv agents resume: 'c1' (abcd1234) is 'Working'; delivered live: ok: delivered (hosted) to c1 now\n",
            ""},
           {{0, "", ""}, 16, "", not_live + ". It lands at the session's next turn boundary. Do not resend it.\n"},
           {{0, "delivered (hosted)\n  durable: queued  \n", ""},
            16,
            "",
            not_live + "durable: queued. It lands at the session's next turn boundary. Do not resend it.\n"},
           {{4, "partial out", "no such agent\n"}, 4, "partial out", "no such agent\n"},
       }) {
    auto got = capture([&] {
      return deliver_working_mail("c1", "abcd1234", "hi", std::nullopt,
                                  [&](const std::vector<std::string>&) { return c.run; });
    });
    EXPECT_EQ(got.code, c.code) << c.run.out;
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
  }
}

TEST(WorkingMail, RunsTheJivProgramOfTheSystem) {
  const fs::path fake = t::tree() / "fake";
  t::write_file(fake / "answers" / "mail-send", "delivered (hosted) to c1\n");
  t::EnvScope env({{"JIV_BIN", t::fake_bin("jiv").string()}, {"JIV_FAKE_DIR", fake.string()}});
  // No runner is given, so the default one starts the program named by JIV_BIN. The body looks
  // like a flag on purpose and must arrive as one argument behind --body.
  auto got = capture([] { return deliver_working_mail("c1", "abcd1234", "--harness x", std::string("ops")); });
  EXPECT_EQ(got.code, 0) << got.err;
  auto calls = t::read_file(fake / "calls.jsonl");
  // The log holds one JSON object per line, so the first call ends at the first newline.
  auto call = nlohmann::json::parse(calls.substr(0, calls.find('\n')));
  EXPECT_EQ(call["argv"],
            nlohmann::json::parse(R"(["agents","mail","send","c1","--body","--harness x","--from-name","ops"])"));
}

// ---- The live Claude route -----------------------------------------------

TEST(LiveRoute, ReportsWhatTheRosterSays) {
  using claude_roster::ClaudeAgentRow;
  // Each case pairs a registry row and a roster with the text and code that the route must give
  // without acting on anything.
  struct Case {
    std::string name;
    Json row;
    claude_roster::ClaudeAgentsSnapshot roster;
    std::optional<std::string> message;
    bool queued;
    int code;
    std::string out, err;
  };
  // Shared by the cases in which the session cannot be relaunched; each puts its reason between
  // this text and the command for doing it by hand.
  const std::string missing =
      "jiv agents resume: c1 (abcd1234) has no live process, and jiv could not relaunch it by "
      "itself: ";
  const std::string by_hand = ".\nRelaunch it by hand: jiv agents spawn --name c1 -H claude --resume " +
                              std::string(kUuid) + " --cwd " + t::tree().string() + "\n";
  // States are matched without regard to case and shown capitalised, so "BUSY" reads "Busy ->
  // Busy". A message to a finished session fails with 16, unless it is already queued, and then
  // the route only reports. An unknown or partial roster is never taken as proof that the session
  // has gone.
  const std::vector<Case> cases = {
      {"no short id",
       claude_row(""),
       {},
       std::nullopt,
       false,
       16,
       "",
       "jiv agents resume: claude row c1 has no short id\n"},
      {"no uuid",
       claude_row("abcd1234", "ABCD"),
       {},
       std::nullopt,
       false,
       16,
       "",
       "jiv agents resume: no valid claude session id for c1 (abcd1234)\n"},
      {"unknown roster", claude_row(), claude_roster::ClaudeAgentsSnapshot::make_unknown("timed out"), std::nullopt,
       false, 16, "", missing + "the claude roster could not be read" + by_hand},
      {"no state", claude_row(), listing({ClaudeAgentRow::make("abcd1234", std::nullopt)}), std::nullopt, false, 16, "",
       missing + "the roster row reports no state" + by_hand},
      {"partial", claude_row(), listing({ClaudeAgentRow::make("ffff0000", "idle")}, {"acct b: timed out"}),
       std::nullopt, false, 16, "",
       missing + "the claude roster listing was partial, so a missing row proves nothing" + by_hand},
      {"done bare", claude_row(), listing({ClaudeAgentRow::make("abcd1234", "Done")}), std::nullopt, false, 0,
       "c1 (abcd1234): Done -> Done\n", ""},
      {"done with message", claude_row(), listing({ClaudeAgentRow::make("abcd1234", "done")}), "hi", false, 16, "",
       "jiv agents resume: 'c1' (abcd1234) is 'done'; it was not woken and the message 'hi' was NOT delivered. "
       "Re-run without --message for a bare no-op resume, or `jiv agents attach c1` to deliver it yourself.\n"},
      {"done queued", claude_row(), listing({ClaudeAgentRow::make("abcd1234", "done")}), "hi", true, 0,
       "c1 (abcd1234): Done -> Done\n", ""},
      {"busy bare", claude_row(), listing({ClaudeAgentRow::make("abcd1234", "BUSY")}), std::nullopt, false, 0,
       "c1 (abcd1234): Busy -> Busy\n", ""},
      {"working queued", claude_row(), listing({ClaudeAgentRow::make("abcd1234", "busy")}), "hi", true, 16, "",
       "jiv agents resume: 'c1' (abcd1234) is 'Working'; the message is already queued and will not be resent.\n"},
  };
  // A fresh recorder for each case, so that the check for no activity below covers that case
  // alone.
  for (const auto& c : cases) {
    Recorder rec;
    rec.roster = c.roster;
    auto in = live_inputs(c.row);
    in.message = c.message;
    in.message_already_queued = c.queued;
    auto got = capture([&] { return claude_live_route_seams(in, rec.seams()); });
    EXPECT_EQ(got.code, c.code) << c.name;
    EXPECT_EQ(got.out, c.out) << c.name;
    EXPECT_EQ(got.err, c.err) << c.name;
    // None of these outcomes may send mail, run a program or even ask the gate, since the gate can
    // reserve nodes.
    EXPECT_TRUE(rec.mail_calls.empty() && rec.runs.empty() && rec.gate_calls.empty()) << c.name;
  }
}

TEST(LiveRoute, AWorkingSessionGetsTheMessageByMail) {
  Recorder rec;
  rec.roster = listing({claude_roster::ClaudeAgentRow::make("abcd1234", "working")});
  // An exit code of 0 alone is not enough; the last line also has to say "delivered", as the
  // second half of the test shows.
  rec.mail_answer = {0, "delivered (hosted) to c1\n", ""};
  auto in = live_inputs();
  in.message = "look at the tests";
  in.from_name = "ops";
  auto got = capture([&] { return claude_live_route_seams(in, rec.seams()); });
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, "jiv agents resume: 'c1' (abcd1234) is 'Working'; delivered live: delivered (hosted) to c1\n");
  ASSERT_EQ(rec.mail_calls.size(), 1u);
  const auto& argv = rec.mail_calls[0];
  // The first element is the program itself and depends on the environment, so only the arguments
  // behind it are compared.
  EXPECT_EQ(
      std::vector<std::string>(argv.begin() + 1, argv.end()),
      (std::vector<std::string>{"agents", "mail", "send", "c1", "--body", "look at the tests", "--from-name", "ops"}));
  // The same send with another last line: the command worked, but the message waits for the next
  // turn, so the route returns 16 and warns against sending it again.
  rec.mail_answer = {0, "queued for the next turn\n", ""};
  auto later = capture([&] { return claude_live_route_seams(in, rec.seams()); });
  EXPECT_EQ(later.code, 16);
  EXPECT_EQ(later.err,
            "jiv agents resume: 'c1' (abcd1234) is 'Working'; the message was NOT delivered live. queued for the next "
            "turn. It lands at the session's next turn boundary. Do not resend it.\n");
}

// An idle session would be woken, which costs a turn on some account. A row that is routed or on
// another provider, yet does not say which account launched it, must be refused with 3 first.
TEST(LiveRoute, AnIdleSessionWithoutALaunchAccountIsNotWokenOnAForeignRoute) {
  struct Case {
    Json extra;
    std::string err;
  };
  const std::string tail =
      " and records no launch account; waking it would guess a namespace and bill the wrong account. Restamp the row "
      "or re-spawn the worker.\n";
  // The word "unknown" counts as no account. The provider holds a quote mark to show that the
  // message prints it escaped.
  for (const auto& c : std::vector<Case>{
           {{{"route_settings_path", "/r/settings.json"}, {"launch_account", "unknown"}},
            "jiv agents resume: agent 'c1' is routed" + tail},
           {{{"provider", "open\"ai"}}, "jiv agents resume: agent 'c1' is on provider \"open\\\"ai\"" + tail},
       }) {
    Recorder rec;
    rec.roster = listing({claude_roster::ClaudeAgentRow::make("abcd1234", "idle")});
    Json row = claude_row();
    row.update(c.extra);
    auto got = capture([&] { return claude_live_route_seams(live_inputs(row), rec.seams()); });
    EXPECT_EQ(got.code, 3);
    EXPECT_EQ(got.err, c.err);
  }
  // A real account, or the Anthropic provider off any route, passes to the
  // delivery (which finds no daemon here).
  t::EnvScope env("JIV_CLAUDE_DAEMON_DIR", (t::tree() / "no-daemon").string());
  // Both rows get past the account check, and that shows in the code: 16 from the failed delivery
  // instead of 3 from the refusal.
  for (const Json& extra : {Json{{"route_settings_path", "/r/settings.json"}, {"launch_account", "acct-a"}},
                            Json{{"provider", "anthropic"}}}) {
    Recorder rec;
    rec.roster = listing({claude_roster::ClaudeAgentRow::make("abcd1234", "idle")});
    Json row = claude_row();
    row.update(extra);
    auto got = capture([&] { return claude_live_route_seams(live_inputs(row), rec.seams()); });
    EXPECT_EQ(got.code, 16) << extra.dump();
    EXPECT_TRUE(got.err.starts_with("jiv agents resume: 'c1' (abcd1234) is 'idle'; the message was NOT delivered ("))
        << got.err;
  }
}

// No process answers for the session: its transcript is relaunched as a thread
// agent through `jiv agents spawn`, the message after "--" so that it is never
// read as a flag, under the transcript's title when the row is named by its id.
TEST(LiveRoute, ASessionNoProcessAnswersForIsRelaunchedOnAThread) {
  // The directory name below projects is arbitrary here; the route has to find the transcript by
  // the session uuid in its file name.
  const fs::path transcript =
      fs::path(std::getenv("HOME")) / ".claude" / "projects" / "-w" / (std::string(kUuid) + ".jsonl");
  struct Case {
    std::string agent_name;
    std::vector<std::string> titles;
    std::optional<std::string> message;
    bool queued;
    std::string spawn_name;
  };
  // A row with a name of its own keeps it. A row named by its short id or uuid takes the last
  // title, so {"first", "fixer"} gives "fixer". If the last title cannot serve as a name, as "-x"
  // or "..", the id stays, and an earlier usable title is not searched for.
  for (const auto& c : std::vector<Case>{
           {"c1", {"fixer"}, "--harness x", false, "c1"},
           {"abcd1234", {"first", "fixer"}, "--harness x", false, "fixer"},
           {"abcd1234", {"fixer", "-x"}, std::nullopt, false, "abcd1234"},
           {std::string(kUuid), {".."}, "hi", true, kUuid},
       }) {
    std::string body = "{\"type\":\"user\"}\n";
    for (const auto& title : c.titles)
      body += nlohmann::json{{"type", "custom-title"}, {"customTitle", title}}.dump() + "\n";
    // Written anew for each case, so titles from the case before cannot leak into this one.
    t::write_file(transcript, body);
    Recorder rec;
    // Readable, empty and without warnings: this is the roster that does prove that no process
    // answers.
    rec.roster = listing({});
    // An otherwise unused code, which shows that the child's code is passed through and not
    // replaced by one of the route's.
    rec.run_answer = WaitedRun{7};
    // What the gate claims to have reserved; the same holder and keys must come back in the
    // release below.
    rec.gate_answer.reserved = {"target-session:" + std::string(kUuid), {"node:n1"}};
    auto in = live_inputs();
    in.agent_name = c.agent_name;
    in.message = c.message;
    in.message_already_queued = c.queued;
    auto got = capture([&] { return claude_live_route_seams(in, rec.seams()); });
    EXPECT_EQ(got.code, 7) << got.err;
    EXPECT_EQ(got.err,
              "jiv agents resume: no process answered for c1 (abcd1234); relaunching the transcript on a "
              "thread\n");
    // This route asks the gate with the full uuid, whereas the parked route asks with the short
    // id.
    EXPECT_EQ(rec.gate_calls, std::vector<std::string>{c.agent_name + "/" + kUuid});
    ASSERT_EQ(rec.runs.size(), 1u);
    std::vector<std::string> want{"agents",           "spawn",       "--name", c.spawn_name, "--resume", kUuid, "--cwd",
                                  t::tree().string(), "--substrate", "thread", "-H",         "claude"};
    // A message that is already queued is left out of the relaunch, or the session would get it
    // twice.
    if (c.message && !c.queued) {
      want.push_back("--");
      want.push_back(*c.message);
    }
    EXPECT_EQ(rec.runs[0].args, want) << c.spawn_name;
    // The relaunch failed: what its gate took goes back, and no session claim.
    ASSERT_EQ(rec.releases.size(), 1u);
    EXPECT_EQ(rec.releases[0].first, "");
    EXPECT_EQ(rec.releases[0].second.holder, "target-session:" + std::string(kUuid));
    EXPECT_EQ(rec.releases[0].second.keys, std::vector<std::string>{"node:n1"});
  }
  // The gate refusing ends the route before anything runs.
  Recorder refused;
  refused.roster = listing({});
  refused.gate_answer = {true, 17, {}};
  EXPECT_EQ(capture([&] { return claude_live_route_seams(live_inputs(), refused.seams()); }).code, 17);
  // A gate that refuses has reserved nothing for this route, so there is nothing to give back.
  EXPECT_TRUE(refused.runs.empty() && refused.releases.empty());
  // A relaunch that cannot start.
  Recorder broken;
  broken.roster = listing({});
  broken.run_answer = Err(std::string("No such file or directory"));
  auto failed = capture([&] { return claude_live_route_seams(live_inputs(), broken.seams()); });
  EXPECT_EQ(failed.code, 1);
  EXPECT_TRUE(failed.err.ends_with("jiv agents resume: relaunch failed to run jiv: No such file or directory\n"));
  // The gate had passed before the start failed, so its reservation still has to be released.
  EXPECT_EQ(broken.releases.size(), 1u);
  // Without a transcript nothing is relaunched.
  fs::remove(transcript);
  Recorder none;
  none.roster = listing({});
  auto missing = capture([&] { return claude_live_route_seams(live_inputs(), none.seams()); });
  EXPECT_EQ(missing.code, 16);
  EXPECT_NE(missing.err.find("could not relaunch it by itself: no transcript exists to relaunch from."),
            std::string::npos);
  // The transcript is looked for before the gate is asked, so this way out leaves no reservation
  // behind.
  EXPECT_TRUE(none.runs.empty() && none.gate_calls.empty());
}

// The relaunch runs the system's own `jiv` and passes its exit code through.
TEST(LiveRoute, TheRelaunchRunsTheSystemsJivAndPassesItsCodeOn) {
  t::write_file(fs::path(std::getenv("HOME")) / ".claude" / "projects" / "-w" / (std::string(kUuid) + ".jsonl"),
                "{\"type\":\"user\"}\n");
  const fs::path fake = t::tree() / "fake";
  for (int code : {0, 3, 13}) {
    t::EnvScope env({{"JIV_BIN", t::fake_bin("jiv").string()},
                     {"JIV_FAKE_DIR", fake.string()},
                     {"FAKE_JIV_SPAWN_EXIT", code ? std::optional<std::string>(std::to_string(code)) : std::nullopt}});
    fs::remove(fake / "calls.jsonl");
    Recorder rec;
    rec.roster = listing({});
    RouteSeams seams = rec.seams();
    // The one real seam in this test: it starts the program found through JIV_BIN and waits for
    // it.
    seams.run = run_waited;
    auto in = live_inputs();
    // Looks like a flag, so it proves that the message travels behind "--".
    in.message = "-x";
    EXPECT_EQ(capture([&] { return claude_live_route_seams(in, seams); }).code, code);
    EXPECT_EQ(rec.releases.size(), code ? 1u : 0u) << code;  // a relaunch that came up keeps its nodes
    auto calls = t::read_file(fake / "calls.jsonl");
    ASSERT_FALSE(calls.empty());
    auto call = nlohmann::json::parse(calls.substr(0, calls.find('\n')));
    auto argv = call["argv"].get<std::vector<std::string>>();
    ASSERT_GE(argv.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(argv.end() - 2, argv.end()), (std::vector<std::string>{"--", "-x"}));
    EXPECT_EQ(argv[0], "agents");
    EXPECT_EQ(argv[1], "spawn");
  }
}

// The same relaunch behind the real resume gate: a session with no node on the
// graph passes it and is relaunched, with no claim left for it.
TEST(LiveRoute, TheRelaunchPassesTheResumeGate) {
  t::write_file(fs::path(std::getenv("HOME")) / ".claude" / "projects" / "-w" / (std::string(kUuid) + ".jsonl"),
                "{\"type\":\"user\"}\n");
  const fs::path fake = t::tree() / "fake";
  t::EnvScope env({{"JIV_BIN", t::fake_bin("jiv").string()}, {"JIV_FAKE_DIR", fake.string()}});
  auto got = capture([] {
    // Only the roster and the mail are replaced, so the gate, the child process and the release
    // are the production ones.
    return claude_live_route_with(
        live_inputs(), [](const std::optional<fs::path>&) { return listing({}); },
        [](const std::vector<std::string>&) {
          // A failing answer, so that a route which wrongly turned to mail could not end with 0.
          return ChildRun{1, {}, "mail is not this route's"};
        });
  });
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_NE(t::read_file(fake / "calls.jsonl").find("\"spawn\""), std::string::npos);
  // The list covers the whole claim store, so a claim left under any key would fail the test.
  auto held = claims::list(std::nullopt, std::nullopt, true);
  ASSERT_TRUE(held) << held.error();
  EXPECT_TRUE(held->empty());
}

// Behind the real gate, on a node of the graph: a relaunch that fails gives the
// node back, one that comes up keeps it.
TEST(LiveRoute, ARelaunchThatFailsGivesItsNodeBack) {
  t::write_file(fs::path(std::getenv("HOME")) / ".claude" / "projects" / "-w" / (std::string(kUuid) + ".jsonl"),
                "{\"type\":\"user\"}\n");
  // Puts a node in progress on the graph whose execute phase belongs to this session, which gives
  // the real gate something to reserve.
  graph_test::seed({*json_text::parse(R"({"id":"n1","status":"in_progress","sessions":[{"phase":"execute",)"
                                      R"("session_id":")" + std::string(kUuid) +
                                      R"(","harness":"claude","started_at":"2026-01-01T00:00:00Z"}]})")});
  // A fatal assertion inside a helper only leaves the helper, so the test has to stop by itself
  // when the seeding failed.
  if (HasFatalFailure()) return;
  const fs::path fake = t::tree() / "fake";
  // The failure goes first on purpose: the second pass can only reserve the node if the first one
  // gave it back.
  for (int code : {3, 0}) {
    t::EnvScope env({{"JIV_BIN", t::fake_bin("jiv").string()},
                     {"JIV_FAKE_DIR", fake.string()},
                     {"FAKE_JIV_SPAWN_EXIT", code ? std::optional<std::string>(std::to_string(code)) : std::nullopt}});
    auto got = capture([] {
      return claude_live_route_with(
          live_inputs(), [](const std::optional<fs::path>&) { return listing({}); },
          [](const std::vector<std::string>&) {
            return ChildRun{1, {}, "mail is not this route's"};
          });
    });
    EXPECT_EQ(got.code, code) << got.err;
    // Read after the route has returned. The record is absent after code 3 and held under the
    // session's uuid after code 0.
    auto [state, record] = claims::status("node:n1", std::nullopt);
    if (code)
      EXPECT_FALSE(record) << "still reserved by " << record->holder;
    else
      EXPECT_TRUE(record && record->holder == "target-session:" + std::string(kUuid));
  }
}

// An idle session of the stand-in supervisor: a bare resume types "continue"
// into it over its control socket, and the transcript shows it.
TEST(LiveRoute, AnIdleSessionIsWokenOverItsControlSocket) {
  // Projects and daemon directories move into the test's tree, and the supervisor below is started
  // on that same daemon directory. The sender's identity is cleared so that it does not depend on
  // who runs the test.
  t::EnvScope env({{"JIV_CLAUDE_PROJECTS_DIR", (t::tree() / "projects").string()},
                   {"JIV_CLAUDE_DAEMON_DIR", (t::tree() / "d").string()},
                   {"JIV_HARNESS_NAME", std::nullopt},
                   {"JIV_HARNESS_SESSION_ID", std::nullopt}});
  claude_testing::FakeSupervisor sup(t::tree() / "d");
  ASSERT_TRUE(sup.up());
  auto short_id = sup.launch("c1", "start");
  ASSERT_TRUE(short_id);
  // The supervisor picks the session id itself, so the test reads it from the roster file to build
  // a matching row.
  auto roster = claude_roster::ClaudeRoster::load(t::tree() / "d" / "roster.json");
  ASSERT_TRUE(roster);
  const auto* worker = roster->find(*short_id);
  ASSERT_TRUE(worker);
  const std::string session = worker->session_id;
  Recorder rec;
  // Only the listing is scripted. The recorder's deliver seam writes no transcript, so text found
  // in one must have gone through the supervisor.
  rec.roster = listing({claude_roster::ClaudeAgentRow::make(*short_id, "idle")});
  auto in = live_inputs(Json{{"name", "c1"}, {"short_id", *short_id}, {"claude_session_uuid", session}});
  auto got = capture([&] { return claude_live_route_seams(in, rec.seams()); });
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, "c1 (" + *short_id + "): Idle -> delivered\n");
  std::string transcript;
  // Searches by file name, because the directory below projects is not fixed by the test.
  for (const auto& f : t::files_under(t::tree() / "projects"))
    if (f.filename() == session + ".jsonl") transcript = t::read_file(f);
  EXPECT_NE(transcript.find("continue"), std::string::npos) << transcript;
  auto events = resumed_events();
  EXPECT_NE(events.find("\"session_id\":\"" + session + "\""), std::string::npos) << events;
  EXPECT_NE(events.find("\"provider\":\"claude\""), std::string::npos) << events;
  // The delivery's claim stays with this process; another process is refused it.
  auto [state, claim] = claims::status("resume-attach:" + *short_id, std::nullopt);
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->holder, "resume:" + std::to_string(::getpid()));
}

// The route as the verb runs it, over the stand-ins alone: the listing of
// `claude agents --json --all` says what each session does.
struct StandIns {
  fs::path fake = t::tree() / "fake";
  t::EnvScope env;
  // Points both programs, the projects and the daemon at the test's tree. A test may create a
  // second one later to change the listing, as the parked test does once it knows the short id.
  explicit StandIns(const std::string& listing_json)
      : env({{"JIV_CLAUDE_BIN", t::fake_bin("claude").string()},
             {"JIV_BIN", t::fake_bin("jiv").string()},
             {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
             {"FAKE_CLAUDE_AGENTS_JSON", listing_json},
             {"JIV_CLAUDE_PROJECTS_DIR", (t::tree() / "projects").string()},
             {"JIV_CLAUDE_DAEMON_DIR", (t::tree() / "d").string()},
             {"JIV_HARNESS_NAME", std::nullopt},
             {"JIV_HARNESS_SESSION_ID", std::nullopt}}) {}
};

// Renders pairs of short id and state in the shape of the listing command's JSON: an object whose
// "agents" array has one background entry per pair.
std::string agents_json(const std::vector<std::pair<std::string, std::string>>& rows) {
  nlohmann::json agents = nlohmann::json::array();
  for (const auto& [short_id, state] : rows)
    agents.push_back({{"kind", "bg"}, {"short_id", short_id}, {"state", state}});
  return nlohmann::json{{"agents", agents}}.dump();
}

TEST(LiveRoute, ThroughTheStandInsAWorkingSessionIsMailedAndAFinishedOneReported) {
  // Three sessions in three states, so the route has to pick its row by short id and not by
  // position.
  StandIns s(agents_json({{"abcd1234", "working"}, {"0000beef", "idle"}, {"feed0000", "done"}}));
  t::write_file(s.fake / "answers" / "mail-send", "queued\ndelivered (hosted) into c1\n");
  auto in = live_inputs();
  in.message = "status?";
  auto working = capture([&] { return claude_live_route(in); });
  EXPECT_EQ(working.code, 0) << working.err;
  EXPECT_EQ(working.out,
            "jiv agents resume: 'c1' (abcd1234) is 'Working'; delivered live: delivered (hosted) into c1\n");
  // Without an answer file the send yields no line to quote, and so the expected message has
  // nothing between its two full stops.
  fs::remove(s.fake / "answers" / "mail-send");
  auto queued = capture([&] { return claude_live_route(in); });
  EXPECT_EQ(queued.code, 16);
  EXPECT_TRUE(
      queued.err.ends_with("is 'Working'; the message was NOT delivered live. . It lands at the session's "
                           "next turn boundary. Do not resend it.\n"))
      << queued.err;
  // Same listing, other row: the short id alone moves the route from mailing to reporting.
  auto done = capture([&] { return claude_live_route(live_inputs(claude_row("feed0000", kUuid))); });
  EXPECT_EQ(done.code, 0) << done.err;
  EXPECT_EQ(done.out, "c1 (feed0000): Done -> Done\n");
}

TEST(ParkedRoute, ThroughTheStandInsAFinishedSessionTheDaemonHostsGetsTheMessage) {
  // The directories must be in place before the supervisor starts, while the short id is known
  // only after the launch. So an empty listing serves until the real one can be written.
  StandIns pre("{}");
  claude_testing::FakeSupervisor sup(t::tree() / "d");
  ASSERT_TRUE(sup.up());
  auto short_id = sup.launch("c1", "start");
  ASSERT_TRUE(short_id);
  auto roster = claude_roster::ClaudeRoster::load(t::tree() / "d" / "roster.json");
  ASSERT_TRUE(roster);
  const std::string session = roster->find(*short_id)->session_id;
  // The listing calls the session finished although the supervisor still hosts it, which is the
  // case where a message goes in without a revival.
  StandIns s(agents_json({{*short_id, "Done"}}));
  auto in = parked_inputs(claude_row(*short_id, session));
  in.message = "one more thing";
  auto got = capture([&] {
    // Checked apart from the code, because a declined route also returns an outcome, and its code
    // alone would not show that the route took the request.
    auto r = parked_claude_route(in);
    EXPECT_TRUE(r.handled);
    return r.code;
  });
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.err, "jiv agents resume: delivered the message to c1 (" + *short_id + "); the transcript shows it.\n");
  std::string transcript;
  for (const auto& f : t::files_under(t::tree() / "projects"))
    if (f.filename() == session + ".jsonl") transcript = t::read_file(f);
  EXPECT_NE(transcript.find("one more thing"), std::string::npos) << transcript;
  // A session that is still idle is not parked: the verb goes on to the live route.
  StandIns idle(agents_json({{*short_id, "idle"}}));
  EXPECT_FALSE(parked_claude_route(in).handled);
}

// ---- The parked Claude route ---------------------------------------------

reentry::ReentryPlan respawn_plan(std::string mechanism = "respawn") {
  // Filled by hand so that the parked tests do not depend on how plans are resolved; node and
  // environment are set to be found again in the command.
  reentry::ReentryPlan p;
  p.mechanism = std::move(mechanism);
  p.name = "c1";
  p.session_id = kUuid;
  p.short_id = "abcd1234";
  p.cwd = t::tree().string();
  p.node = "n1";
  p.argv = {"claude", "--bg", "--resume", kUuid};
  p.env = {{"CLAUDE_CONFIG_DIR", (t::tree() / "cfg").string()}};
  return p;
}

TEST(ParkedRoute, DeclinesWhatIsNotAParkedClaudeSession) {
  using claude_roster::ClaudeAgentRow;
  // Each case changes one condition of the parked route and keeps the others valid, so a single
  // reason explains each refusal.
  struct Case {
    std::string name;
    ParkedInputs in;
    claude_roster::ClaudeAgentsSnapshot roster;
  };
  // Both changed inputs start from a request that the route would accept with the stopped roster.
  auto no_message = parked_inputs();
  no_message.message.reset();
  auto codex = parked_inputs();
  codex.harness = "codex";
  const auto stopped = listing({ClaudeAgentRow::make("abcd1234", "stopped")});
  for (const auto& c : std::vector<Case>{
           {"no message", no_message, stopped},
           {"codex", codex, stopped},
           {"no short id", parked_inputs(claude_row("")), stopped},
           {"upper-case uuid", parked_inputs(claude_row("abcd1234", "ABCD1234-0000-4000-8000-00000000C0DE")), stopped},
           {"not listed", parked_inputs(), listing({ClaudeAgentRow::make("ffff0000", "done")})},
           {"no state", parked_inputs(), listing({ClaudeAgentRow::make("abcd1234", std::nullopt)})},
           {"idle", parked_inputs(), listing({ClaudeAgentRow::make("abcd1234", "idle")})},
           {"working", parked_inputs(), listing({ClaudeAgentRow::make("abcd1234", "working")})},
       }) {
    Recorder rec;
    rec.roster = c.roster;
    auto got = capture([&] {
      auto r = parked_claude_route_with(c.in, rec.seams());
      // Declining is silent and not an error: the verb goes on to another route, so nothing may be
      // printed or started here.
      EXPECT_FALSE(r.handled) << c.name;
      return 0;
    });
    EXPECT_EQ(got.err, "") << c.name;
    // The daemon is not even asked, so the decision rests on the inputs and the listing alone.
    EXPECT_TRUE(rec.delivered_bodies.empty() && rec.runs.empty() && rec.daemon_checks == 0) << c.name;
  }
  // A declined route takes no claim.
  EXPECT_EQ(claims::status("resume-attach:abcd1234", std::nullopt).second, std::nullopt);
}

TEST(ParkedRoute, ASessionTheDaemonStillHostsIsDeliveredToWithoutARevival) {
  Recorder rec;
  rec.roster = listing({claude_roster::ClaudeAgentRow::make("abcd1234", "Stopped")});
  rec.daemon_answers = {true};
  rec.deliver_answers = {std::nullopt};
  // The uuid is padded with spaces and a newline; the event checked below must carry it trimmed.
  auto in = parked_inputs(claude_row("abcd1234", std::string("  ") + kUuid + "\n"));
  auto got = capture([&] { return parked_claude_route_with(in, rec.seams()).code; });
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.err, "jiv agents resume: delivered the message to c1 (abcd1234); the transcript shows it.\n");
  ASSERT_EQ(rec.delivered_bodies.size(), 1u);
  EXPECT_NE(rec.delivered_bodies[0].find("hello"), std::string::npos);
  // The daemon already hosts the session, so no command is run and the gate is not asked.
  EXPECT_TRUE(rec.runs.empty() && rec.gate_calls.empty());
  EXPECT_NE(resumed_events().find("\"session_id\":\"" + std::string(kUuid) + "\""), std::string::npos);

  // Not revived: a first "attach-failed" is the answer, with no second try.
  Recorder failing;
  failing.roster = rec.roster;
  failing.daemon_answers = {true};
  // The second answer would be a success, so the code 16 below shows that the second try was not
  // made.
  failing.deliver_answers = {"attach-failed", std::nullopt};
  auto failed = capture([&] { return parked_claude_route_with(in, failing.seams()).code; });
  EXPECT_EQ(failed.code, 16);
  EXPECT_EQ(failed.err,
            "jiv agents resume: c1 (abcd1234) is stopped; the message was NOT delivered (attach-failed).\n");
  EXPECT_EQ(failing.delivered_bodies.size(), 1u);
  EXPECT_TRUE(failing.sleeps.empty());
}

TEST(ParkedRoute, AFinishedSessionIsRevivedUntilTheDaemonListsItThenDeliveredTo) {
  Recorder rec;
  rec.roster = listing({claude_roster::ClaudeAgentRow::make("abcd1234", "DONE")});
  // Absent before the revival, then on the roster at the 15th check after it.
  rec.daemon_answers = std::vector<bool>(15, false);
  // Sixteen answers in all: the first belongs to the check before the revival, the other fifteen
  // to the polling after it.
  rec.daemon_answers.push_back(true);
  rec.plan_answer = respawn_plan();
  // A session that was just revived may not accept an attach yet, so this first failure is tried
  // again, unlike the same failure without a revival.
  rec.deliver_answers = {"attach-failed", std::nullopt};
  auto got = capture([&] { return parked_claude_route_with(parked_inputs(), rec.seams()).code; });
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.err,
            "jiv agents resume: revived and delivered the message to c1 (abcd1234); the transcript shows it.\n");
  // The gate ran for the row's resume id (a Claude row's short id).
  EXPECT_EQ(rec.gate_calls, std::vector<std::string>{"c1/abcd1234"});
  ASSERT_EQ(rec.runs.size(), 1u);
  const auto& cmd = rec.runs[0];
  EXPECT_EQ(cmd.program, "claude");
  // The program is taken off the front of the plan's argv, and the rest is passed on in order.
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"--bg", "--resume", kUuid}));
  EXPECT_EQ(cmd.cwd, t::tree());
  EXPECT_EQ(cmd.env.at("JIV_NODE"), "n1");
  EXPECT_EQ(cmd.env.at("CLAUDE_CONFIG_DIR"), (t::tree() / "cfg").string());
  EXPECT_EQ(cmd.env.at("JIV_HARNESS_SESSION_ID"), kUuid);
  // One check before the revival and fifteen after it, the last of which finds the worker.
  EXPECT_EQ(rec.daemon_checks, 16u);
  // 14 one-second waits for the roster, then one before the second delivery.
  ASSERT_EQ(rec.sleeps.size(), 15u);
  // The waits lie between the checks, so fifteen checks need 14, and the retry of the delivery
  // adds the fifteenth.
  for (auto s : rec.sleeps) EXPECT_EQ(s, std::chrono::seconds(1));
  EXPECT_EQ(rec.delivered_bodies.size(), 2u);
  // The revival holds the session and the delivery holds the attach.
  EXPECT_EQ(claims::status("session:" + std::string(kUuid), std::nullopt).second->holder,
            "resume:" + std::to_string(::getpid()));
  EXPECT_EQ(claims::status("resume-attach:abcd1234", std::nullopt).second->holder,
            "resume:" + std::to_string(::getpid()));
  // One journal entry: the failed first attempt wrote none.
  auto events = resumed_events();
  EXPECT_EQ(std::count(events.begin(), events.end(), '\n'), 1) << events;
}

// Each step of a revival can fail: the plan, its mechanism, its command, the start, the exit and
// the return to the daemon. Nothing may be delivered after any of them, and the claims must go
// back.
TEST(ParkedRoute, AFailedRevivalDeliversNothing) {
  struct Case {
    std::string name;
    Result<reentry::ReentryPlan, std::string> plan;
    Result<WaitedRun, std::string> run;
    int code;
    std::string err;
  };
  // A plan can resolve and still name no command; that is refused with 3, like a plan that was not
  // resolved at all.
  auto empty_argv = respawn_plan();
  empty_argv.argv.clear();
  const std::string p = "jiv agents resume: ";
  // Cases that end before the command carry WaitedRun{0}, so a route that wrongly ran it would see
  // success and print something else. A run without a code is reported as "signal".
  for (const auto& c : std::vector<Case>{
           {"plan refused", Err(std::string("no registry row named c1")), WaitedRun{0}, 3,
            p + "refused: no registry row named c1\n"},
           {"foreground", respawn_plan("attach"), WaitedRun{0}, 16,
            p + "c1 (abcd1234) comes back on a foreground pane (attach), so the message was NOT delivered. Run jiv "
                "agents resume c1 without -m first, then send it again.\n"},
           {"no command", empty_argv, WaitedRun{0}, 3,
            p + "refused: the re-entry plan for c1 names no command to run\n"},
           {"cannot start", respawn_plan("bg-resume"), Err(std::string("Permission denied")), 16,
            p + "failed to plan argv run: Permission denied\n"},
           {"signal", respawn_plan(), WaitedRun{std::nullopt}, 16,
            p + "claude --bg --resume " + kUuid + " for c1 exited signal; the message was NOT delivered.\n"},
           {"exit 5", respawn_plan(), WaitedRun{5}, 16,
            p + "claude --bg --resume " + kUuid + " for c1 exited 5; the message was NOT delivered.\n"},
           {"never listed", respawn_plan(), WaitedRun{0}, 16,
            p + "respawned c1, but it did not come back on the claude daemon roster within 15s. The message was NOT "
                "delivered.\n"},
       }) {
    // daemon_answers stays empty, so the daemon never hosts the session and every case has to try
    // the revival.
    Recorder rec;
    rec.roster = listing({claude_roster::ClaudeAgentRow::make("abcd1234", "failed")});
    rec.plan_answer = c.plan;
    rec.run_answer = c.run;
    auto got = capture([&] { return parked_claude_route_with(parked_inputs(), rec.seams()).code; });
    EXPECT_EQ(got.code, c.code) << c.name;
    EXPECT_EQ(got.err, c.err) << c.name;
    EXPECT_TRUE(rec.delivered_bodies.empty()) << c.name;
    // The session claim the revival took goes back, under the id it was taken by.
    ASSERT_EQ(rec.releases.size(), 1u) << c.name;
    EXPECT_EQ(rec.releases[0].first, kUuid) << c.name;
    if (c.name == "never listed") {
      // The full budget: 15 checks after the revival with 14 one-second waits between them, then
      // the route gives up.
      EXPECT_EQ(rec.daemon_checks, 16u);  // one before the revival, 15 after
      EXPECT_EQ(rec.sleeps.size(), 14u);
    }
  }
}

// Through the real release: the session claim and the node the gate took are free again.
TEST(ParkedRoute, AFailedRevivalGivesBackWhatItTook) {
  // The holder is built on the short id, the id that this route passes to the gate.
  const std::string holder = "target-session:abcd1234";
  claims::AcquireOpts opts;
  opts.ttl_ms = 900'000;
  opts.pid = static_cast<std::int32_t>(::getpid());
  // Plays the gate's part by really taking the node, since the recorder's gate only reports a
  // verdict. This process is the holder, so the claim counts as live.
  ASSERT_TRUE(claims::acquire_with_session_witness("node:n1", holder, opts, nullptr).acquired());
  Recorder rec;
  rec.roster = listing({claude_roster::ClaudeAgentRow::make("abcd1234", "failed")});
  // Must name the same holder and key as the claim above, or the release would have nothing of its
  // own to give back.
  rec.gate_answer = {false, 0, {holder, {"node:n1"}}};
  rec.plan_answer = respawn_plan();
  rec.run_answer = WaitedRun{5};
  RouteSeams seams = rec.seams();
  // The real release replaces the recording one, so the result is read from the claim store and
  // not from rec.releases.
  seams.release = resume_gate::release_revival_claims;
  EXPECT_EQ(capture([&] { return parked_claude_route_with(parked_inputs(), seams).code; }).code, 16);
  // The claim by uuid was taken by the route and the one on the node by the test; both must be
  // gone after the failed run.
  EXPECT_EQ(claims::status("session:" + std::string(kUuid), std::nullopt).second, std::nullopt);
  EXPECT_EQ(claims::status("node:n1", std::nullopt).second, std::nullopt);
}

TEST(ParkedRoute, AGateRefusalLeavesNoSessionClaim) {
  Recorder rec;
  rec.roster = listing({claude_roster::ClaudeAgentRow::make("abcd1234", "blocked")});
  // The plan below is valid, so the refusal can only come from the gate, and its code 17 is passed
  // on.
  rec.gate_answer = {true, 17, {}};
  rec.plan_answer = respawn_plan();
  EXPECT_EQ(capture([&] { return parked_claude_route_with(parked_inputs(), rec.seams()).code; }).code, 17);
  EXPECT_TRUE(rec.runs.empty() && rec.delivered_bodies.empty() && rec.releases.empty());
  // Checked in the claim store itself: a claim left behind would refuse the next process that
  // tries to resume this session.
  EXPECT_EQ(claims::status("session:" + std::string(kUuid), std::nullopt).second, std::nullopt);
}

TEST(ParkedRoute, ASessionAnotherWriterHoldsIsNotRevived) {
  const std::string session = kUuid;
  // A separate process has to hold the claim, because this process claiming twice would be let
  // through.
  Contenders other(1, session);
  // Shows that the other process has won the claim before the route starts; without this the route
  // might simply come first.
  ASSERT_EQ(other.codes, std::vector<int>{0});
  Recorder rec;
  rec.roster = listing({claude_roster::ClaudeAgentRow::make("abcd1234", "stopped")});
  rec.plan_answer = respawn_plan();
  auto got = capture([&] { return parked_claude_route_with(parked_inputs(), rec.seams()).code; });
  // The same code that the claim functions return, passed through without a command having been
  // run.
  EXPECT_EQ(got.code, 11);
  EXPECT_TRUE(got.err.starts_with("jiv agents resume: session " + session + " is held live by another writer"))
      << got.err;
  EXPECT_TRUE(rec.runs.empty() && rec.delivered_bodies.empty());
}

}  // namespace
}  // namespace jiv::resume_wake
