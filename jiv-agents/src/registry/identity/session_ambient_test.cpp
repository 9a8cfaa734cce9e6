/*
 * Checks how the session around a process is worked out: from the pid and harness stamps in the
 * environment, from a walk that starts at a given pid, and from marker variables. The text
 * functions run against tables or a lookup lambda, while the process tests fork a child that execs
 * `sleep` and query it by pid. That child needs a moment to reach exec, so those tests poll first,
 * then kill and reap it.
 */
#include "registry/identity/session_ambient.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace sc = jiv::spawn_context;
namespace fs = std::filesystem;

// A directory called claude does not name the harness in `/x/claude/cli.js`, but the bundle
// directory `Claude.app` does. A dotted name counts by its last part, so `com.vendor.opencode`
// gives opencode and `codex.js` gives nothing.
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
  // The blanks, the plus sign and the capital letter must all be tolerated: the stamps read as the
  // plain pid and `claude`.
  jiv::testing::EnvScope pid("JIV_SESSION_PID", " +" + std::to_string(getpid()) + " ");
  jiv::testing::EnvScope harness("JIV_SESSION_HARNESS", " Claude ");
  auto got = sc::session_identity_ambient(static_cast<std::uint32_t>(getpid()));
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.pid, std::optional<std::uint32_t>(getpid()));
  EXPECT_EQ(got.harness, std::optional<std::string>("claude"));

  // 4294967296 is 2^32, one more than a uint32 holds, and 2147483648 is 2^31, one more than a
  // signed 32-bit pid holds. The inner scope hides the good stamp for one round only; the checks
  // after the loop need it back.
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
  // The link gives `sleep` a path ending in codex, so a real process looks like the harness
  // without one being installed.
  fs::path codex = jiv::testing::tree() / "codex";
  fs::create_symlink("/bin/sleep", codex);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl(codex.c_str(), codex.c_str(), "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  sc::AmbientSession got;
  // Until exec the child still shows the test's own command line, so the query is repeated for up
  // to 400 rounds of 5 ms, about 2 seconds.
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

TEST(SessionAmbient, PresentMarkersComeInTableOrderTrimmed) {
  // The wanted order is not the alphabetical one of this map, which puts both CLAUDE names before
  // CODEX_THREAD_ID. The blank value and the one that is not UTF-8 drop out.
  std::map<std::string, std::string> env = {{"CLAUDE_SESSION_ID", "c2"},
                                            {"CLAUDE_CODE_SESSION_ID", "c1"},
                                            {"CODEX_THREAD_ID", "  t1 "},
                                            {"GEMINI_SESSION_ID", "   "},
                                            {"OPENCODE_SESSION_ID", "\xff\xfe"}};
  auto lookup = [&](const char* n) -> std::optional<std::string> {
    auto it = env.find(n);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  std::vector<sc::PresentMarker> want = {{"CODEX_THREAD_ID", "codex", "t1"},
                                         {"CLAUDE_CODE_SESSION_ID", "claude", "c1"},
                                         {"CLAUDE_SESSION_ID", "claude", "c2"}};
  EXPECT_EQ(sc::present_markers(lookup), want);
  // present_markers files this variable under claude, yet marker_harness has no harness for it;
  // the last verdict case below depends on that.
  EXPECT_EQ(sc::marker_harness("CLAUDE_SESSION_ID"), "");
  EXPECT_EQ(sc::marker_harness("CODEX_SESSION_ID"), "codex");
}

// `SES_AbC` is not a ses id: only the lower-case prefix protects the letters after it, and the
// other ids are lower-cased, `À` included.
TEST(SessionAmbient, SessionKeysKeepOnlySesIdsAsWritten) {
  const std::pair<const char*, const char*> cases[] = {
      {"ses_AbC", "ses_AbC"}, {"SES_AbC", "ses_abc"},
      {"ses", "ses"},         {"3F2504E0-4F89-41D3-9A0C-0305E82C3301", "3f2504e0-4f89-41d3-9a0c-0305e82c3301"},
      {"ÀB", "àb"},
  };
  for (auto [in, key] : cases) EXPECT_EQ(sc::session_identity_key(in), key) << in;
}

TEST(SessionAmbient, TheHarnessProcessDecidesTheAttesterVerdict) {
  using K = sc::AttesterVerdict::Kind;
  struct Case {
    const char* variable;
    std::vector<sc::AncestorFacts> chain;
    K kind;
  };
  const Case cases[] = {
      // An intermediate shell that inherited the marker is passed over.
      {"CLAUDE_CODE_SESSION_ID", {{"bash", "S"}, {"claude", "S"}}, K::Attested},
      {"CLAUDE_CODE_SESSION_ID", {{"bash", "S"}, {"claude", "T"}}, K::Contradicted},
      {"CLAUDE_CODE_SESSION_ID", {{"bash", "S"}, {"claude", "s"}}, K::Contradicted},  // byte for byte
      {"CLAUDE_CODE_SESSION_ID", {{"bash", "S"}, {"claude", std::nullopt}}, K::Unattested},
      {"CLAUDE_CODE_SESSION_ID", {}, K::Unattested},
      // Without a marker harness the nearest carrier of the variable decides.
      {"CLAUDE_SESSION_ID", {{"bash", std::nullopt}, {"zsh", "T"}, {"claude", "S"}}, K::Contradicted},
  };
  for (const auto& c : cases) {
    // The claim is `S` in each case. In the last one bash has no value and is skipped, zsh holds
    // `T` and settles it, so the matching `S` of claude further up does not help.
    auto v = sc::witness_from_chain(c.variable, "S", c.chain);
    EXPECT_EQ(v.kind, c.kind) << c.variable << " " << c.chain.size();
    if (c.kind == K::Contradicted) {
      ASSERT_TRUE(v.witness);
      EXPECT_EQ(v.witness->claimed_value, "S");
      EXPECT_EQ(v.witness->variable, c.variable);
    }
  }
}

TEST(SessionAmbient, AMarkerIsReadFromTheEnvironmentAProcessStartedWith) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The longer name comes first to catch a match on the prefix alone, and the second
    // JIV_T_MARKER to catch a reader that lets later entries win.
    const char* envp[] = {"JIV_T_MARKERX=longer", "JIV_T_MARKER=", "\xff=bad", "JIV_T_MARKER=second", nullptr};
    execle("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr), envp);
    _exit(127);
  }
  std::optional<std::string> got;
  for (int i = 0; i < 400 && !got; ++i) {
    got = sc::ancestor_env_marker(static_cast<std::uint32_t>(child), "JIV_T_MARKER");
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(got, std::optional<std::string>(""));  // present and empty, the first occurrence
  EXPECT_FALSE(sc::ancestor_env_marker(static_cast<std::uint32_t>(child), "JIV_T_MISSING"));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST(SessionAmbient, AmbientCwdPrefersAWrittenPwd) {
  {
    // The leading blank must survive: a PWD that is not blank is handed back unchanged.
    jiv::testing::EnvScope pwd("PWD", " /repo/wt");
    EXPECT_EQ(sc::ambient_cwd(), " /repo/wt");
  }
  jiv::testing::EnvScope pwd("PWD", "   ");
  EXPECT_EQ(sc::ambient_cwd(), fs::current_path().string());
}
