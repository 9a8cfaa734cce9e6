#include "drivers/harness_daemon/harness_daemon.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "os/process_proof/process_proof.h"

namespace jiv::harness_daemon {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

// One scripted daemon: what the recorded state parses to, what the probe says and
// what a boot brings up, with counts of what the framework asked.
struct Script {
  bool parse_ok = true;
  bool recorded_healthy = false;  // healthy_state on a state that was read back
  Json fresh_document = Json::object({{"v", 1}});
  bool boot_ok = true;
  bool booted_healthy = true;
  bool serialize_ok = true;
  int boots = 0;
  int probes = 0;
  fs::path block_on_boot;  // a regular file put here by the boot
};

template <bool Replace, bool StopStale>
struct ScriptedAdapter {
  static constexpr std::string_view kHarness = "test";
  static constexpr bool kReplaceUnparsableState = Replace;
  static constexpr bool kStopStaleDaemon = StopStale;
  fs::path dir;
  Script* script;
  fs::path state_file() const { return dir / "state.json"; }
  fs::path lock_file() const { return dir / "state.lock"; }
  Result<DaemonState, DaemonError> parse_state(std::string_view text) const {
    if (!script->parse_ok) return Err(DaemonError{"not a state"});
    auto doc = json_text::parse(text);
    if (!doc) return Err(DaemonError{"bad json"});
    std::optional<std::uint32_t> pid;
    std::optional<std::uint64_t> start;
    if (doc->contains("pid")) pid = (*doc)["pid"].get<std::uint32_t>();
    if (doc->contains("start")) start = (*doc)["start"].get<std::uint64_t>();
    return DaemonState::with_optional_process_identity(pid, start, "sock", "inc", *doc);
  }
  std::optional<DaemonState> healthy_state(const DaemonState& s) const {
    ++script->probes;
    bool booted = s.document.contains("booted");
    if (booted ? !script->booted_healthy : !script->recorded_healthy) return std::nullopt;
    if (booted) return s;
    return DaemonState::with_optional_process_identity(s.pid, s.process_start, s.endpoint, s.incarnation,
                                                       script->fresh_document)
        .value();
  }
  bool is_healthy(const DaemonState&) const { return true; }
  Result<DaemonState, DaemonError> boot() const {
    ++script->boots;
    if (!script->block_on_boot.empty()) testing::write_file(script->block_on_boot, "x");
    if (!script->boot_ok) return Err(DaemonError{"no binary"});
    return DaemonState::with_optional_process_identity(std::nullopt, std::nullopt, "sock", "booted-inc",
                                                       Json::object({{"booted", true}}));
  }
  Result<std::string, DaemonError> serialize_state(const DaemonState& s) const {
    if (!script->serialize_ok) return Err(DaemonError{"cannot serialize"});
    return json_text::compact_dumps(s.document);
  }
};

using Claudeish = ScriptedAdapter<true, false>;
using Opencodeish = ScriptedAdapter<false, true>;

TEST(HarnessDaemonState, IdentityRulesInOrder) {
  struct Case {
    std::optional<std::uint32_t> pid;
    std::optional<std::uint64_t> start;
    std::string endpoint, incarnation;
    std::string error;  // empty: accepted
  } cases[] = {
      {0, 0, "", "", "missing daemon pid"},
      {7, 0, "", "", "missing daemon process start time"},
      {std::nullopt, 5, "e", "i", "daemon start time has no pid"},
      {7, 5, "", "", "missing daemon endpoint"},
      {7, 5, "e", "", "missing daemon incarnation"},
      {7, std::nullopt, "e", "i", ""},
      {std::nullopt, std::nullopt, "e", "i", ""},
      {7, 5, "e", "i", ""},
  };
  for (const auto& c : cases) {
    auto s = DaemonState::with_optional_process_identity(c.pid, c.start, c.endpoint, c.incarnation, Json::object());
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value());
    } else {
      ASSERT_FALSE(s.has_value()) << c.error;
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
}

TEST(HarnessDaemonEnsure, NoStateFileBootsAndRecords) {
  Script script;
  Claudeish a{testing::tree() / "d", &script};
  auto r = ensure_harness_daemon(a);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->reused);
  EXPECT_EQ(script.boots, 1);
  EXPECT_EQ(testing::read_file(a.state_file()), "{\"booted\":true}");
  EXPECT_EQ(r->receipt.harness, "test");
  EXPECT_EQ(r->receipt.durability, "daemon-owned");
  EXPECT_EQ(r->receipt.incarnation, "booted-inc");
  EXPECT_EQ(r->receipt.endpoint, "sock");
}

TEST(HarnessDaemonEnsure, HealthyRecordedStateIsKeptAndRewrittenOnlyWhenItChanged) {
  Script script;
  script.recorded_healthy = true;
  Claudeish a{testing::tree() / "d", &script};
  // Same five fields: nothing written. The file holds other bytes than the
  // adapter would write, so a write would be seen.
  testing::write_file(a.state_file(), "{\"v\": 1}");
  auto r = ensure_harness_daemon(a);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->reused);
  EXPECT_EQ(testing::read_file(a.state_file()), "{\"v\": 1}");

  script.fresh_document = Json::object({{"v", 2}});
  r = ensure_harness_daemon(a);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->reused);
  EXPECT_EQ(testing::read_file(a.state_file()), "{\"v\":2}");
  EXPECT_EQ(script.boots, 0);
}

TEST(HarnessDaemonEnsure, UnparsableStateBootsOverItOrRefusesByTheSwitch) {
  Script script;
  script.parse_ok = false;
  Claudeish replace{testing::tree() / "a", &script};
  testing::write_file(replace.state_file(), "garbage");
  auto r = ensure_harness_daemon(replace);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(script.boots, 1);

  Opencodeish keep{testing::tree() / "b", &script};
  testing::write_file(keep.state_file(), "garbage");
  auto refused = ensure_harness_daemon(keep);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "harness=test observed=unreadable state=" + keep.state_file().string() + " reason=not a state");
  EXPECT_EQ(script.boots, 1);
  EXPECT_EQ(testing::read_file(keep.state_file()), "garbage");
}

TEST(HarnessDaemonEnsure, UnreadableStateIsRefusedWithoutBoot) {
  Script script;
  Claudeish dir_in_place{testing::tree() / "a", &script};
  fs::create_directories(dir_in_place.state_file());
  auto r = ensure_harness_daemon(dir_in_place);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(
      r.error().message().rfind(
          "harness=test observed=unreadable state=" + dir_in_place.state_file().string() + " reason=read failed: ", 0),
      0u)
      << r.error().message();

  Claudeish bad_utf8{testing::tree() / "b", &script};
  testing::write_file(bad_utf8.state_file(), "{\"v\":\"\xff\"}");
  r = ensure_harness_daemon(bad_utf8);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("reason=read failed: "), std::string::npos);
  EXPECT_EQ(script.boots, 0);
}

TEST(HarnessDaemonEnsure, FailuresCarryTheirFixedTexts) {
  struct Case {
    const char* label;
    void (*setup)(Script&);
    std::string error;
  } cases[] = {
      {"boot", [](Script& s) { s.boot_ok = false; }, "harness=test observed=dead remedy=boot daemon: no binary"},
      {"probe", [](Script& s) { s.booted_healthy = false; },
       "harness=test observed=dead remedy=daemon boot did not pass the health probe"},
      {"serialize", [](Script& s) { s.serialize_ok = false; },
       "harness=test observed=unreadable reason=state serialization failed: cannot serialize"},
  };
  for (const auto& c : cases) {
    Script script;
    c.setup(script);
    Claudeish a{testing::tree() / c.label, &script};
    auto r = ensure_harness_daemon(a);
    ASSERT_FALSE(r.has_value()) << c.label;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_FALSE(fs::exists(a.state_file())) << c.label;
    // The lock is released on the failing path too.
    EXPECT_TRUE(try_acquire_lock(a.lock_file()).has_value()) << c.label;
  }
}

TEST(HarnessDaemonEnsure, PersistFailureAndLockFailureName) {
  Script script;
  // The state file's directory is missing when it is read and a regular file
  // when the healthy state is written.
  struct SplitState : Claudeish {
    fs::path state_file() const { return dir / "state-dir" / "state.json"; }
  };
  SplitState b{{testing::tree() / "ok", &script}};
  script.block_on_boot = b.dir / "state-dir";
  auto r = ensure_harness_daemon(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("harness=test observed=unreadable reason=state persistence failed: ", 0), 0u)
      << r.error().message();

  fs::path blocker = testing::tree() / "blocker";
  testing::write_file(blocker, "x");
  Claudeish nolock{blocker / "d", &script};
  r = ensure_harness_daemon(nolock);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "harness=test observed=unreadable cannot lock daemon state " +
                                     nolock.lock_file().string() + "; remedy=repair permissions or remove the lock");
}

TEST(HarnessDaemonLock, HeldLockRefusesTryAndReleasesOnClose) {
  fs::path lock = testing::tree() / "x" / "y" / "daemon.lock";
  auto held = lock_with(lock, LOCK_EX);
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(fs::exists(lock));
  // flock is per open description: a second open in this process is refused too.
  EXPECT_FALSE(try_acquire_lock(lock).has_value());
  held.reset();
  EXPECT_TRUE(try_acquire_lock(lock).has_value());
}

TEST(HarnessDaemonWrite, CreatesDirectoriesAndReplacesWhole) {
  fs::path p = testing::tree() / "new" / "dir" / "state.json";
  ASSERT_TRUE(write_state(p, "one").has_value());
  ASSERT_TRUE(write_state(p, "two").has_value());
  EXPECT_EQ(testing::read_file(p), "two");
  // A target that is a directory: the rename fails and the old content stays.
  fs::path d = testing::tree() / "isdir";
  fs::create_directories(d / "inner");
  EXPECT_FALSE(write_state(d, "x").has_value());
  EXPECT_TRUE(fs::is_directory(d / "inner"));
  // The bytes went through the one atomic writer (a private temporary, synced with
  // its directory): a failed rename leaves no temporary behind.
  for (const auto& e : fs::directory_iterator(testing::tree()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  for (const auto& e : fs::directory_iterator(p.parent_path()))
    EXPECT_EQ(e.path().filename(), "state.json") << e.path();
}

// A child that stands for a recorded daemon; reaped by the fixture.
struct Child {
  pid_t pid = -1;
  Child() {
    pid = fork();
    if (pid == 0) {
      for (;;) pause();
    }
  }
  int wait_status() {
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
    return st;
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

DaemonState recorded(std::optional<std::uint32_t> pid, std::optional<std::uint64_t> start) {
  return DaemonState::with_optional_process_identity(pid, start, "e", "i", Json::object()).value();
}

TEST(HarnessDaemonStopStale, SignalsOnlyAProvenRecordedProcess) {
  Child child;
  ASSERT_GT(child.pid, 0);
  auto start = process_proof::process_start_time(static_cast<std::uint32_t>(child.pid));
  ASSERT_TRUE(start.has_value());
  const auto pid = static_cast<std::uint32_t>(child.pid);
  auto unreadable = [](std::uint32_t) { return std::optional<std::uint64_t>{}; };
  auto live = [&](std::uint32_t) { return start; };
  // Never signalled: pid 1, no start time, another start time, an unreadable start time.
  EXPECT_FALSE(stop_stale_daemon(recorded(1, *start), live));
  EXPECT_FALSE(stop_stale_daemon(recorded(pid, std::nullopt), live));
  EXPECT_FALSE(stop_stale_daemon(recorded(pid, *start + 60'000'000), live));
  EXPECT_FALSE(stop_stale_daemon(recorded(pid, *start), unreadable));
  EXPECT_EQ(kill(child.pid, 0), 0);
  // Within the shared tolerance it is the same process.
  EXPECT_TRUE(stop_stale_daemon(recorded(pid, *start + 1'000'000)));
  int st = child.wait_status();
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGTERM);
  // Gone now: nothing to signal.
  EXPECT_FALSE(stop_stale_daemon(recorded(pid, *start)));
}

TEST(HarnessDaemonStopStale, EnsureStopsTheRecordedDaemonBeforeBootingOnlyWithTheSwitch) {
  for (bool stop : {false, true}) {
    Child child;
    auto start = process_proof::process_start_time(static_cast<std::uint32_t>(child.pid)).value();
    Script script;
    fs::path dir = testing::tree() / (stop ? "stop" : "keep");
    testing::write_file(dir / "state.json",
                        "{\"pid\":" + std::to_string(child.pid) + ",\"start\":" + std::to_string(start) + "}");
    Result<EnsureResult, DaemonError> r = Err(DaemonError{""});
    if (stop)
      r = ensure_harness_daemon(Opencodeish{dir, &script});
    else
      r = ensure_harness_daemon(Claudeish{dir, &script});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(script.boots, 1);
    if (stop) {
      int st = child.wait_status();
      EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
    } else {
      EXPECT_EQ(kill(child.pid, 0), 0);
    }
  }
}

}  // namespace
}  // namespace jiv::harness_daemon
