/*
 * Checks the state ladder, the `detect explain` text and the `wait` verb against rows that the
 * tests build themselves. One table of cases drives both `effective_state` and `run_detect`, so a
 * change to a rung has to keep the state and its explanation in step. Except where the ladder is
 * called directly, rows go through the registry file of the home taken from the environment, and
 * the verbs read them back from there. The wait tests script the transcript probe through `run`,
 * and the last one replaces it with a fake server on the daemon's socket. Ladder ages are measured
 * from `kNow`; the wait tests leave the clock alone and use reports without a ttl, which cannot
 * lapse.
 */
#include "evidence/wait/wait.h"

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "base/time_text/time_text.h"
#include "evidence/truth_probe/truth_probe.h"
#include "evidence/wait/detect.h"
#include "fakes/frame_server.h"
#include "home/paths/paths.h"
#include "registry/state/update.h"

namespace jiv::wait {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using namespace std::chrono_literals;
using state::AgentStatus;
using state::InsideLegState;
using Strings = std::vector<std::string>;

// 2026-01-01T00:00:10Z
constexpr uint64_t kNow = 1767225610;

// Stamp of the moment `secs` before `kNow`, so `ago(10)` is midnight exactly. The subtraction is
// unsigned: a stamp in the future cannot be had from a negative argument and is built from `kNow +
// 50` directly.
std::string ago(uint64_t secs) { return time_text::rfc3339_like_from_secs(kNow - secs); }

// The ttl is in milliseconds while `ago` counts seconds, so `ago(10)` with a ttl of 10000 sits
// exactly on the limit. The default seq of 3 is quoted in the expected `detect` lines; changing it
// breaks them.
state::InsideLegReport leg(InsideLegState s, std::string at, std::optional<uint64_t> ttl, uint64_t seq = 3) {
  state::InsideLegReport r;
  r.state = s;
  r.seq = seq;
  r.received_at = std::move(at);
  r.ttl_ms = ttl;
  return r;
}

// The rule name and seq 9 are fixed because the expected `detect` lines quote them. The state is
// free text here, not an enum as in the inside-leg report, which lets cases pass words the ladder
// does not know.
state::ScreenStateReport screen(std::string s, std::string at, std::optional<uint64_t> ttl) {
  state::ScreenStateReport r;
  r.state = std::move(s);
  r.rule = "idle_prompt";
  r.seq = 9;
  r.at = std::move(at);
  r.ttl_ms = ttl;
  return r;
}

// A row with neither report, which the ladder settles by liveness or, for an ended status, by
// exit. Tests add the evidence they need. The codex harness matters: a hook's done on such a row
// is accepted without asking the transcript.
state::RegistryEntry row(std::string name, AgentStatus status = AgentStatus::Live) {
  state::RegistryEntry e;
  e.name = std::move(name);
  e.cwd = "/w";
  e.harness = "codex";
  e.harness_session_id = "sid-" + e.name;
  e.status = status;
  return e;
}

// A Claude row whose hook reported done, for good.
state::RegistryEntry hook_done_claude(std::string name, std::string session) {
  auto r = row(std::move(name));
  // On a Claude row `wait` takes the hook's done only as a candidate until the transcript agrees.
  // The session id set next is the handle the probe is asked about.
  r.harness = "claude";
  r.harness_session_id = std::move(session);
  // "old" is no readable time, but without a ttl the age decides nothing, so the report holds at
  // every poll whatever the clock says.
  r.inside_leg = leg(InsideLegState::Done, "old", std::nullopt);
  return r;
}

// Replaces the whole agent list instead of adding to it. `put_rows({})` therefore leaves a
// readable registry with no rows, which is how a test makes an agent vanish in the middle of a
// wait.
void put_rows(const std::vector<state::RegistryEntry>& rows) {
  ASSERT_OK(state::update_registry(paths::AgentsHome::from_env().registry_json(), [&](state::Registry& r) {
    r.agents = rows;
  }));
}

// One row of each shape the ladder tells apart, with its effective state and the
// line `detect explain` prints for it.
struct LadderCase {
  // Doubles as the agent name in the registry, so it must be unique among the cases: a name that
  // selects two rows selects nothing.
  std::string name;
  AgentStatus status = AgentStatus::Live;
  std::optional<state::InsideLegReport> inside_leg;
  std::optional<state::ScreenStateReport> screen_state;
  WaitState state;
  std::string authority, detect;
};

// The cases pin the edges of each rung. A Failed status is not an exit, so the hook still decides.
// A report aged exactly its ttl (10s against 10000ms) holds, and one second more lapses it. A
// stamp 50s ahead counts as age 0 and holds even with a ttl of 0. A screen word other than
// lower-case "working" or "blocked" gives Idle, yet the screen stays the authority.
std::vector<LadderCase> ladder_cases() {
  // Only half a second old at `kNow`, against a ttl of ten minutes, but the fraction makes the
  // stamp unparseable. With a ttl an age that cannot be told counts as lapsed; without one, as in
  // "hook-no-ttl", the report holds.
  const std::string fraction = "2026-01-01T00:00:09.500Z";
  return {
      {"exited", AgentStatus::Exited, leg(InsideLegState::Working, ago(0), 60000), screen("working", ago(0), 60000),
       WaitState::Done, "exit", "authority: pane-exit (status Exited)"},
      {"dead", AgentStatus::PermanentDead, std::nullopt, std::nullopt, WaitState::Done, "exit",
       "authority: pane-exit (status PermanentDead)"},
      {"failed", AgentStatus::Failed, leg(InsideLegState::Blocked, ago(4), 60000), std::nullopt, WaitState::Blocked,
       "hook", "authority: hook (inside-leg report: state Blocked, seq 3, age 4s)"},
      {"hook-edge", AgentStatus::Live, leg(InsideLegState::Done, ago(10), 10000), std::nullopt, WaitState::Done, "hook",
       "authority: hook (inside-leg report: state Done, seq 3, age 10s)"},
      {"hook-no-ttl", AgentStatus::Live, leg(InsideLegState::Working, "yesterday", std::nullopt),
       screen("blocked", ago(0), 60000), WaitState::Working, "hook",
       "authority: hook (inside-leg report: state Working, seq 3, age unparseable stamp \"yesterday\")"},
      {"hook-future", AgentStatus::Live, leg(InsideLegState::Done, time_text::rfc3339_like_from_secs(kNow + 50), 0),
       std::nullopt, WaitState::Done, "hook", "authority: hook (inside-leg report: state Done, seq 3, age 0s)"},
      // A lapsed hook report keeps the screen rung off, however fresh the screen is.
      {"hook-lapsed", AgentStatus::Live, leg(InsideLegState::Working, ago(11), 10000, 7),
       screen("working", ago(0), 60000), WaitState::Idle, "liveness",
       "authority: liveness (hook report lapsed: seq 7, age 11s; row is hook-capable so the screen-manifest rung "
       "stays off)"},
      {"hook-fraction", AgentStatus::Live, leg(InsideLegState::Working, fraction, 600000), std::nullopt,
       WaitState::Idle, "liveness",
       "authority: liveness (hook report lapsed: seq 3, age unparseable stamp \"2026-01-01T00:00:09.500Z\"; row is "
       "hook-capable so the screen-manifest rung stays off)"},
      {"screen-working", AgentStatus::Idle, std::nullopt, screen("working", ago(2), 5000), WaitState::Working,
       "screen", "authority: screen-manifest (rule \"idle_prompt\" -> state \"working\", seq 9, age 2s, ttl 5000ms)"},
      {"screen-blocked", AgentStatus::Live, std::nullopt, screen("blocked", ago(2), 5000), WaitState::Blocked, "screen",
       "authority: screen-manifest (rule \"idle_prompt\" -> state \"blocked\", seq 9, age 2s, ttl 5000ms)"},
      {"screen-waiting", AgentStatus::Live, std::nullopt, screen("waiting", "not a stamp", std::nullopt),
       WaitState::Idle, "screen",
       "authority: screen-manifest (rule \"idle_prompt\" -> state \"waiting\", seq 9, age unparseable stamp \"not a "
       "stamp\", ttl none)"},
      {"screen-capital", AgentStatus::Live, std::nullopt, screen("Working", ago(2), 5000), WaitState::Idle, "screen",
       "authority: screen-manifest (rule \"idle_prompt\" -> state \"Working\", seq 9, age 2s, ttl 5000ms)"},
      {"screen-lapsed", AgentStatus::Busy, std::nullopt, screen("working", ago(6), 5000), WaitState::Idle, "liveness",
       "authority: liveness (scrape verdict lapsed: rule \"idle_prompt\", age 6s)"},
      {"bare", AgentStatus::Busy, std::nullopt, std::nullopt, WaitState::Idle, "liveness",
       "authority: liveness (no hook report, no scrape verdict)"},
  };
}

// Keeps the order of `ladder_cases`, because the ladder test pairs row i with case i.
std::vector<state::RegistryEntry> ladder_rows() {
  std::vector<state::RegistryEntry> rows;
  for (const auto& c : ladder_cases()) {
    auto r = row(c.name, c.status);
    r.inside_leg = c.inside_leg;
    r.screen_state = c.screen_state;
    rows.push_back(std::move(r));
  }
  return rows;
}

TEST(EffectiveState, TheLadderPicksOneRung) {
  auto rows = ladder_rows();
  auto cases = ladder_cases();
  for (size_t i = 0; i < rows.size(); ++i) {
    // Compares the authority as well as the state, since different rungs can agree on the state:
    // "screen-waiting" and "screen-lapsed" are both Idle, the first by screen, the second by
    // liveness.
    EXPECT_EQ(effective_state(rows[i], kNow), (Effective{cases[i].state, cases[i].authority})) << cases[i].name;
  }
}

TEST(Detect, NamesTheDecidingRungAndWhyTheOthersDoNot) {
  put_rows(ladder_rows());
  // `run_detect` is given no time, so the clock is held at `kNow`; otherwise the ages in the
  // expected lines, such as "age 4s", would drift.
  time_text::testing::FixedClock clock(time_text::Clock::from_time_t(static_cast<time_t>(kNow)));
  for (const auto& c : ladder_cases()) {
    // A third word is ignored.
    const Strings args{"explain", c.name, "extra"};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(scrape::detect::run_detect(args), 0) << c.name;
    // The whole output is compared. "provider codex" is the harness that `row` sets on each of
    // these rows.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "agent: " + c.name + " (provider codex)\n" + c.detect + "\n");
  }
}

TEST(Detect, UsageMissingAgentsAndTheRegistry) {
  auto legacy = row("old");
  // With no harness, the provider shown comes from `legacy_provider`, hence "provider claude" in
  // the last case.
  legacy.harness.reset();
  legacy.legacy_provider = "claude";
  legacy.harness_session_id = "22222222-2222-4333-8444-555555555555";
  // Two rows sharing one alias make "twin" ambiguous. An ambiguous name is reported just like an
  // unknown one; neither row is preferred.
  auto twin1 = row("t1"), twin2 = row("t2");
  twin1.aliases = {"twin"};
  twin2.aliases = {"twin"};
  put_rows({legacy, twin1, twin2});
  struct Case {
    Strings args;
    int code;
    std::string out, err;
  };
  // An unknown word before the agent is a usage error (2) even though "old" exists, while a
  // well-formed request for an agent that cannot be selected exits 1.
  const Case cases[] = {
      {{}, 2, "", "usage: jiv-agents detect explain <agent>\n"},
      {{"explain"}, 2, "", "usage: jiv-agents detect explain <agent>\n"},
      {{"show", "old"}, 2, "", "usage: jiv-agents detect explain <agent>\n"},
      {{"explain", "nobody"}, 1, "", "jiv-agents: detect: no such agent: nobody\n"},
      {{"explain", "twin"}, 1, "", "jiv-agents: detect: no such agent: twin\n"},
      {{"explain", "old"}, 0, "agent: old (provider claude)\nauthority: liveness (no hook report, no scrape verdict)\n",
       ""},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(scrape::detect::run_detect(c.args), c.code);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
  }
}

// A wait run's exit code and output, with the transcript probe's calls.
struct Ran {
  // -1 is none of the verb's exit codes, so a result that was never filled in cannot pass for one.
  int code = -1;
  std::string out, err;
  // The handle asked about and the time limit given, in call order.
  std::vector<std::pair<std::string, std::chrono::steady_clock::duration>> probes;
};

using Answer = std::function<std::optional<truth_probe::TruthProbe>(int call)>;

// Runs the verb with a scripted probe. The call is recorded before `answer` runs, so `answer` sees
// 1 on the first call, 2 on the second. Without an `answer` the probe gives nothing, as when no
// probe could reply.
Ran run(const Strings& args, const Answer& answer = {}) {
  Ran r;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  r.code = run_wait_with_timed_probe(args, [&](const std::string& handle, std::chrono::steady_clock::duration limit) {
    r.probes.emplace_back(handle, limit);
    return answer ? answer(static_cast<int>(r.probes.size())) : std::nullopt;
  });
  r.out = ::testing::internal::GetCapturedStdout();
  r.err = ::testing::internal::GetCapturedStderr();
  return r;
}

std::optional<truth_probe::TruthProbe> says(std::string s) {
  truth_probe::TruthProbe p;
  p.state = std::move(s);
  return p;
}

TEST(Wait, ArgumentErrorsExitTwoBeforeAnyRead) {
  // Parsing faults win over missing options: "a --jsn" complains of the flag, not of the absent
  // --state. A single dash does not make a flag, so in "-x -y" the first word is taken as the
  // agent and the second is one too many. 18446744073709551616 is 2^64, one past the largest
  // 64-bit value, and is refused instead of wrapping to 0.
  const std::pair<Strings, std::string> cases[] = {
      {{}, "jiv-agents: wait requires --agent <name>\n"},
      {{"--agent"}, "jiv-agents: --agent needs a value\n"},
      {{"--agent", "a", "--state"}, "jiv-agents: --state needs a value\n"},
      {{"--agent", "a"}, "jiv-agents: wait requires --state idle|blocked|done\n"},
      {{"--agent", "a", "--state", "working"}, "jiv-agents: wait --state must be idle|blocked|done\n"},
      {{"--state", "done"}, "jiv-agents: wait requires --agent <name>\n"},
      {{"a", "b", "--state", "done"}, "jiv-agents: wait: unexpected argument: b\n"},
      {{"--agent", "a", "b"}, "jiv-agents: wait: unexpected argument: b\n"},
      {{"-x", "-y"}, "jiv-agents: wait: unexpected argument: -y\n"},
      {{"a", "--jsn"}, "jiv-agents: wait: unknown flag: --jsn\n"},
      {{"a", "--"}, "jiv-agents: wait: unknown flag: --\n"},
      {{"a", "--timeout-ms"}, "jiv-agents: --timeout-ms needs a numeric value\n"},
      {{"a", "--timeout-ms", "-5"}, "jiv-agents: --timeout-ms needs a numeric value\n"},
      {{"a", "--timeout-ms", "5s"}, "jiv-agents: --timeout-ms needs a numeric value\n"},
      {{"a", "--timeout-ms", "+"}, "jiv-agents: --timeout-ms needs a numeric value\n"},
      {{"a", "--timeout-ms", "++5"}, "jiv-agents: --timeout-ms needs a numeric value\n"},
      {{"a", "--timeout-ms", " 5"}, "jiv-agents: --timeout-ms needs a numeric value\n"},
      {{"a", "--timeout-ms", "18446744073709551616"}, "jiv-agents: --timeout-ms needs a numeric value\n"},
  };
  for (const auto& [args, err] : cases) {
    auto r = run(args);
    EXPECT_EQ(r.code, 2) << err;
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
  }
  // No registry was opened for any of them.
  EXPECT_FALSE(fs::exists(paths::AgentsHome::from_env().registry_json()));
}

TEST(Wait, OneObservationDecides) {
  auto codex = row("x1");
  // Done by hook on a codex row: reached at once, with no probe call.
  codex.inside_leg = leg(InsideLegState::Done, "old", std::nullopt);
  const auto claude = hook_done_claude("c1", "11111111-2222-4333-8444-555555555555");
  auto legacy = claude;
  legacy.name = "c2";
  // Recognised as Claude by `legacy_provider` alone, so its done must be confirmed by the
  // transcript too.
  legacy.harness.reset();
  legacy.legacy_provider = "claude";
  legacy.harness_session_id = "22222222-2222-4333-8444-555555555555";
  auto unbound = claude;
  unbound.name = "c3";
  // An empty session id leaves no handle to ask about, and the log path does not stand in for one.
  // The probe is never called and the done stays unconfirmed, even though the scripted transcript
  // would say "done".
  unbound.harness_session_id = "";
  unbound.log_path = "/w/c3.log";
  auto gone = row("e1", AgentStatus::Exited);
  gone.harness = "claude";
  gone.short_id = "ab12";
  auto waiting = row("s1");
  // An unknown screen word reads as Idle by the screen rung, which satisfies a wait for idle.
  waiting.screen_state = screen("waiting", "old", std::nullopt);
  auto twin1 = row("t1"), twin2 = row("t2");
  twin1.aliases = {"twin"};
  twin2.aliases = {"twin"};
  put_rows({codex, claude, legacy, unbound, gone, waiting, twin1, twin2});
  const std::string sid = *claude.harness_session_id;
  struct Case {
    Strings args;
    // The state the probe reports at each call; nullopt makes the probe fail, shown as
    // "unknown/probe-failed".
    std::optional<std::string> transcript;
    int code;
    std::string out, err;
    size_t probes;
  };
  // A timeout of 0 still allows one full observation, probe included, before exit 124; "+0" parses
  // as the same value. When the transcript confirms, it becomes the authority and the hook is kept
  // as `candidate_authority`. An ambiguous or unknown name ends with 13 without waiting.
  const Case cases[] = {
      {{"x1", "--state", "done"}, std::nullopt, 0, "x1 is done (via hook)\n", "", 0},
      {{"--agent", "x1", "--state", "done", "-J"}, std::nullopt, 0, R"({"state":"done","authority":"hook"})" "\n", "",
       0},
      {{"--agent", "c1", "--state", "done", "--json"}, "done", 0,
       R"({"state":"done","authority":"transcript","candidate_authority":"hook"})" "\n", "", 1},
      {{"--agent", "c2", "--state", "done"}, "done", 0, "c2 is done (authority=transcript; candidate_authority=hook)\n",
       "", 1},
      {{"--agent", "c1", "--state", "done", "--timeout-ms", "0"}, "working", 124, "",
       "jiv-agents: wait timed out after 0ms (agent c1 last observed: done (candidate_authority=hook, "
       "transcript=working), wanted: done)\n",
       1},
      {{"--agent", "c1", "--state", "done", "--timeout-ms", "+0"}, std::nullopt, 124, "",
       "jiv-agents: wait timed out after 0ms (agent c1 last observed: done (candidate_authority=hook, "
       "transcript=unknown/probe-failed), wanted: done)\n",
       1},
      {{"--agent", "c3", "--state", "done", "--timeout-ms", "0"}, "done", 124, "",
       "jiv-agents: wait timed out after 0ms (agent c3 last observed: done (candidate_authority=hook, "
       "transcript=unknown; no handle), wanted: done)\n",
       0},
      // An exit needs no transcript, even on a Claude row; its short id names it too.
      {{"--agent", "ab12", "--state", "done"}, std::nullopt, 0, "ab12 is done (via exit)\n", "", 0},
      {{"--agent", "e1", "--state", "idle", "--timeout-ms", "0"}, std::nullopt, 124, "",
       "jiv-agents: wait timed out after 0ms (agent e1 last observed: done (candidate_authority=exit), wanted: idle)\n",
       0},
      {{"--agent", "s1", "--state", "idle", "--json"}, std::nullopt, 0, R"({"state":"idle","authority":"screen"})" "\n",
       "", 0},
      {{"--agent", "twin", "--state", "idle"}, std::nullopt, 13, "", "jiv-agents: no such agent: twin\n", 0},
      {{"--agent", "nobody", "--state", "idle"}, std::nullopt, 13, "", "jiv-agents: no such agent: nobody\n", 0},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, [&](int) { return c.transcript ? says(*c.transcript) : std::nullopt; });
    EXPECT_EQ(r.code, c.code) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // Exact counts show when the transcript is left alone: for codex rows, exits, missing handles
    // and names that select nothing.
    ASSERT_EQ(r.probes.size(), c.probes) << c.args[1];
    for (const auto& [handle, limit] : r.probes) EXPECT_LE(limit, std::chrono::steady_clock::duration(30s));
  }
  // Without a deadline the probe gets five seconds.
  auto r = run({"c1", "--state", "done", "--timeout-ms", "18446744073709551615"}, [](int) { return says("done"); });
  // The timeout is 2^64-1 milliseconds, the largest value that parses. It has to be taken as no
  // deadline; added to the current time as it stands it would overflow.
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(r.probes.size(), 1u);
  // The probe is asked by session id, not by the agent name typed.
  EXPECT_EQ(r.probes[0].first, sid);
  EXPECT_EQ(r.probes[0].second, std::chrono::steady_clock::duration(5s));
}

TEST(Wait, EveryPollReadsTheRegistryAgain) {
  const auto claude = hook_done_claude("c1", "sess-1");
  put_rows({claude});
  // The transcript disagrees until its third look; the wait goes on meanwhile.
  auto r = run({"c1", "--state", "done"}, [](int call) { return says(call < 3 ? "working" : "done"); });
  EXPECT_EQ(r.code, 0) << r.err;
  // Calls 1 and 2 say "working" and call 3 says "done", so a disagreement costs another poll and
  // does not end the wait.
  EXPECT_EQ(r.probes.size(), 3u);
  // The first probe's answer lands an exit in the registry: the next poll sees it.
  r = run({"c1", "--state", "done"}, [&](int) {
    // The copy keeps its done hook report, so the "via exit" below also shows that the exit rung
    // outranks the hook.
    auto gone = claude;
    gone.status = AgentStatus::Exited;
    put_rows({gone});
    // Rejects the hook's done for this poll, which forces the next one, where the exit just
    // written is read.
    return says("working");
  });
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "c1 is done (via exit)\n");
  // The second poll ends on the exit without another probe.
  EXPECT_EQ(r.probes.size(), 1u);
  // The row is removed between polls: the wait ends as for a name never known.
  put_rows({claude});
  r = run({"c1", "--state", "done"}, [&](int) {
    put_rows({});
    return std::nullopt;
  });
  EXPECT_EQ(r.code, 13);
  EXPECT_EQ(r.err, "jiv-agents: no such agent: c1\n");
}

TEST(Wait, NothingIsWrittenWhereNoRegistryIs) {
  // Taken before either verb runs and with no rows put in place, so a store or lock file created
  // by a mere read would show in the comparison at the end.
  const auto before = t::files_under(t::tree());
  auto r = run({"nobody", "--state", "idle"});
  EXPECT_EQ(r.code, 13);
  EXPECT_EQ(r.err, "jiv-agents: no such agent: nobody\n");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(scrape::detect::run_detect(Strings{"explain", "nobody"}), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "jiv-agents: detect: no such agent: nobody\n");
  EXPECT_EQ(t::files_under(t::tree()), before);
}

TEST(Wait, AnUnreadableRegistryEndsTheWait) {
  // A registry that exists but does not decode is an error (1), unlike an absent one, which reads
  // as having no rows and gives 13.
  t::write_file(paths::AgentsHome::from_env().registry_json(), "{not json");
  auto r = run({"c1", "--state", "done"});
  EXPECT_EQ(r.code, 1);
  // Only the start of the message is checked; the rest is the text of the failed read.
  EXPECT_EQ(r.err.rfind("jiv-agents: wait: ", 0), 0u) << r.err;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(scrape::detect::run_detect(Strings{"explain", "c1"}), 1);
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("jiv-agents: detect: registry read failed: ", 0), 0u) << err;
}

// The real verb asks the daemon's socket for the transcript truth and never starts a daemon.
TEST(Wait, TheTranscriptTruthComesOverTheSocket) {
  const auto claude = hook_done_claude("c1", "sess-1");
  put_rows({claude});
  const fs::path sock = paths::AgentsHome::from_env().supervisor_sock();
  // The one-second timeout bounds the two runs below in which no answer ever comes.
  const Strings args{"--agent", "c1", "--state", "done", "--json", "--timeout-ms", "1000"};
  // Calls `run_wait` itself, since `run` would put a scripted probe in place of the socket.
  // `probes` therefore stays empty here, and requests are counted on the server.
  auto capture = [&] {
    Ran r;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    r.code = run_wait(args);
    r.out = ::testing::internal::GetCapturedStdout();
    r.err = ::testing::internal::GetCapturedStderr();
    return r;
  };
  {
    // Each server lives in its own block, so the first is gone before the next one takes the same
    // socket path.
    fakes::FrameServer server(sock, fakes::FrameServer::Mode::ok, [](const std::string& handle) {
      return nlohmann::ordered_json{{"handle", handle}, {"state", "done"}, {"reachability", "reachable"}};
    });
    auto r = capture();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, R"({"state":"done","authority":"transcript","candidate_authority":"hook"})" "\n");
    ASSERT_EQ(server.requests().size(), 1u);
    // The row's session id travels as the only entry of the handle list.
    EXPECT_NE(server.requests()[0].find(R"("handles":["sess-1"])"), std::string::npos) << server.requests()[0];
  }
  {
    fakes::FrameServer server(sock, fakes::FrameServer::Mode::silent);
    auto r = capture();
    EXPECT_EQ(r.code, 124);
    // The socket's wait takes the time left in whole milliseconds, so whether the
    // local answer still fits after it ("unknown") or not ("unknown/probe-failed")
    // turns on the fraction left over; either way the silent daemon is not believed.
    const std::string head =
        "jiv-agents: wait timed out after 1000ms (agent c1 last observed: done (candidate_authority=hook, ";
    const std::string tail = "), wanted: done)\n";
    EXPECT_TRUE(r.err == head + "transcript=unknown/probe-failed" + tail || r.err == head + "transcript=unknown" + tail)
        << r.err;
    // A request did arrive, so the timeout comes from a daemon that heard and kept silent, not
    // from a failed connection. More than one is allowed, as the wait may poll again.
    EXPECT_GE(server.requests().size(), 1u);
  }
  // Clears a leftover socket file; nothing happens if it is already gone. With nobody to ask, the
  // hook's done stays unconfirmed and the wait times out.
  fs::remove(sock);
  EXPECT_EQ(capture().code, 124);
  EXPECT_FALSE(fs::exists(sock)) << "no daemon was started";
}

}  // namespace
}  // namespace jiv::wait
