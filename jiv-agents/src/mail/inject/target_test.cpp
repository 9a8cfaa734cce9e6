#include "mail/inject/target.h"

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "journal/events/events.h"
#include "registry/state/update.h"
#include "store/store_conn/store_conn.h"

namespace jiv::mail_inject {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using namespace std::chrono_literals;
using state::InsideLegState;

// 2026-01-01T00:00:10Z
constexpr std::int64_t kNowMs = 1767225610000;
constexpr char kSession[] = "3f2a9c1e-0b4d-4c6f-8e2a-1234567890ab";

std::string stamp(std::int64_t ms) {
  return time_text::rfc3339_ms(time_text::Clock::time_point(std::chrono::milliseconds(ms)));
}

fs::path registry() { return paths::AgentsHome::from_env().registry_json(); }
fs::path projects() { return t::tree() / "projects"; }

state::RegistryEntry claude_row(std::optional<state::InsideLegReport> leg) {
  state::RegistryEntry e;
  e.name = "w1";
  e.cwd = "/w";
  e.harness = "claude";
  e.harness_session_id = kSession;
  e.status = state::AgentStatus::Live;
  e.inside_leg = std::move(leg);
  return e;
}

state::InsideLegReport leg(InsideLegState s, std::int64_t at_ms, std::optional<std::string> reason = {}) {
  state::InsideLegReport r;
  r.state = s;
  r.seq = 1;
  r.reason = std::move(reason);
  r.received_at = time_text::rfc3339_like_from_secs(static_cast<std::uint64_t>(at_ms / 1000));
  return r;
}

void put(const state::RegistryEntry& row) {
  ASSERT_OK(state::update_registry(registry(), [&](state::Registry& r) { r.agents = {row}; }));
}

fs::path transcript() { return projects() / "-w" / (std::string(kSession) + ".jsonl"); }

}  // namespace

TEST(SessionHold, AskingAndStopHooksHoldTheSession) {
  struct Case {
    std::string what;
    state::RegistryEntry row;
    std::string transcript_text;
    std::string session;
    std::optional<std::string> want;
  } cases[] = {
      {"asking", claude_row(leg(InsideLegState::Blocked, kNowMs - 5000, "approve?")), "", kSession,
       "session-asking: approve?"},
      {"asking without a reason", claude_row(leg(InsideLegState::Blocked, kNowMs - 5000)), "", kSession,
       "session-asking"},
      {"eight-byte prefix", claude_row(leg(InsideLegState::Blocked, kNowMs - 5000)), "", "3f2a9c1e", "session-asking"},
      {"seven-byte prefix", claude_row(leg(InsideLegState::Blocked, kNowMs - 5000)), "", "3f2a9c1", std::nullopt},
      {"nine-byte prefix", claude_row(leg(InsideLegState::Blocked, kNowMs - 5000)), "", "3f2a9c1e-", std::nullopt},
      {"hooks still running", claude_row(leg(InsideLegState::Done, kNowMs - 10000)), "{}\n", kSession, "stop-hooks"},
      {"hooks long over", claude_row(leg(InsideLegState::Done, kNowMs - 181000)), "{}\n", kSession, std::nullopt},
      {"turn moved on",
       claude_row(leg(InsideLegState::Done, kNowMs - 10000)),
       R"({"type":"assistant","timestamp":")" + stamp(kNowMs - 5000) + "\"}\n", kSession, std::nullopt},
      {"no transcript", claude_row(leg(InsideLegState::Done, kNowMs - 10000)), "", kSession, std::nullopt},
      {"working", claude_row(leg(InsideLegState::Working, kNowMs - 10000)), "{}\n", kSession, std::nullopt},
  };
  for (const auto& c : cases) {
    put(c.row);
    std::error_code ec;
    fs::remove_all(projects(), ec);
    if (!c.transcript_text.empty()) t::write_file(transcript(), c.transcript_text);
    EXPECT_EQ(session_hold(registry(), projects(), c.session, kNowMs), c.want) << c.what;
  }
}

TEST(TurnMovedSince, AssistantNeedsASecondTurnDurationAnyLater) {
  struct Case {
    std::string line;
    bool moved;
  } cases[] = {
      {R"({"type":"assistant","timestamp":")" + stamp(kNowMs + 1000) + "\"}", false},
      {R"({"type":"assistant","timestamp":")" + stamp(kNowMs + 1001) + "\"}", true},
      {R"({"subtype":"turn_duration","timestamp":")" + stamp(kNowMs + 1) + "\"}", true},
      {R"({"subtype":"turn_duration","timestamp":")" + stamp(kNowMs) + "\"}", false},
      {R"({"type":"assistant"})", false},
      {R"({"type":"user","message":"\"assistant\"","timestamp":")" + stamp(kNowMs + 5000) + "\"}", false},
  };
  for (const auto& c : cases) {
    t::write_file(transcript(), "not json \"assistant\"\n" + c.line + "\n");
    EXPECT_EQ(turn_moved_since(transcript(), kNowMs), c.moved) << c.line;
  }
  EXPECT_FALSE(turn_moved_since(projects() / "missing.jsonl", kNowMs));
}

TEST(KeeperLaneHarness, InteractiveResumeWithoutAttach) {
  for (std::string h : {"gemini", "agy", "pi", "cursor-agent", "grok", "opencode"})
    EXPECT_TRUE(keeper_lane_harness(h)) << h;
  for (std::string h : {"claude", "codex", "zcode", "jivane", "pane", ""}) EXPECT_FALSE(keeper_lane_harness(h)) << h;
}

TEST(WaitForQuiet, PollsUntilQuietOrTheDeadline) {
  struct Case {
    std::string what;
    int held_polls;  ///< polls that see a hold (-1: every poll)
    bool typing;
    std::optional<std::string> want;
    int sleeps;
  } cases[] = {
      {"quiet at once", 0, false, std::nullopt, 0},
      {"quiet after two polls", 2, false, std::nullopt, 2},
      {"held throughout", -1, false, "stop-hooks", 30},
      {"typing throughout", 0, true, "user-typing", 30},
  };
  for (const auto& c : cases) {
    std::int64_t clock = kNowMs;
    int polls = 0, sleeps = 0;
    QuietServices s;
    s.now_ms = [&] { return clock; };
    s.sleep = [&](std::chrono::milliseconds d) {
      ++sleeps;
      clock += d.count();
    };
    s.hold = [&](const fs::path&, const fs::path&, const std::string&, std::int64_t) -> std::optional<std::string> {
      ++polls;
      if (c.held_polls < 0 || polls <= c.held_polls) return std::string("stop-hooks");
      return std::nullopt;
    };
    s.typing = [&](const fs::path&, const std::string&, std::int64_t) {
      operator_witness::TypingState typing;
      typing.typing_now = c.typing;
      return typing;
    };
    EXPECT_EQ(wait_for_quiet_in("e", "r", "p", kSession, 30s, 1s, s), c.want) << c.what;
    EXPECT_EQ(sleeps, c.sleeps) << c.what;
  }
}

// The quiet wait reads the journal as the connection its audit append then
// writes through: one open of the store for both.
TEST(WaitForQuiet, TypingReadLeavesItsConnectionToTheAppend) {
  const auto events = paths::AgentsHome::from_env().events_jsonl();
  const events::EventEmitter emitter(events, "daemon");
  const auto now = now_ms();
  nlohmann::ordered_json typed{{"mux_session", "s1"}, {"pane", "%3"}, {"via", "pane"}, {"resolution", "ok"},
                               {"harness_session", kSession}, {"typed_ms", now - 1000}};
  ASSERT_OK(emitter.emit_fields("operator_typing", typed));
  store_conn::KeepOpen keep;
  auto typing = QuietServices::standard().typing(events, kSession, now);
  EXPECT_TRUE(typing.typing_now);
  EXPECT_EQ(typing.last_typed_ms, now - 1000);
  // Only a write connection is ever kept: a read-only one would have closed.
  EXPECT_EQ(store_conn::KeepOpen::kept(), 1u);
}

TEST(ResolveTarget, NeedsRosterSocketAndTranscript) {
  const fs::path daemon = t::tree() / "daemon";
  EXPECT_EQ(std::get<std::string>(resolve_target_in(kSession, daemon, projects())), "not-injectable");
  const fs::path pty = daemon / "w" / "3f2a9c1e" / "pty.sock";
  t::write_file(daemon / "roster.json",
                R"({"proto":1,"supervisorPid":1,"updatedAt":1,"workers":{"3f2a9c1e":{"sessionId":")" +
                    std::string(kSession) + R"(","pid":1,"ptySock":")" + pty.string() + R"("}}})");
  EXPECT_EQ(std::get<std::string>(resolve_target_in(kSession, daemon, projects())), "not-injectable");
  t::write_file(pty.parent_path() / "control.sock", "");
  EXPECT_EQ(std::get<std::string>(resolve_target_in("3f2a9c1e", daemon, projects())), "no-transcript");
  t::write_file(transcript(), "");
  auto got = resolve_target_in("3f2a9c1e", daemon, projects());
  ASSERT_TRUE(std::holds_alternative<InjectTarget>(got));
  EXPECT_EQ(std::get<InjectTarget>(got).short_id, "3f2a9c1e");
  EXPECT_EQ(std::get<InjectTarget>(got).transcript, transcript());
}

}  // namespace jiv::mail_inject
