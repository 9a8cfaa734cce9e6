#include "registry/identity/session_ambient.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace sc = jiv::spawn_context;
namespace fs = std::filesystem;

TEST(SessionAmbient, CommandLinesNameTheirHarness) {
  struct Case {
    const char* command;
    std::optional<std::string> harness;
  };
  const Case cases[] = {
      {"/opt/homebrew/bin/codex exec", "codex"},
      {"node /usr/local/lib/gemini", "gemini"},
      {"node /x/claude/cli.js", std::nullopt},
      {"com.vendor.opencode", "opencode"},
      {"codex.js", std::nullopt},
      {"/Applications/Claude.app/x --flag", "claude"},
      {"  CURSOR-AGENT  ", "cursor-agent"},
      {"node tool gemini", std::nullopt},  // the third word is never looked at
      {"", std::nullopt},
      {"pi", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sc::harness_name_of_command(c.command), c.harness) << c.command;
}

TEST(SessionAmbient, StampPairWinsOnlyWhileItsPidLives) {
  jiv::testing::EnvScope pid("JIV_SESSION_PID", " +" + std::to_string(getpid()) + " ");
  jiv::testing::EnvScope harness("JIV_SESSION_HARNESS", " Claude ");
  auto got = sc::session_identity_ambient(static_cast<std::uint32_t>(getpid()));
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.pid, std::optional<std::uint32_t>(getpid()));
  EXPECT_EQ(got.harness, std::optional<std::string>("claude"));

  for (const char* bad : {"-5", "0", "", "12x", "4294967296", "2147483648"}) {
    jiv::testing::EnvScope p("JIV_SESSION_PID", bad);
    EXPECT_FALSE(sc::stamp_pid_is_live()) << bad;
    EXPECT_FALSE(sc::stamp_pair_harness()) << bad;
  }
  jiv::testing::EnvScope odd("JIV_SESSION_HARNESS", "pi");
  EXPECT_FALSE(sc::stamp_pair_harness());
  // A usable pid stamp still gives the pid when the harness stamp is no harness word.
  auto half = sc::session_identity_ambient(static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(half.pid, std::optional<std::uint32_t>(getpid()));
}

TEST(SessionAmbient, WalksFromThePidToTheNearestHarnessProcess) {
  jiv::testing::EnvScope pid("JIV_SESSION_PID", std::nullopt);
  fs::path codex = jiv::testing::tree() / "codex";
  fs::create_symlink("/bin/sleep", codex);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl(codex.c_str(), codex.c_str(), "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  sc::AmbientSession got;
  for (int i = 0; i < 400 && !got.harness; ++i) {
    got = sc::session_identity_ambient(static_cast<std::uint32_t>(child));
    if (!got.harness) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.harness, std::optional<std::string>("codex"));
  EXPECT_EQ(got.pid, std::optional<std::uint32_t>(child));
}
