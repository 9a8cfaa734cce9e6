/*
 * Checks the guard at three depths: decide on command texts, judge on parsed payloads, and the
 * built program's hook verb run as a child process. The in-process tests pin HOME and CARGO_HOME
 * first, because decide reads both on each call and the tables spell out paths under /Users/a. The
 * tests on spellings take the verdict of a plain form and demand the same of its variants.
 */
#include "hooks/guards/bin_install_guard.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "hooks/lead_guard/testing/spellings.h"
#include "hooks/core/payload.h"
#include "hooks/core/testing/payload_spellings.h"

namespace jiv::bin_install_guard {
namespace {

// The false rows mark the edges of the rules: another destination, an unprotected name, a renamed
// backup, a command that is neither a listed copy program nor cargo, and text that cannot be
// lexed. A --root elsewhere does not lift the refusal that --path brings.
TEST(BinInstallGuard, WritesOntoTheDeployedPrograms) {
  testing::EnvScope env({{"HOME", "/Users/a"}, {"CARGO_HOME", std::nullopt}});
  struct Case {
    const char* cmd;
    bool refused;
  } cases[] = {
      {"cp target/debug/jiv-agents ~/.cargo/bin/", true},
      {"cp target/debug/jiv-agents \"$HOME/.cargo/bin/\"", true},
      {"cargo build && cp target/release/jiv-agents-worker /Users/a/.cargo/bin/jiv-agents-worker", true},
      {"install -m 755 target/debug/jiv-agents ${HOME}/.cargo/bin", true},
      {"cp -t ~/.cargo/bin target/debug/jiv-agents", true},
      {"cp --target-directory=/Users/a/.cargo/bin/ x/jiv-agents", true},
      {"rsync -a target/debug/jiv-agents ~/.cargo/bin/", true},
      {"rsync -t x ~/.cargo/bin/jiv-agents*", true},
      {"cp target/debug/jiv-agents /tmp/", false},
      {"cp target/debug/other ~/.cargo/bin/", false},
      {"mv ~/.cargo/bin/jiv-agents ~/.cargo/bin/jiv-agents.bak", false},
      {"ln -s target/debug/jiv-agents ~/.cargo/bin/jiv-agents", false},
      {"cat x > ~/.cargo/bin/jiv-agents", false},
      {"cargo install --path crates/jiv-agents", true},
      {"cargo install --path=crates/jiv-agents-worker/", true},
      {"cargo install jiv-agents", true},
      {"cargo install ripgrep", false},
      {"cargo install --path .", false},
      {"cargo install --root /tmp/x --path crates/jiv-agents", true},
      {"sudo cp target/debug/jiv-agents ~/.cargo/bin", true},
      {"echo 'unclosed", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decide(c.cmd).has_value(), c.refused) << c.cmd;
  auto msg = decide("cargo build && cp target/release/jiv-agents-worker /Users/a/.cargo/bin/jiv-agents-worker");
  ASSERT_TRUE(msg);
  // Only the segment that matched is quoted, so `cargo build` is absent; position 0 pins the
  // opening of the message.
  EXPECT_EQ(msg->rfind("[jiv bin-install guard] `cp target/release/jiv-agents-worker "
                       "/Users/a/.cargo/bin/jiv-agents-worker` writes a locally built binary",
                       0),
            0u);
}

// A command the shell reads the same however it is spelled gets one verdict.
TEST(BinInstallGuard, EverySpellingGetsThePlainFormsVerdict) {
  testing::EnvScope env({{"HOME", "/Users/a"}, {"CARGO_HOME", std::nullopt}});
  // The rows also cover text the shell does not run: a copy after `#` must not get an allowed
  // command refused, and a here-document before a real copy must not hide it.
  struct Case {
    std::string plain;
    bool refused;
    std::vector<std::string> more;
  } cases[] = {
      {"cp target/debug/jiv-agents ~/.cargo/bin/",
       true,
       {"cp target/debug/$'jiv-agents' ~/.cargo/bin/", "cp target/debug/jiv-\\\nagents ~/.cargo/bin/",
        "cp target/debug/jiv-agents $'/Users/a/.cargo/bin/'",
        "cat <<EOF >/tmp/n\nx\nEOF\ncp target/debug/jiv-agents ~/.cargo/bin/"}},
      {"cargo build && cp target/release/jiv-agents-worker /Users/a/.cargo/bin/jiv-agents-worker", true, {}},
      {"cargo install --path crates/jiv-agents", true, {"cargo install --path crates/jiv-agents # it's the fix"}},
      {"cp x /tmp/y", false, {"cp x /tmp/y # cp target/debug/jiv-agents ~/.cargo/bin/"}},
  };
  for (const auto& c : cases)
    for (const auto& s : testing::shell_spellings(c.plain, c.more)) EXPECT_EQ(decide(s).has_value(), c.refused) << s;
}

TEST(BinInstallGuard, CargoHomeAndMissingHome) {
  {
    // The trailing slash is dropped before `/bin` is added, so /opt/cargo/bin is protected and the
    // directory under HOME no longer is.
    testing::EnvScope env({{"HOME", "/Users/a"}, {"CARGO_HOME", "/opt/cargo/"}});
    EXPECT_TRUE(decide("cp target/debug/jiv-agents /opt/cargo/bin"));
    EXPECT_FALSE(decide("cp target/debug/jiv-agents ~/.cargo/bin/"));
  }
  // An empty home would make the default /.cargo/bin, the very path used below; a missing HOME
  // must give no verdict instead.
  testing::EnvScope env({{"HOME", std::nullopt}, {"CARGO_HOME", std::nullopt}});
  EXPECT_FALSE(decide("cp target/debug/jiv-agents /.cargo/bin/"));
}

// Every spelling of a call that still says it gets the plain form's verdict;
// one that cannot be read gets the verdict of no payload, a pass.
TEST(BinInstallGuardSpellings, OddPayloadEncodingsGetThePlainFormsVerdict) {
  using Json = nlohmann::ordered_json;
  testing::EnvScope env({{"HOME", "/Users/a"}, {"CARGO_HOME", std::nullopt}});
  const std::pair<const char*, bool> calls[] = {{"cp target/debug/jiv-agents ~/.cargo/bin/", true},
                                                {"cp target/debug/jiv-agents /tmp/", false}};
  for (const auto& [command, refused] : calls) {
    Json plain = {{"tool_name", "Bash"}, {"cwd", "/w"}, {"tool_input", {{"command", command}}}};
    const auto want = judge(plain);
    // Stops the test if the plain form gets the wrong verdict, since want is the yardstick for its
    // spellings.
    ASSERT_EQ(want.has_value(), refused) << command;
    for (const auto& s : testing::spellings_of(plain)) {
      SCOPED_TRACE(s.name + ": " + s.text);
      hook::StdinPayload in{s.text, ""};
      EXPECT_EQ(judge(hook::tool_payload(in)), s.judged ? want : std::nullopt);
      // Must come after tool_payload has run, because that call fills in the fault; `in` starts
      // with an empty one.
      EXPECT_EQ(in.fault.empty(), s.judged) << in.fault;
    }
  }
}

// Runs one copy with the preset unset and then strict. The refusal travels in the JSON on stdout,
// so the exit status is 0 even for a deny.
TEST(BinInstallGuardHook, OnlyUnderStrict) {
  auto bin = testing::bin("jiv-agents").string();
  testing::RunOptions opts;
  opts.input = R"({"tool_name":"Bash","tool_input":{"command":"cp target/debug/jiv-agents ~/.cargo/bin/"}})";
  opts.env["JIV_GUARD_PRESET"] = std::nullopt;
  auto standard = testing::run({bin, "hook", "bin-install-guard"}, opts);
  EXPECT_EQ(standard.out, "{}\n");
  opts.env["JIV_GUARD_PRESET"] = "strict";
  auto strict = testing::run({bin, "hook", "bin-install-guard"}, opts);
  EXPECT_NE(strict.out.find("\"permissionDecision\":\"deny\""), std::string::npos) << strict.out;
  EXPECT_EQ(strict.exit_code, 0);
  // The open quote keeps the command from being lexed, so the copy just denied now passes under
  // strict, with a note on stderr.
  opts.input = R"({"tool_name":"Bash","tool_input":{"command":"cp target/debug/jiv-agents ~/.cargo/bin/ 'x"}})";
  auto open = testing::run({bin, "hook", "bin-install-guard"}, opts);
  EXPECT_EQ(open.out, "{}\n");
  EXPECT_EQ(open.err, "bin-install-guard: " + std::string(lead_guard::kUnreadable) + "\n");
}

}  // namespace
}  // namespace jiv::bin_install_guard
