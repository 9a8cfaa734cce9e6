#include "drivers/codex/codex_daemon.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "drivers/codex/codex_inject.h"
#include "drivers/codex/codex_readiness.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/file_lock/file_lock.h"
#include "os/process_proof/process_proof.h"

namespace t = jiv::testing;
namespace fs = std::filesystem;
using namespace jiv::codex_daemon;
namespace readiness = jiv::codex_daemon_readiness;

namespace {

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int start_calls() {
  std::ifstream in(t::tree() / "fake" / "calls.jsonl");
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find("\"start\"") != std::string::npos;
  return n;
}

// A Codex home served by the stand-in; whatever daemon it started is stopped at the end.
struct DaemonHome {
  fs::path home = t::tree() / "ch";
  t::EnvScope env{{{"CODEX_HOME", home.string()},
                   {"JIV_CODEX_BIN", t::fake_bin("codex").string()},
                   {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
                   {"FAKE_CODEX_DAEMON_LIFETIME_MS", "60000"}}};
  ~DaemonHome() {
    (void)jiv::bounded_cmd::output_with_timeout(
        jiv::bounded_cmd::Command(t::fake_bin("codex").string(), {"app-server", "daemon", "stop"}), 10);
  }
};

Bounds quick() {
  Bounds b;
  b.lock_wait = std::chrono::milliseconds(200);
  b.start_secs = 1;
  b.boot_wait = std::chrono::seconds(1);
  return b;
}

}  // namespace

TEST(CodexDaemonState, DocumentsAndWhatTheyGive) {
  CodexDaemonAdapter a("/h/app-server-daemon/daemon.pid", "/h/lock", "/h/sock");
  const std::string me = std::to_string(::getpid());
  const auto my_start = jiv::process_proof::process_start_time(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(my_start);
  struct Case {
    std::string doc;
    std::string want;  // the incarnation, or "error: " and the message
  } cases[] = {
      {R"({"pid":42,"startTime":"123"})", "42:123"},
      {R"({"pid":42,"startTime":"+123"})", "42:123"},
      {R"({"pid":42,"process_start_time":7,"startTime":9})", "42:7"},
      {R"({"pid":42,"processStartToken":0,"startTime":9})", "error: missing process start time"},
      {R"({"pid":42,"processStartToken":"x","startTime":9})", "42:9"},
      {R"({"pid":42,"startTime":-5})", "error: missing process start time"},
      {R"({"pid":42,"startTime":"abc"})", "error: missing process start time"},
      {R"({"pid":42,"startTime":"99999999999999999999"})", "error: missing process start time"},
      {R"({"pid":42,"processStartTime":17})", "42:17"},
      {R"({"pid":)" + me + R"(,"processStartTime":"2026-01-01T00:00:00Z"})", me + ":" + std::to_string(*my_start)},
      {R"({"pid":2147483000,"processStartTime":"2026-01-01T00:00:00Z"})", "error: missing process start time"},
      {R"({"pid":0,"startTime":1})", "error: missing pid"},
      {R"({"startTime":1})", "error: missing pid"},
      {R"({"pid":1,"startTime":1})", "1:1"},
  };
  for (const auto& c : cases) {
    auto s = a.parse_state(c.doc);
    std::string got = s ? s->incarnation : "error: " + s.error().message();
    EXPECT_EQ(got, c.want) << c.doc;
  }
  auto bad = a.parse_state("{nope");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().message().empty());
  // The start time always lands in processStartToken, so the record reads back the same.
  auto s = a.parse_state(R"({"pid":42,"startTime":"123","extra":[1]})");
  ASSERT_TRUE(s);
  ASSERT_TRUE(a.serialize_state(*s));
  EXPECT_EQ(*a.serialize_state(*s), R"({"pid":42,"startTime":"123","extra":[1],"processStartToken":123})");
  EXPECT_EQ(s->endpoint, "/h/sock");
  auto again = a.parse_state(*a.serialize_state(*s));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->incarnation, s->incarnation);
  EXPECT_EQ(a.state_file(), fs::path("/h/app-server-daemon/jiv-harness-daemon.json"));
  CodexDaemonAdapter no_socket("daemon.pid", "lock", "");
  EXPECT_EQ(no_socket.parse_state(R"({"pid":42,"startTime":1})").error().message(), "missing daemon endpoint");
  EXPECT_EQ(no_socket.state_file(), fs::path("jiv-harness-daemon.json"));
}

TEST(CodexDaemonState, PlacesUnderTheCodexHome) {
  struct Case {
    std::optional<std::string> codex_home, home;
    std::string pid_file, socket;
  } cases[] = {
      // An empty CODEX_HOME is unset, as everywhere: the daemon started is the one delivery finds.
      {"", "/h", "/h/.codex/app-server-daemon/daemon.pid", "/h/.codex/app-server-control/app-server-control.sock"},
      {"", std::nullopt, ".codex/app-server-daemon/daemon.pid", ".codex/app-server-control/app-server-control.sock"},
      {"/c", "/h", "/c/app-server-daemon/daemon.pid", "/c/app-server-control/app-server-control.sock"},
      {std::nullopt, "/h", "/h/.codex/app-server-daemon/daemon.pid",
       "/h/.codex/app-server-control/app-server-control.sock"},
      {std::nullopt, std::nullopt, ".codex/app-server-daemon/daemon.pid",
       ".codex/app-server-control/app-server-control.sock"},
  };
  for (const auto& c : cases) {
    t::EnvScope env({{"CODEX_HOME", c.codex_home}, {"HOME", c.home}});
    auto a = CodexDaemonAdapter::from_environment();
    EXPECT_EQ(a.pid_file(), fs::path(c.pid_file));
    EXPECT_EQ(a.control_socket(), fs::path(c.socket));
    EXPECT_EQ(a.lock_file(), fs::path(c.pid_file).parent_path() / "jiv-harness-daemon.lock");
    EXPECT_EQ(a.fallback_pid_file(), fs::path(c.pid_file).parent_path() / "app-server.pid");
  }
}

TEST(CodexDaemonState, ProviderStateReadsTheFallbackPidFile) {
  t::EnvScope env("CODEX_HOME", (t::tree() / "ch").string());
  auto a = CodexDaemonAdapter::from_environment();
  auto missing = a.provider_state();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "read Codex daemon state: No such file or directory");
  t::write_file(t::tree() / "ch/app-server-daemon/app-server.pid", R"({"pid":42,"startTime":5})");
  auto fallback = a.provider_state();
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(fallback->incarnation, "42:5");
  t::write_file(t::tree() / "ch/app-server-daemon/daemon.pid", R"({"pid":43,"startTime":6})");
  EXPECT_EQ(a.provider_state()->incarnation, "43:6");
}

TEST(CodexDaemonState, LivenessOfARecordedProcess) {
  auto me = static_cast<std::uint32_t>(::getpid());
  auto start = *jiv::process_proof::process_start_time(me);
  struct Case {
    std::optional<std::uint32_t> pid;
    std::optional<std::uint64_t> start;
    bool alive;
  } cases[] = {
      {me, start, true}, {me, std::nullopt, true}, {me, start + 60'000'000, false},  // a reused pid
      {1, 1, false},     {std::nullopt, 1, false}, {2147483000, 1, false},
  };
  for (const auto& c : cases) {
    DaemonState s;
    s.pid = c.pid;
    s.process_start = c.start;
    EXPECT_EQ(state_is_alive(s), c.alive) << c.pid.value_or(0);
  }
}

TEST(CodexDaemonEnsure, BootsOnceThenReusesAndRecordsTheState) {
  DaemonHome h;
  auto a = CodexDaemonAdapter::from_environment();
  auto first = ensure_with(a);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->reused);
  EXPECT_EQ(first->receipt.harness, "codex");
  EXPECT_EQ(first->receipt.durability, "daemon-owned");
  EXPECT_EQ(first->receipt.endpoint, a.control_socket().string());
  ASSERT_TRUE(first->state.pid && first->state.process_start);
  EXPECT_EQ(first->receipt.incarnation,
            std::to_string(*first->state.pid) + ":" + std::to_string(*first->state.process_start));
  auto recorded = nlohmann::ordered_json::parse(read_text(a.state_file()));
  EXPECT_EQ(recorded["pid"], *first->state.pid);
  EXPECT_EQ(recorded["processStartToken"], *first->state.process_start);

  auto second = ensure_with(a);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->reused);
  EXPECT_EQ(second->receipt.incarnation, first->receipt.incarnation);
  EXPECT_EQ(start_calls(), 1);

  // A recorded daemon that died is replaced by a new boot.
  ::kill(static_cast<pid_t>(*first->state.pid), SIGKILL);
  ASSERT_TRUE(jiv::process_proof::pid_gone_within(*first->state.pid, std::nullopt, std::chrono::seconds(10)));
  auto third = ensure_with(a);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_FALSE(third->reused);
  EXPECT_NE(third->state.pid, first->state.pid);
  EXPECT_EQ(start_calls(), 2);
}

TEST(CodexDaemonEnsure, ABootAdoptsAHealthyDaemonFromCodexsOwnPidFile) {
  DaemonHome h;
  auto ran = jiv::bounded_cmd::output_with_timeout(
      jiv::bounded_cmd::Command(t::fake_bin("codex").string(), {"app-server", "daemon", "start"}), 10);
  ASSERT_TRUE(ran && ran->success());
  auto a = CodexDaemonAdapter::from_environment();
  auto r = ensure_with(a);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->reused);
  EXPECT_EQ(start_calls(), 1);  // only the test's own start
}

// Every way the daemon fails to come up ends in its own one-line refusal, within the bounds.
TEST(CodexDaemonEnsure, FailuresToComeUp) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    std::string want_start;
  } cases[] = {
      {"not installed",
       {{"JIV_CODEX_BIN", (t::tree() / "no-codex").string()}},
       "harness=codex observed=dead remedy=boot daemon: codex app-server daemon start: No such file or directory"},
      {"start fails",
       {{"FAKE_CODEX_EXIT", "3"}},
       "harness=codex observed=dead remedy=boot daemon: codex app-server daemon start exited 3"},
      {"nothing comes up",
       {{"FAKE_CODEX_DAEMON", "dead"}},
       "harness=codex observed=dead remedy=boot daemon: Codex daemon did not pass initialize handshake within 1s ("},
      {"start hangs",
       {{"FAKE_CODEX_DAEMON", "hung-start"}},
       "harness=codex observed=dead remedy=boot daemon: codex app-server daemon start timed out after 1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonHome h;
    t::EnvScope env(c.env);
    auto a = CodexDaemonAdapter::from_environment();
    auto r = ensure_with(a, quick());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind(c.want_start, 0), 0u) << r.error().message();
    EXPECT_FALSE(fs::exists(a.state_file()));
  }
  // The hung start was killed with its group, not left holding on.
  auto pid = std::stoi(read_text(t::tree() / "fake" / "hung-start.pid"));
  EXPECT_TRUE(
      jiv::process_proof::pid_gone_within(static_cast<std::uint32_t>(pid), std::nullopt, std::chrono::seconds(10)));
}

TEST(CodexDaemonEnsure, TheWaitForTheLockIsBounded) {
  DaemonHome h;
  auto a = CodexDaemonAdapter::from_environment();
  auto held = jiv::file_lock::lock_exclusive(a.lock_file(), std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  auto r = ensure_with(a, quick());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("harness=codex observed=busy daemon state lock ", 0), 0u) << r.error().message();
  EXPECT_EQ(start_calls(), 0);
}

TEST(CodexDaemonEnsure, AMuteAppServerNeverPassesTheProbe) {
  DaemonHome h;
  t::EnvScope mute("FAKE_CODEX_DAEMON", "mute");
  auto a = CodexDaemonAdapter::from_environment();
  auto r = ensure_with(a, quick());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "harness=codex observed=dead remedy=boot daemon: Codex daemon did not pass initialize "
            "handshake within 1s (" +
                a.control_socket().string() + ")");
  EXPECT_TRUE(fs::exists(a.control_socket()));
}

TEST(CodexReadiness, VersionsCompare) {
  using O = readiness::Order;
  struct Case {
    const char* a;
    const char* b;
    std::optional<O> want;
  } cases[] = {
      {"0.47.0", "0.46.0", O::Greater},
      {"0.46.0", "0.47.0", O::Less},
      {"v0.46", "0.46.0", O::Equal},
      {"0.46.0-alpha.2", "0.46.0", O::Equal},
      {"1.2", "1.2.0", O::Equal},
      {"1.2.0.0", "1.2", O::Greater},
      {"vv1..2", "1.2", O::Equal},
      {"abc", "1.0.0", std::nullopt},
      {"123456789012345678901.0", "1", std::nullopt},
      {"", "1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(readiness::compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(CodexReadiness, WhereTheProgramIsAndItsVersion) {
  {
    t::EnvScope bin("JIV_CODEX_BIN", (t::tree() / "nope").string());
    EXPECT_EQ(readiness::codex_cli_path(), t::tree() / "nope");
    EXPECT_EQ(readiness::installed_cli_version(), std::nullopt);
  }
  fs::create_directories(t::tree() / "d1/codex");
  fs::create_directories(t::tree() / "d2");
  fs::create_symlink(t::fake_bin("codex"), t::tree() / "d2/codex");
  t::EnvScope env({{"JIV_CODEX_BIN", std::nullopt},
                   {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
                   {"PATH", (t::tree() / "d1").string() + ":" + (t::tree() / "d2").string()}});
  EXPECT_EQ(readiness::codex_cli_path(), t::tree() / "d2/codex");
  EXPECT_EQ(readiness::installed_cli_version(), "0.150.0");
  {
    t::EnvScope silent("FAKE_CODEX_EXIT", "0");
    EXPECT_EQ(readiness::installed_cli_version(), std::nullopt);
  }
  t::EnvScope none("PATH", (t::tree() / "d1").string());
  EXPECT_EQ(readiness::codex_cli_path(), std::nullopt);
  auto r = readiness::codex_daemon_readiness();
  EXPECT_EQ(r.verdict, readiness::VersionVerdict::Unknown);
  EXPECT_FALSE(r.installed);
}

TEST(CodexReadiness, ReportAgainstALiveDaemon) {
  DaemonHome h;
  t::EnvScope daemon_version("FAKE_CODEX_DAEMON_VERSION", "0.150.0");
  ASSERT_TRUE(ensure_codex_daemon());
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::optional<std::string> live;
    readiness::VersionVerdict verdict;
  } cases[] = {
      {{}, "0.150.0", readiness::VersionVerdict::Current},
      {{{"FAKE_CODEX_VERSION", "0.151.0"}}, "0.150.0", readiness::VersionVerdict::Stale},
      {{{"FAKE_CODEX_VERSION", "0.149.9"}}, "0.150.0", readiness::VersionVerdict::Ahead},
      // The daemon's two readings disagree: no live version.
      {{{"FAKE_CODEX_DAEMON_VERSION", "0.149.0"}}, std::nullopt, readiness::VersionVerdict::Unknown},
  };
  for (const auto& c : cases) {
    t::EnvScope env(c.env);
    auto r = readiness::codex_daemon_readiness();
    EXPECT_TRUE(r.answering);
    EXPECT_TRUE(r.pid && r.start_token);
    EXPECT_EQ(r.live, c.live);
    EXPECT_EQ(r.verdict, c.verdict);
    EXPECT_EQ(r.codex_home, h.home.string());
    auto j = readiness::readiness_json(r);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"pid", "start_token", "installed", "live", "verdict"}));
    EXPECT_EQ(j["verdict"], std::string(readiness::verdict_word(c.verdict)));
  }
}

TEST(CodexReadiness, ARecordThatNamesNoLiveDaemonIsNotAnswering) {
  t::EnvScope env({{"CODEX_HOME", (t::tree() / "ch").string()}, {"JIV_CODEX_BIN", (t::tree() / "nope").string()}});
  t::write_file(t::tree() / "ch/app-server-daemon/daemon.pid", R"({"pid":1,"startTime":5})");
  auto r = readiness::codex_daemon_readiness();
  EXPECT_FALSE(r.answering);
  EXPECT_EQ(r.pid, 1u);
  EXPECT_EQ(r.start_token, 5u);
  EXPECT_EQ(readiness::readiness_json(r).dump(),
            R"({"pid":1,"start_token":5,"installed":null,"live":null,"verdict":"unknown"})");
  t::EnvScope empty({{"CODEX_HOME", ""}, {"HOME", (t::tree() / "h").string()}});
  EXPECT_EQ(readiness::codex_daemon_readiness().codex_home, (t::tree() / "h/.codex").string());
}

// The stand-in's daemon speaks the app-server's wire to the real client: a turn, a
// steer, an interrupt with its completion, and a thread goal set and read back.
TEST(CodexDaemonEnsure, TheEnsuredDaemonServesThreadsTurnsAndGoals) {
  namespace ci = jiv::codex_inject;
  DaemonHome h;
  auto ensured = ensure_codex_daemon();
  ASSERT_TRUE(ensured) << ensured.error().message();
  auto conn = ci::connect_app_server(ensured->receipt.endpoint);
  ASSERT_TRUE(conn) << conn.error().message();
  auto call = [&](std::uint64_t id, const char* method, const nlohmann::ordered_json& params) {
    auto r = ci::round_trip(*conn, ci::rpc_request_json(id, method, params), id);
    EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error().message());
    return r ? nlohmann::ordered_json::parse(*r) : nlohmann::ordered_json();
  };
  EXPECT_EQ(call(1, "thread/resume", {{"threadId", "th-7"}})["result"]["thread"]["id"], "th-7");
  EXPECT_EQ(
      call(2, "turn/start", {{"threadId", "th-7"}, {"input", nlohmann::ordered_json::array()}})["result"]["turn"]["id"],
      "turn-1");
  EXPECT_EQ(call(3, "turn/steer", {{"threadId", "th-7"}})["result"]["turnId"], "turn-1");
  EXPECT_TRUE(call(4, "turn/interrupt", {{"threadId", "th-7"}})["result"].is_object());
  EXPECT_TRUE(call(5, "thread/goal/get", {{"threadId", "th-7"}})["result"]["goal"].is_null());
  call(6, "thread/goal/set", {{"threadId", "th-7"}, {"goal", {{"objective", "ship it"}}}});
  EXPECT_EQ(call(7, "thread/goal/get", {{"threadId", "th-7"}})["result"]["goal"]["objective"], "ship it");
}
