#include "drivers/claude/claude_daemon.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "drivers/claude/claude_home.h"
#include "drivers/claude/testing/fake_supervisor.h"
#include "os/process_proof/process_proof.h"

namespace jiv::claude_ask {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

TEST(ClaudeDaemonAdapter, PathsSitBesideTheRoster) {
  t::EnvScope d("JIV_CLAUDE_DAEMON_DIR", "/d");
  auto a = ClaudeDaemonAdapter::make(ClaudeHome::from_env().daemon_roster_path());
  EXPECT_EQ(a.roster_path, "/d/roster.json");
  EXPECT_EQ(a.state_file(), "/d/jiv-harness-daemon.json");
  EXPECT_EQ(a.lock_file(), "/d/jiv-harness-daemon.lock");
  EXPECT_EQ(ClaudeDaemonAdapter::make("roster.json").state_file(), "./jiv-harness-daemon.json");
}

TEST(ClaudeDaemonAdapter, StateFileIsReadBackWithTheWorkerInItsIncarnation) {
  auto a = ClaudeDaemonAdapter::make("/d/roster.json");
  auto s = a.parse_state(
      R"({"supervisorPid":812,"processStartTime":1700000000123456,"controlSocket":"/d/control.sock","shortId":"3f2a9c1e","updatedAt":null,"more":1})");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->pid, 812u);
  EXPECT_EQ(s->process_start, 1700000000123456u);
  EXPECT_EQ(s->endpoint, "/d/control.sock");
  EXPECT_EQ(s->incarnation, "812:1700000000123456:3f2a9c1e");
  EXPECT_TRUE(s->document.contains("more"));
  EXPECT_EQ(
      *a.serialize_state(*s),
      R"({"supervisorPid":812,"processStartTime":1700000000123456,"controlSocket":"/d/control.sock","shortId":"3f2a9c1e","updatedAt":null,"more":1})");

  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"supervisorPid":-1,"processStartTime":1,"controlSocket":"c","shortId":"s"})",
       "missing Claude supervisorPid"},
      {R"({"supervisorPid":1.5,"processStartTime":1,"controlSocket":"c","shortId":"s"})",
       "missing Claude supervisorPid"},
      {R"({"supervisorPid":0,"processStartTime":1,"controlSocket":"c","shortId":"s"})", "missing Claude supervisorPid"},
      {R"([812])", "missing Claude supervisorPid"},
      {R"({"supervisorPid":8,"processStartTime":"1","controlSocket":"c","shortId":"s"})",
       "missing Claude supervisor process start time"},
      {R"({"supervisorPid":8,"processStartTime":1,"shortId":"s"})", "missing Claude control socket"},
      {R"({"supervisorPid":8,"processStartTime":1,"controlSocket":"c","shortId":""})",
       "missing Claude worker identity"},
  };
  for (const auto& c : cases) {
    auto r = a.parse_state(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
  EXPECT_FALSE(a.parse_state("not json").has_value());
}

TEST(ClaudeDaemonRosterState, RefusalsAndTheChosenWorker) {
  fs::path d = t::tree() / "d";
  auto write = [&](const std::string& roster) { t::write_file(d / "roster.json", roster); };
  const std::string me = std::to_string(getpid());
  struct Case {
    std::string roster;
    std::string error;
  } cases[] = {
      {R"({"supervisorPid":0,"workers":{}})", "Claude roster has no supervisorPid"},
      {R"({"workers":{}})", "Claude roster has no supervisorPid"},
      {R"({"supervisorPid":)" + me + R"(,"workers":{"a":{"sessionId":"a-1"}}})",
       "Claude roster has no worker control socket"},
      {R"({"supervisorPid":)" + me + R"(,"workers":{"a":{"sessionId":"a-1","ptySock":")" +
           (d / "none/pty.sock").string() + R"("}}})",
       "Claude roster has no worker control socket"},
  };
  for (const auto& c : cases) {
    write(c.roster);
    auto r = roster_state(d / "roster.json");
    ASSERT_FALSE(r.has_value()) << c.roster;
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto missing = roster_state(d / "nothing.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message().rfind("Claude daemon roster unreadable: ", 0), 0u);
  auto boot = ClaudeDaemonAdapter::make(d / "nothing.json").boot();
  ASSERT_FALSE(boot.has_value());
  EXPECT_EQ(boot.error().message(), missing.error().message() + "; start `claude --bg` once, then retry");

  // Two workers with sockets: the session id that sorts first wins.
  t::write_file(d / "w1" / "control.sock", "");
  t::write_file(d / "w2" / "control.sock", "");
  write(R"({"supervisorPid":)" + me + R"(,"updatedAt":77,"workers":{"a":{"sessionId":"bbbbbbbb-2","ptySock":")" +
        (d / "w1/pty.sock").string() + R"("},"b":{"sessionId":"aaaaaaaa-1","ptySock":")" +
        (d / "w2/pty.sock").string() + R"("}}})");
  auto r = roster_state(d / "roster.json");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto start = process_proof::process_start_time(static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(r->endpoint, (d / "w2" / "control.sock").string());
  EXPECT_EQ(r->incarnation, me + ":" + std::to_string(*start));
  EXPECT_EQ(json_text::compact_dumps(r->document),
            R"({"supervisorPid":)" + me + R"(,"processStartTime":)" + std::to_string(*start) + R"(,"controlSocket":")" +
                (d / "w2/control.sock").string() + R"(","shortId":"aaaaaaaa","updatedAt":77})");

  // A supervisor that is gone has no start time.
  write(R"({"supervisorPid":2147483000,"workers":{"b":{"sessionId":"aaaaaaaa-1","ptySock":")" +
        (d / "w2/pty.sock").string() + R"("}}})");
  EXPECT_EQ(roster_state(d / "roster.json").error().message(), "Claude supervisor start time is unreadable");
}

TEST(ClaudeDaemonPreflight, MissingRosterAllowsAndUnreachableSupervisorRefuses) {
  fs::path d = t::tree() / "d";
  t::EnvScope e("JIV_CLAUDE_DAEMON_DIR", d.string());
  auto home = ClaudeHome::from_env();
  EXPECT_TRUE(std::holds_alternative<std::monostate>(preflight_claude_daemon(home)));
  EXPECT_FALSE(roster_live(home, "aaaaaaaa"));

  t::write_file(d / "roster.json", "{broken");
  auto unreadable = preflight_claude_daemon(home);
  ASSERT_TRUE(std::holds_alternative<std::string>(unreadable));
  EXPECT_EQ(std::get<std::string>(unreadable).rfind("Claude daemon roster unreadable: ", 0), 0u);

  // A roster whose worker has no control socket: nothing reachable, the launch may go on.
  const std::string me = std::to_string(getpid());
  t::write_file(d / "roster.json", R"({"supervisorPid":)" + me + R"(,"workers":{"a":{"sessionId":"aaaaaaaa-1"}}})");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(preflight_claude_daemon(home)));
  EXPECT_TRUE(roster_live(home, "aaaaaaaa"));
  EXPECT_TRUE(roster_live(home, "aaaaaaaa-1"));
  EXPECT_FALSE(roster_live(home, "bbbbbbbb"));

  // A control.sock that exists but does not answer: the framework's error refuses.
  t::write_file(d / "w" / "control.sock", "");
  t::write_file(d / "roster.json", R"({"supervisorPid":)" + me +
                                       R"(,"workers":{"a":{"sessionId":"aaaaaaaa-1","ptySock":")" +
                                       (d / "w/pty.sock").string() + R"("}}})");
  auto refused = preflight_claude_daemon(home);
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_EQ(std::get<std::string>(refused),
            "harness=claude observed=dead remedy=daemon boot did not pass the health probe");
}

TEST(ClaudeDaemonEnsure, AdoptsTheStandInSupervisorAndReusesIt) {
  fs::path d = t::tree() / "d";
  t::EnvScope e("JIV_CLAUDE_DAEMON_DIR", d.string());
  claude_testing::FakeSupervisor sup(d);
  ASSERT_TRUE(sup.up());
  auto home = ClaudeHome::from_env();
  // No worker yet: no control socket to prove the supervisor with.
  auto none = ensure_claude_daemon(home);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(),
            "harness=claude observed=dead remedy=boot daemon: Claude roster has no worker control socket; start "
            "`claude --bg` once, then retry");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(preflight_claude_daemon(home)));

  auto short_id = sup.launch("w1", "hello");
  ASSERT_TRUE(short_id.has_value());
  auto first = ensure_claude_daemon(home);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->harness, "claude");
  EXPECT_EQ(first->durability, "daemon-owned");
  EXPECT_EQ(first->endpoint, (d / "w" / *short_id / "control.sock").string());
  auto start = process_proof::process_start_time(static_cast<std::uint32_t>(sup.pid()));
  EXPECT_EQ(first->incarnation, std::to_string(sup.pid()) + ":" + std::to_string(*start));
  auto state = json_text::parse(t::read_file(d / "jiv-harness-daemon.json"));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ((*state)["shortId"], *short_id);
  EXPECT_EQ((*state)["supervisorPid"], sup.pid());

  auto pre = preflight_claude_daemon(home);
  ASSERT_TRUE(std::holds_alternative<harness_daemon::DaemonReceipt>(pre));
  EXPECT_EQ(std::get<harness_daemon::DaemonReceipt>(pre).endpoint, first->endpoint);

  // A supervisor that refuses the attach, answers garbage or hangs up fails the
  // probe, and the preflight refuses.
  t::EnvScope f("JIV_FAKE_DIR", (t::tree() / "fake").string());
  for (std::string mode : {"refuse", "garbage", "close"}) {
    t::write_file(t::tree() / "fake" / "knobs" / "FAKE_CLAUDE_ATTACH", mode);
    fs::path dir = t::tree() / ("d-" + mode);
    claude_testing::FakeSupervisor refusing(dir);
    ASSERT_TRUE(refusing.up()) << mode;
    ASSERT_TRUE(refusing.launch("w2", "hi").has_value()) << mode;
    t::EnvScope e2("JIV_CLAUDE_DAEMON_DIR", dir.string());
    auto refused = preflight_claude_daemon(ClaudeHome::from_env());
    ASSERT_TRUE(std::holds_alternative<std::string>(refused)) << mode;
    EXPECT_EQ(std::get<std::string>(refused),
              "harness=claude observed=dead remedy=daemon boot did not pass the health probe")
        << mode;
  }
  fs::remove(t::tree() / "fake" / "knobs" / "FAKE_CLAUDE_ATTACH");

  // A crashed supervisor: its pid is gone, so its start time cannot be read.
  sup.kill_now();
  t::EnvScope e3("JIV_CLAUDE_DAEMON_DIR", d.string());
  auto crashed = ensure_claude_daemon(ClaudeHome::from_env());
  ASSERT_FALSE(crashed.has_value());
  EXPECT_EQ(crashed.error().message(),
            "harness=claude observed=dead remedy=boot daemon: Claude supervisor start time is unreadable; start "
            "`claude --bg` once, then retry");
}

}  // namespace
}  // namespace jiv::claude_ask
