#include "drivers/claude_bg/bg_ask.h"

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "registry/state/update.h"

namespace jiv::claude_ask {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

TEST(ClaudeAskTimeline, TerminalTextsAfterTheOffsetAreJoined) {
  fs::path job = t::tree() / "job";
  const std::string old_part = "{\"state\":\"done\",\"text\":\"old\"}\n";
  t::write_file(job / "timeline.jsonl",
                old_part +
                    "{\"state\":\"running\",\"text\":\"thinking\"}\r\n{\"state\":\"done\",\"text\":\"Hello, \"}\r\n"
                    "not json\n[1,2]\n\n{\"state\":\"needs-input\",\"text\":\"world\"}\n"
                    "{\"state\":\"done\",\"text\":7}\n{\"state\":\"failed\"}\n");
  EXPECT_EQ(read_timeline_tail(job, old_part.size()), "Hello, world");
  EXPECT_EQ(read_timeline_tail(job, 0), "oldHello, world");
  EXPECT_EQ(read_timeline_tail(t::tree() / "none", 0), "");
  t::write_file(job / "timeline.jsonl", "{\"state\":\"done\",\"text\":\"\xff\"}\n");
  EXPECT_EQ(read_timeline_tail(job, 0), "");
}

AskTimings quick(std::chrono::milliseconds timeout) {
  AskTimings at;
  at.reply_timeout = timeout;
  at.poll_interval = std::chrono::milliseconds(10);
  return at;
}

TEST(ClaudeAskWait, OnlyATerminalStateNewerThanTheBaselineCounts) {
  fs::path job = t::tree() / "job";
  auto state = [&](const std::string& doc) { t::write_file(job / "state.json", doc); };
  state(R"({"state":"done","updatedAt":"2026-01-01T00:00:01Z","output":{"result":"stale"}})");
  // Zero time-out: one reading, and the old turn does not count.
  auto r = wait_for_reply(job, "2026-01-01T00:00:01Z", 0, quick(std::chrono::milliseconds(0)), "0a1b2c3d");
  ASSERT_FALSE(r.has_value());
  const auto* p = std::get_if<AskError::PollTimeout>(&r.error().v);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->elapsed_secs, 0.0);
  // Without a baseline the first terminal state ends the wait.
  EXPECT_EQ(wait_for_reply(job, std::nullopt, 0, quick(std::chrono::milliseconds(0)), "x").value(), "stale");
  // A longer stamp that starts with the baseline is newer.
  state(R"({"state":"completed","updatedAt":"2026-01-01T00:00:01Z1","output":{"result":"fresh"}})");
  EXPECT_EQ(wait_for_reply(job, "2026-01-01T00:00:01Z", 0, quick(std::chrono::milliseconds(0)), "x").value(), "fresh");
  // A newer turn without a result takes its reply from the timeline after the offset.
  t::write_file(job / "timeline.jsonl", "{\"state\":\"done\",\"text\":\"from timeline\"}\n");
  state(R"({"state":"done","updatedAt":"2026-01-01T00:00:02Z","output":{"result":""}})");
  EXPECT_EQ(wait_for_reply(job, "2026-01-01T00:00:01Z", 0, quick(std::chrono::milliseconds(0)), "x").value(),
            "from timeline");
  // A running job, a missing file and a half-written file are no reading yet.
  for (std::string doc : {R"({"state":"running","updatedAt":"2026-01-01T00:00:09Z"})", "", "{\"state\":"}) {
    state(doc);
    auto w = wait_for_reply(job, std::nullopt, 0, quick(std::chrono::milliseconds(30)), "x");
    ASSERT_FALSE(w.has_value()) << doc;
    EXPECT_TRUE(std::holds_alternative<AskError::PollTimeout>(w.error().v)) << doc;
  }
  // A state file that cannot be read at all ends the wait.
  fs::remove(job / "state.json");
  fs::create_directories(job / "state.json");
  auto broken = wait_for_reply(job, std::nullopt, 0, quick(std::chrono::milliseconds(30)), "x");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(std::holds_alternative<AskError::StateRead>(broken.error().v));
  // A time-out past what the clock can hold does not wrap around.
  fs::remove_all(job / "state.json");
  state(R"({"state":"done"})");
  AskTimings huge = quick(std::chrono::milliseconds(0));
  huge.reply_timeout = std::chrono::nanoseconds::max();
  EXPECT_TRUE(wait_for_reply(job, std::nullopt, 0, huge, "x").has_value());
}

TEST(ClaudeAskLocate, OnlyBackgroundRecordsWithASocketAndAPidName) {
  auto claude = ClaudeHome::from_env();
  fs::path sessions = t::tree() / "home" / ".claude" / "sessions";
  t::write_file(sessions / "100.json", R"({"jobId":"0a1b2c3d","kind":"interactive","messagingSocketPath":"/s/i"})");
  t::write_file(sessions / "200.json", R"({"jobId":"0a1b2c3d","kind":"bg","messagingSocketPath":""})");
  t::write_file(sessions / "abc.json", R"({"jobId":"0a1b2c3d","kind":"bg","messagingSocketPath":"/s/name"})");
  t::write_file(
      sessions / "300.json",
      R"({"jobId":"0a1b2c3d","kind":"bg","messagingSocketPath":"/s/ok","sessionId":"0a1b2c3d-1","cwd":"/w"})");
  t::write_file(sessions / "400.json", R"({"jobId":"0a1b2c3d","kind":"bg","messagingSocketPath":"/s/later"})");
  auto l = locate_session(claude, "0a1b2c3d");
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->messaging_socket_path, "/s/ok");
  EXPECT_EQ(l->pid, 300);
  EXPECT_EQ(l->session_id, "0a1b2c3d-1");
  EXPECT_EQ(l->cwd, "/w");
  EXPECT_EQ(l->job_dir, t::tree() / "home" / ".claude" / "jobs" / "0a1b2c3d");
  EXPECT_FALSE(locate_session(claude, "ffffffff").has_value());
}

// A row of agent `w` whose job has no live session, and services whose truth probe answers `truth`.
struct Orphaned {
  paths::AgentsHome home = paths::AgentsHome::from_env();
  AskServices services = AskServices::standard();
  explicit Orphaned(std::optional<std::string> truth, std::optional<std::string> inside_leg_at = std::nullopt) {
    services.truth_state = [truth](const std::string&) { return truth; };
    auto w = state::update_registry(home.registry_json(), [&](state::Registry& r) {
      state::RegistryEntry e;
      e.name = "w";
      e.cwd = "/w";
      e.harness = "claude";
      e.short_id = "0a1b2c3d";
      e.log_path = "/l/w";
      if (inside_leg_at) {
        state::InsideLegReport leg;
        leg.received_at = *inside_leg_at;
        e.inside_leg = leg;
      }
      r.agents.push_back(e);
    });
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().message());
  }
  AskOutcome ask() const { return dispatch_claude_ask(home, ClaudeHome::from_env(), "w", "hi", "jiv", 1, services); }
};

TEST(ClaudeAskUnreachable, RoutingGapsAndOrphansAreToldApart) {
  t::EnvScope d("JIV_CLAUDE_DAEMON_DIR", (t::tree() / "d").string());
  {
    // A record without a socket, the roster does not list the job, the probe says done.
    t::write_file(t::tree() / "home/.claude/sessions/12.json", R"({"jobId":"0a1b2c3d","kind":"bg"})");
    Orphaned o("done");
    auto out = o.ask();
    EXPECT_EQ(out.exit_code, 13);
    EXPECT_EQ(out.stderr_text,
              "agent 'w' is not running (reason: socket-null; session is suspended). Run 'claude attach 0a1b2c3d' to "
              "wake the session, or 'jiv agents rm w' to remove\n");
    // Any other answer of the probe is a routing gap.
    o.services.truth_state = [](const std::string&) { return std::optional<std::string>("working"); };
    out = o.ask();
    EXPECT_EQ(out.stderr_text,
              "agent 'w' is live but not currently routable (reason: truth-live-inject-failed); message not delivered. "
              "Try 'claude attach 0a1b2c3d'\n");
    fs::remove(t::tree() / "home/.claude/sessions/12.json");
  }
  const std::string ten_minutes_ago = time_text::rfc3339_like_from_secs(time_text::now_epoch_secs() - 600);
  const std::string two_hours_ago = time_text::rfc3339_like_from_secs(time_text::now_epoch_secs() - 7200);
  struct Case {
    std::optional<std::string> inside_leg;
    std::string err;
  } cases[] = {
      {ten_minutes_ago,
       "agent 'w' is live but not currently routable (reason: not-found); message not delivered. Try "
       "'claude attach 0a1b2c3d'\n"},
      {two_hours_ago, "agent 'w' is not running (reason: not-found). Run 'jiv agents rm w' to clear the stale entry\n"},
      {std::nullopt, "agent 'w' is not running (reason: not-found). Run 'jiv agents rm w' to clear the stale entry\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(t::tree() / "home" / ".jiv");
    Orphaned o("stalled", c.inside_leg);
    auto out = o.ask();
    EXPECT_EQ(out.exit_code, 13);
    EXPECT_EQ(out.stderr_text, c.err);
    EXPECT_EQ(out.stdout_text, "");
  }
}

}  // namespace
}  // namespace jiv::claude_ask
