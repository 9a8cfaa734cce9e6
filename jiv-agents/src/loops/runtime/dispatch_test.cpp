#include "loops/runtime/dispatch.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::loop_dispatch {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

fs::path make_lib(const std::string& name, const std::string& body) {
  const fs::path dir = t::tree() / "lib";
  t::write_file(dir / name, body);
  return dir;
}

fs::path fake_claude() {
  const fs::path bin = t::tree() / "bin";
  t::write_file(bin / "claude", "#!/bin/sh\n");
  ::chmod((bin / "claude").c_str(), 0755);
  return bin;
}

TEST(ShelloutDispatch, PreflightRefusals) {
  const fs::path bin = fake_claude();
  t::EnvScope env({{"PATH", bin.string() + ":/usr/bin:/bin"}, {"CLAUDE_CLI", std::nullopt}, {"CLI", std::nullopt}});
  const fs::path good = make_lib("driver-claude-code.sh", "driver_invoke() { :; }\ndriver_default_max() { echo ' 12 '; exit 1; }\n");
  struct Case {
    std::string dispatcher;
    fs::path dir;
    std::string want;  ///< empty: accepted
  };
  const fs::path bare = t::tree() / "bare";
  t::write_file(bare / "driver-claude-code.sh", "x=1\n");
  std::vector<Case> cases{
      {"Claude-Code", good,
       "configuration error: invalid dispatcher 'Claude-Code': must be one of [\"claude-code\", \"hermes\", "
       "\"openclaw\", \"opencode\"] (whitelist)"},
      {"hermes", good, "configuration error: driver lib not found: " + (good / "driver-hermes.sh").string()},
      {"claude-code", bare,
       "configuration error: driver lib '" + (bare / "driver-claude-code.sh").string() +
           "' does not define driver_invoke (required function missing)"},
      {"claude-code", good, ""},
  };
  for (const auto& c : cases) {
    auto r = preflight(c.dispatcher, c.dir, std::nullopt);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, good / "driver-claude-code.sh");
    } else {
      ASSERT_FALSE(r) << c.dispatcher;
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
  t::EnvScope no_claude("PATH", "/nonexistent");
  auto missing = preflight("claude-code", good, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "dispatch error: missing binary 'claude': required by dispatcher 'claude-code' but not found on PATH");
}

TEST(ShelloutDispatch, DefaultMaxParsesTrimmedOutputWhateverTheExit) {
  const fs::path dir = make_lib("driver-claude-code.sh", "driver_default_max() { echo ' 12 '; exit 1; }\n");
  auto n = driver_default_max(dir / "driver-claude-code.sh");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 12u);
  const fs::path word = make_lib("driver-hermes.sh", "driver_default_max() { echo '3 laps'; }\n");
  auto bad = driver_default_max(word / "driver-hermes.sh");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "dispatch error: driver_default_max returned non-integer stdout: \"3 laps\"");
}

TEST(ShelloutDispatch, LibraryPathIsNeverShellText) {
  const fs::path marker = t::tree() / "X";
  const fs::path dir = t::tree() / ("lib $(touch " + marker.string() + ") \"q\"");
  t::write_file(dir / "driver-claude-code.sh", "driver_default_max() { echo 4; }\ndriver_invoke() { :; }\n");
  auto n = driver_default_max(dir / "driver-claude-code.sh");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 4u);
  const fs::path bin = fake_claude();
  t::EnvScope env({{"PATH", bin.string() + ":/usr/bin:/bin"}, {"CLAUDE_CLI", std::nullopt}, {"CLI", std::nullopt}});
  EXPECT_TRUE(preflight("claude-code", dir, std::nullopt));
  EXPECT_FALSE(fs::exists(marker));
}

TEST(ShelloutDispatch, RunPassesEnvironmentAndReportsExit) {
  const fs::path out = t::tree() / "dump.txt";
  const fs::path dir = make_lib("driver-hermes.sh",
                                "driver_invoke() { printf '%s|%s|%s|%s|' \"$CURRENT_ITER\" \"${RESUME_CONTEXT-unset}\" "
                                "\"$EXTRA\" \"$PWD\" > \"$OUTPUT_FILE\"; exit 3; }\n"
                                "driver_persist_history() { echo persisted >> \"$OUTPUT_FILE\"; }\n");
  const fs::path cwd = t::tree() / "cwd";
  fs::create_directories(cwd);
  t::EnvScope env("RESUME_CONTEXT", "leaked");
  ShelloutDispatcher d(dir / "driver-hermes.sh", {{"EXTRA", "e"}, {"OUTPUT_FILE", out.string()}}, cwd);
  for (const auto& [resume, want_ctx] :
       std::vector<std::pair<std::optional<std::string>, std::string>>{{std::nullopt, "unset"}, {"ctx", "ctx"}}) {
    auto s = d.run_with_resume_context(loop_runtime::Unit{}, 7, resume);
    ASSERT_TRUE(s) << s.error().message();
    auto code = (*s)->wait();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 3);
    EXPECT_EQ((*s)->output_tail(),
              std::optional<std::string>("7|" + want_ctx + "|e|" + fs::canonical(cwd).string() + "|persisted\n"));
  }
  EXPECT_EQ(d.transcript_cwd(), cwd);
}

TEST(ShelloutDispatch, TailAndExitCodes) {
  const fs::path big = t::tree() / "big.txt";
  t::write_file(big, std::string(10000 - 1, 'a') + "z");
  ShelloutSession s(-1, big);
  auto tail = s.output_tail();
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->size(), 8192u);
  EXPECT_EQ(tail->back(), 'z');
  ShelloutSession none(-1, std::nullopt);
  EXPECT_FALSE(none.output_tail());
  EXPECT_EQ(exit_code_of(9), 137);  // killed by SIGKILL
  EXPECT_EQ(exit_code_of(3 << 8), 3);
}

TEST(ShelloutDispatch, WhichBinaryRules) {
  const fs::path bin = t::tree() / "wb";
  t::write_file(bin / "plain", "x");
  t::write_file(bin / "exe", "x");
  ::chmod((bin / "exe").c_str(), 0700);
  t::EnvScope env("PATH", ":" + bin.string());
  EXPECT_EQ(which_binary("exe"), bin / "exe");
  EXPECT_FALSE(which_binary("plain"));
  EXPECT_EQ(which_binary((bin / "plain").string()), bin / "plain");
  t::EnvScope cli({{"CLAUDE_CLI", ""}, {"CLI", "c2"}});
  EXPECT_EQ(resolve_driver_binary("claude-code", std::string("c1")), "c1");
  EXPECT_EQ(resolve_driver_binary("claude-code", std::nullopt), "c2");
  EXPECT_EQ(resolve_driver_binary("hermes", std::nullopt), "hermes-agent");
}

}  // namespace
}  // namespace jiv::loop_dispatch

namespace jiv::loop_dispatch {
namespace {

// The account pick of a claude-code unit, with a stand-in `jiv` that prints what
// the knob file holds and exits with its first line.
struct PickCase {
  const char* name;
  std::string script;  ///< body of the stand-in jiv
  EnvPairs env;
  std::string want_err;
  std::string want_config;  ///< CLAUDE_CONFIG_DIR the unit sees
  std::optional<std::string> want_projects;
};

TEST(ShelloutDispatch, AccountPickOutcomes) {
  const fs::path d = t::tree() / "picked";
  std::vector<PickCase> cases{
      {"picks a config dir", "echo CLAUDE_CONFIG_DIR=" + d.string(), {}, "loop: iteration 4 account picked -> " + d.string() + "\n",
       d.string(), (d / "projects").string()},
      {"pins via another name", "echo; echo ANTHROPIC_X=1", {}, "loop: iteration 4 account picked -> pinned via ANTHROPIC_X\n", "", std::nullopt},
      {"refuses with its last stderr line", "echo first >&2; echo '  last  ' >&2; echo >&2; exit 3", {},
       "loop: iteration 4 account not picked (last)\n", "", std::nullopt},
      {"no reason", "exit 3", {}, "loop: iteration 4 account not picked (no reason given)\n", "", std::nullopt},
      {"unparseable", "echo '=x'", {}, "loop: iteration 4 account not picked (unparseable pick output: \"=x\")\n", "", std::nullopt},
      {"no pin", "echo A=", {}, "loop: iteration 4 account not picked (pick output carried no account pin)\n", "", std::nullopt},
      {"own route kept", "echo CLAUDE_CONFIG_DIR=" + d.string() + "; echo ROUTE=", {{"ROUTE", "mine"}},
       "loop: iteration 4 account not picked (this run pins its own provider route)\n", "", std::nullopt},
      {"own config skips the pick", "echo CLAUDE_CONFIG_DIR=/elsewhere", {{"CLAUDE_CONFIG_DIR", ""}}, "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const fs::path jiv = t::tree() / "fake-jiv";
    t::write_file(jiv, "#!/bin/sh\n" + c.script + "\n");
    ::chmod(jiv.c_str(), 0755);
    const fs::path out = t::tree() / "pick-out.txt";
    const fs::path dir = make_lib("driver-claude-code.sh",
                                  "driver_invoke() { printf '%s' \"${CLAUDE_CONFIG_DIR-}\" > \"$OUTPUT_FILE\"; }\n");
    t::EnvScope env({{"JIV_BIN", jiv.string()}, {"CLAUDE_CONFIG_DIR", std::nullopt}});
    EnvPairs pairs = c.env;
    pairs.emplace_back("OUTPUT_FILE", out.string());
    ShelloutDispatcher disp(dir / "driver-claude-code.sh", pairs, t::tree());
    const auto before = disp.transcript_projects_dir();
    ::testing::internal::CaptureStderr();
    auto s = disp.run_with_resume_context(loop_runtime::Unit{}, 4, std::nullopt);
    ASSERT_TRUE(s) << c.name;
    ASSERT_TRUE((*s)->wait()) << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.want_err) << c.name;
    EXPECT_EQ(t::read_file(out), c.want_config) << c.name;
    EXPECT_EQ(disp.transcript_projects_dir(), c.want_projects ? std::optional<fs::path>(*c.want_projects) : before)
        << c.name;
  }
}

TEST(RetryEtxtbsy, OnlyABusyTextFileStartIsRetriedAndAtMostFiveTimes) {
  struct Case {
    const char* name;
    std::vector<int> errors;  // the start errors of the attempts before one that runs (0 ends the list)
    int attempts;
    std::vector<long> pauses;
    bool ran;
  };
  const Case cases[] = {
      {"runs at once", {}, 1, {}, true},
      {"busy twice, then runs", {ETXTBSY, ETXTBSY}, 3, {2, 4}, true},
      {"busy five times, then runs on the sixth start", {ETXTBSY, ETXTBSY, ETXTBSY, ETXTBSY, ETXTBSY}, 6,
       {2, 4, 6, 8, 10}, true},
      {"busy six times: the sixth error comes back", {ETXTBSY, ETXTBSY, ETXTBSY, ETXTBSY, ETXTBSY, ETXTBSY}, 6,
       {2, 4, 6, 8, 10}, false},
      {"busy for good", {ETXTBSY, ETXTBSY, ETXTBSY, ETXTBSY, ETXTBSY, ETXTBSY, ETXTBSY}, 6, {2, 4, 6, 8, 10}, false},
      {"another start error", {ENOENT, ETXTBSY}, 1, {}, false},
  };
  for (const auto& c : cases) {
    int attempts = 0;
    std::vector<long> pauses;
    auto got = retry_etxtbsy(
        [&]() -> Result<bounded_cmd::Output, bounded_cmd::Error> {
          const int i = attempts++;
          if (i < static_cast<int>(c.errors.size())) return Err(bounded_cmd::Error{c.errors[i], "spawn x"});
          return bounded_cmd::Output{};
        },
        [&](std::chrono::milliseconds ms) { pauses.push_back(static_cast<long>(ms.count())); });
    EXPECT_EQ(attempts, c.attempts) << c.name;
    EXPECT_EQ(pauses, c.pauses) << c.name;
    EXPECT_EQ(got.has_value(), c.ran) << c.name;
  }
}

}  // namespace
}  // namespace jiv::loop_dispatch
