#include "drivers/claude/claude_supervisor.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "drivers/claude/testing/fake_supervisor.h"

namespace jiv::claude_supervisor {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// The table pairs names that share a prefix but differ in outcome: JIV_STATE_DIR is on the keep
// list, JIV_AGENT_SELF is not. The lower-case row pins that matching is case-sensitive.
TEST(ClaudeSupervisorPoison, KeptAndHeldNames) {
  struct Case {
    const char* name;
    bool poison;
  } cases[] = {{"JIV_TEST_HERMETIC", false},
               {"JIV_TEST_FULL", false},
               {"JIV_STATE_DIR", false},
               {"JIV_CLAUDE_DAEMON_DIR", false},
               {"JIV_AGENT_SELF", true},
               {"JIV_ROUTE_PROVIDER", true},
               {"CODEX_COMPANION_SESSION_ID", true},
               {"ANTHROPIC_DEFAULT_FABLE_MODEL", true},
               {"CLAUDE_CODE_MESSAGING_SOCKET", true},
               {"CLAUDE_CONFIG_DIR", false},
               {"PATH", false},
               {"jiv_agent_self", false}};
  for (const auto& c : cases) EXPECT_EQ(is_poison(c.name), c.poison) << c.name;

  // held_poison_keys reads the live environment, which may hold other matching names as well, so
  // the checks look for single names and not for an exact list.
  t::EnvScope e({{"JIV_AGENT_SELF", "me"}, {"ANTHROPIC_MODEL", "m"}});
  auto held = held_poison_keys();
  EXPECT_NE(std::find(held.begin(), held.end(), "JIV_AGENT_SELF"), held.end());
  EXPECT_NE(std::find(held.begin(), held.end(), "ANTHROPIC_MODEL"), held.end());
  EXPECT_EQ(std::find(held.begin(), held.end(), "HOME"), held.end());
}

// The temp dir is this test's own tree, so the built stand-in counts as a real
// program wherever the build lies (a build under /tmp would make it a fixture).
TEST(ClaudeSupervisorRule, HermeticRunsBirthOnlyFixtures) {
  t::EnvScope tmp("TMPDIR", t::tree().string());
  fs::path fixture = t::tree() / "bin" / "claude";
  // An empty file will do, because birth_allowed looks only at where the path resolves to. The
  // file must exist, though, or resolving it would fail and it would not count as a fixture.
  t::write_file(fixture, "");
  fs::path real = t::fake_bin("claude");  // outside the temp dir
  fs::path tmp_dir = t::tree() / "cfg";
  // Only the location is compared, so this directory need not exist.
  fs::path outside = "/var/lib/claude-cfg";
  // Two rows are easy to misread. A fixture is allowed for a temp directory even outside a
  // hermetic run, as the fixture rule comes first; and a missing binary is allowed outside a
  // hermetic run, as the rule then judges the directory alone.
  struct Case {
    bool hermetic;
    std::optional<fs::path> dir;
    std::optional<fs::path> bin;
    bool allowed;
  } cases[] = {
      {true, tmp_dir, fixture, true},    {false, tmp_dir, fixture, true},
      {true, outside, real, false},      {true, std::nullopt, std::nullopt, false},
      {false, tmp_dir, real, false},     {false, outside, real, true},
      {false, std::nullopt, real, true}, {false, outside, std::nullopt, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(birth_allowed(c.hermetic, c.dir, c.bin), c.allowed)
        << c.hermetic << " " << (c.dir ? c.dir->string() : "-") << " " << (c.bin ? c.bin->string() : "-");
}

TEST(ClaudeSupervisorRule, AddressedDirectory) {
  // Three spaces count as unset, so the lookup falls through to the home directory.
  t::EnvScope e("CLAUDE_CONFIG_DIR", "   ");
  EXPECT_EQ(addressed_config_dir(std::nullopt), t::tree() / "home" / ".claude");
  EXPECT_EQ(addressed_config_dir(fs::path("/x")), fs::path("/x"));
  // The second scope overrides the blank value of the first, and a non-blank variable now beats
  // the home directory.
  t::EnvScope f("CLAUDE_CONFIG_DIR", "/c");
  EXPECT_EQ(addressed_config_dir(std::nullopt), fs::path("/c"));
}

TEST(ClaudeSupervisorGuard, RefusalLines) {
  t::EnvScope tmp("TMPDIR", t::tree().string());  // see HermeticRunsBirthOnlyFixtures
  fs::path real = t::fake_bin("claude");
  // Row one has a directory outside the temp dir, so only the hermetic rule explains the refusal.
  // Row two is hermetic too, but its directory lies under the temp dir and that message takes
  // precedence. In row three "true" does not count as hermetic, so the temp dir rule itself
  // refuses.
  struct Case {
    std::optional<std::string> hermetic;
    std::string config_dir;
    std::string line;
  } cases[] = {
      {"1", "/var/lib/cfg",
       "jiv: no claude supervisor born for /var/lib/cfg: hermetic test run does not own a real supervisor\n"},
      {"1", (t::tree() / "c").string(),
       "jiv: no claude supervisor born for " + (t::tree() / "c").string() + ": it lies under the temp dir and " +
           real.string() + " is not a test fixture, so nothing would own it\n"},
      {"true", (t::tree() / "c").string(),
       "jiv: no claude supervisor born for " + (t::tree() / "c").string() + ": it lies under the temp dir and " +
           real.string() + " is not a test fixture, so nothing would own it\n"},
  };
  t::EnvScope bin("JIV_CLAUDE_BIN", real.string());
  for (const auto& c : cases) {
    // The scope lives for one iteration, so the switch of one row does not leak into the next.
    t::EnvScope h("JIV_TEST_HERMETIC", c.hermetic);
    ::testing::internal::CaptureStderr();
    // The directory arrives as an override and not through this process's environment, which
    // exercises child_config_dir.
    guard_birth({{"CLAUDE_CONFIG_DIR", c.config_dir}});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
  }
  // No claude at all in a hermetic run, for a temp directory.
  t::EnvScope h("JIV_TEST_HERMETIC", "1");
  // A path with a slash that names no file makes which_claude return nothing, which the message
  // shows as <not found>.
  t::EnvScope none("JIV_CLAUDE_BIN", (t::tree() / "missing" / "claude").string());
  ::testing::internal::CaptureStderr();
  guard_birth({{"CLAUDE_CONFIG_DIR", (t::tree() / "c").string()}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "jiv: no claude supervisor born for " +
                                                          (t::tree() / "c").string() +
                                                          ": it lies under the temp dir and <not found> is not a "
                                                          "test fixture, so nothing would own it\n");
}

// The stand-in copied under the temp dir (a test fixture) and found on PATH.
struct FixtureClaude {
  fs::path log = t::tree() / "fake";
  t::EnvScope env;
  // With JIV_CLAUDE_BIN removed the program is looked up on PATH, where the tree's own bin
  // directory comes first. Hermetic mode stays on, so a birth goes through only because the copy
  // counts as a fixture.
  explicit FixtureClaude(const fs::path& daemon_dir)
      : env({{"PATH", (t::tree() / "bin").string() + ":" + std::getenv("PATH")},
             {"JIV_CLAUDE_BIN", std::nullopt},
             {"JIV_FAKE_DIR", std::nullopt},
             {"JIV_TEST_FAKE_DIR", (t::tree() / "fake").string()},
             {"JIV_TEST_FAKE_LOG_ENV", "JIV_AGENT_SELF,CLAUDE_CONFIG_DIR"},
             {"JIV_CLAUDE_DAEMON_DIR", daemon_dir.string()},
             {"JIV_TEST_HERMETIC", "1"}}) {
    fs::create_directories(t::tree() / "bin");
    // A copy and not a link: birth_allowed resolves links, so a link would be judged by the
    // location of its target.
    fs::copy_file(t::fake_bin("claude"), t::tree() / "bin" / "claude", fs::copy_options::overwrite_existing);
  }
  // Picks the logged calls whose first two arguments match, in log order. A log that does not
  // exist yet gives an empty list, and lines that do not parse are skipped.
  std::vector<json_text::Json> calls(const std::string& first, const std::string& second) const {
    std::vector<json_text::Json> out;
    std::ifstream in(log / "calls.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto v = json_text::parse(line);
      // The size is tested before the elements are read, so calls with fewer than two arguments
      // drop out.
      if (v && (*v)["argv"].size() >= 2 && (*v)["argv"][0] == first && (*v)["argv"][1] == second) out.push_back(*v);
    }
    return out;
  }
};

// The pid comes from the roster in the daemon directory. Without a readable roster or that key
// nothing is killed.
void kill_born(const fs::path& daemon_dir) {
  auto roster = json_text::parse(t::read_file(daemon_dir / "roster.json"));
  if (roster && roster->contains("supervisorPid")) ::kill((*roster)["supervisorPid"].get<pid_t>(), SIGKILL);
}

TEST(ClaudeSupervisorGuard, RunningSupervisorIsLeftAlone) {
  fs::path d = t::tree() / "d";
  FixtureClaude claude(d);
  // Uses the same daemon directory as the fixture, so the guard's status check finds this
  // supervisor.
  claude_testing::FakeSupervisor sup(d);
  ASSERT_TRUE(sup.up());
  // A held variable is present on purpose: had a birth taken place, the held-keys line would break
  // the empty stderr expected below.
  t::EnvScope poison("JIV_AGENT_SELF", "someone");
  ::testing::internal::CaptureStderr();
  guard_birth({});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // A single check means the guard stopped right after finding the supervisor; a birth would have
  // added the checks of the wait.
  EXPECT_EQ(claude.calls("daemon", "status").size(), 1u);
  // The only supervisor run is the one this test started.
  auto runs = claude.calls("daemon", "run");
  ASSERT_EQ(runs.size(), 1u);
  // The pid ties the one logged run to the supervisor started above and rules out one born by the
  // guard.
  EXPECT_EQ(runs[0]["pid"], sup.pid());
}

TEST(ClaudeSupervisorGuard, BirthHoldsPoisonAndOnlyOneIsBornForConcurrentCallers) {
  fs::path d = t::tree() / "d";
  FixtureClaude claude(d);
  t::EnvScope poison("JIV_AGENT_SELF", "someone");
  fs::path config = t::tree() / "cfg";
  // Both callers find no supervisor; the birth lock lets only the first start one.
  std::thread a([&] { guard_birth({{"CLAUDE_CONFIG_DIR", config.string()}}); });
  std::thread b([&] { guard_birth({{"CLAUDE_CONFIG_DIR", config.string()}}); });
  a.join();
  b.join();
  auto runs = claude.calls("daemon", "run");
  ASSERT_EQ(runs.size(), 1u);
  // The logged argv leaves out the program name. The --json-path pair is there because the
  // override gave an explicit directory.
  EXPECT_EQ(runs[0]["argv"],
            json_text::Json::parse(R"(["daemon","run","--json-path",")" + (config / "daemon.json").string() + R"("])"));
  // A null in the log stands for a variable that did not reach the child.
  EXPECT_TRUE(runs[0]["env"]["JIV_AGENT_SELF"].is_null());
  // The directory was only an override of the caller, so its presence here shows that
  // spawn_detached_supervisor put it into the environment.
  EXPECT_EQ(runs[0]["env"]["CLAUDE_CONFIG_DIR"], config.string());
  EXPECT_TRUE(fs::exists(config / "daemon.json"));
  kill_born(d);
}

TEST(ClaudeSupervisorGuard, HeldKeysAreToldAfterABirth) {
  fs::path d = t::tree() / "d";
  FixtureClaude claude(d);
  t::EnvScope poison("JIV_AGENT_SELF", "someone");
  ::testing::internal::CaptureStderr();
  // With no override the supervisor goes by the inherited settings and gets no --json-path.
  guard_birth({});
  std::string err = ::testing::internal::GetCapturedStderr();
  // The line is checked in pieces because the surrounding environment may add further names to the
  // list between them.
  EXPECT_NE(err.find("jiv: held "), std::string::npos) << err;
  EXPECT_NE(err.find("JIV_AGENT_SELF"), std::string::npos);
  EXPECT_NE(err.find(" out of the claude supervisor's birth env: a supervisor serves every hosted session in the "
                     "config dir, so no key naming one session, route or delegation is ever right there. A supervisor "
                     "already running keeps its env until it is restarted.\n"),
            std::string::npos);
  EXPECT_EQ(claude.calls("daemon", "run").size(), 1u);
  kill_born(d);
}

TEST(ClaudeSupervisorGuard, TelemetryIsWiredUnlessTheCallerHasItsOwn) {
  fs::path d = t::tree() / "d";
  FixtureClaude claude(d);
  // The trailing newline is part of the case: the port must still come out as 4319 in the endpoint
  // checked below.
  t::write_file(t::tree() / "home/.jiv/agents/otel/port", "4319\n");
  // Replaces the fixture's list of logged variables with the six that add_telemetry sets.
  t::EnvScope log("JIV_TEST_FAKE_LOG_ENV",
                  "CLAUDE_CODE_ENABLE_TELEMETRY,OTEL_LOGS_EXPORTER,OTEL_METRICS_EXPORTER,"
                  "OTEL_EXPORTER_OTLP_LOGS_PROTOCOL,OTEL_EXPORTER_OTLP_LOGS_ENDPOINT,OTEL_LOG_TOOL_DETAILS");
  // If the outer environment had one of these three, add_telemetry would return early and the
  // first half of the test would fail.
  t::EnvScope clean({{"CLAUDE_CODE_ENABLE_TELEMETRY", std::nullopt},
                     {"OTEL_EXPORTER_OTLP_ENDPOINT", std::nullopt},
                     {"OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", std::nullopt}});
  guard_birth({});
  auto runs = claude.calls("daemon", "run");
  ASSERT_EQ(runs.size(), 1u);
  const std::pair<const char*, const char*> want[] = {
      {"CLAUDE_CODE_ENABLE_TELEMETRY", "1"},
      {"OTEL_LOGS_EXPORTER", "otlp"},
      {"OTEL_METRICS_EXPORTER", "none"},
      {"OTEL_EXPORTER_OTLP_LOGS_PROTOCOL", "http/json"},
      {"OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", "http://127.0.0.1:4319/v1/logs"},
      {"OTEL_LOG_TOOL_DETAILS", "1"},
  };
  for (const auto& [k, v] : want) EXPECT_EQ(runs[0]["env"][k], v) << k;
  kill_born(d);

  // The caller's own (even empty) endpoint keeps the six out.
  fs::path d2 = t::tree() / "d2";
  // A fresh daemon directory keeps the second birth apart from the first one's roster, so the
  // guard starts from nothing again.
  t::EnvScope other("JIV_CLAUDE_DAEMON_DIR", d2.string());
  t::EnvScope own("OTEL_EXPORTER_OTLP_ENDPOINT", "");
  guard_birth({});
  runs = claude.calls("daemon", "run");
  // Both births write to the same log, so the second run is at index 1.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(runs[1]["env"]["CLAUDE_CODE_ENABLE_TELEMETRY"].is_null());
  EXPECT_TRUE(runs[1]["env"]["OTEL_EXPORTER_OTLP_LOGS_ENDPOINT"].is_null());
  kill_born(d2);
}

TEST(ClaudeSupervisorGuard, ASupervisorThatNeverComesUpIsWaitedForTwentyTimesSilently) {
  fs::path d = t::tree() / "d";
  FixtureClaude claude(d);
  // The 60000 ms delay is far longer than the wait of about 5 s, so no status check succeeds in
  // time.
  t::write_file(t::tree() / "fake" / "knobs" / "FAKE_CLAUDE_DAEMON_DELAY_MS", "60000");
  t::EnvScope poison("JIV_AGENT_SELF", "someone");
  ::testing::internal::CaptureStderr();
  guard_birth({});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // no held-keys line without a supervisor
  // One check before the birth, then the twenty of the wait.
  EXPECT_EQ(claude.calls("daemon", "status").size(), 21u);
  // The exec itself worked, so the process exists although it never answered. Its pid is taken
  // from the call log here, not from a roster as in kill_born.
  auto runs = claude.calls("daemon", "run");
  ASSERT_EQ(runs.size(), 1u);
  ::kill(runs[0]["pid"].get<pid_t>(), SIGKILL);
}

TEST(ClaudeBirthExec, UsageAndMissingProgram) {
  // The rows are no arguments, no program, an empty program and a first word other than "--". The
  // usage check precedes the guard, so stderr holds the usage line alone.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{}, {"--"}, {"--", ""}, {"x", "y"}}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_birth_exec(args), 2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "jiv-agents claude-birth-exec: expected -- <claude argv...>\n");
  }
  // Hermetic mode with a missing binary makes the guard refuse, so no process is started on the
  // way to the exec.
  t::EnvScope h("JIV_TEST_HERMETIC", "1");
  t::EnvScope bin("JIV_CLAUDE_BIN", (t::tree() / "none").string());
  ::testing::internal::CaptureStderr();
  // The program must not exist: a successful exec would replace the test process itself.
  EXPECT_EQ(run_birth_exec({"--", "no-such-program-anywhere"}), 127);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("jiv: no claude supervisor born for"), std::string::npos) << err;  // the guard ran first
  EXPECT_NE(err.find("claude CLI not found: No such file or directory\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace jiv::claude_supervisor
