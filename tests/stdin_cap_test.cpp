// Standard input past the request cap, as the built program meets it at every
// door and hook verb that reads one: each refuses with the cap's own words and
// its own exit code, and none is killed or left reading.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/testkit/test_env.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;

constexpr size_t kCap = 16 * 1024 * 1024;
const std::string kCapRefusal = "standard input: is larger than the 16777216 bytes allowed";

// A request that begins like a real one and runs one byte past the cap.
std::string over_the_cap() {
  const std::string head = R"({"path":"registry.json","op":"read","pad":")";
  std::string text = head;
  text.resize(kCap - 1, 'x');
  text += "\"}";
  return text;
}

ProcResult run_verb(const std::vector<std::string>& words, const std::string& input,
                    const std::map<std::string, std::optional<std::string>>& env = {}) {
  std::vector<std::string> argv = {bin("jiv-agents").string()};
  argv.insert(argv.end(), words.begin(), words.end());
  RunOptions o;
  o.input = input;
  o.env = env;
  o.cwd = tree() / "work";
  o.timeout_ms = 120000;  // a hang guard only
  return run(argv, o);
}

std::string shown(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

TEST(StdinCap, EveryDoorRefusesInputPastTheCapInItsOwnWords) {
  fs::create_directories(tree() / "work");
  struct Door {
    std::vector<std::string> words;
    std::string lead;  // the door's line up to the cap's refusal
    int code;
  };
  const std::vector<Door> doors = {
      {{"registry-commit"}, "registry-commit: stdin read failed: ", 2},
      {{"pending-session-row"}, "pending-session-row: stdin read failed: ", 2},
      {{"spawn-gate"}, "spawn-gate: could not read the request payload: ", 1},
      {{"node-origin", "resolve", "--payload", "-"}, "jiv-agents node-origin: reading payload from stdin: ", 2},
      {{"spawn-overlay"}, "spawn-overlay: cannot read payload: ", 2},
      {{"spawn-axes"}, "spawn-axes: cannot read payload: ", 2},
      {{"route-slot"}, "route-slot: stdin read failed: ", 2},
      {{"launch-workdir"}, "launch-workdir: cannot read payload: ", 2},
      {{"permission-tokens"}, "permission-tokens: cannot read payload: ", 2},
      {{"task-context-gate"}, "jiv-agents: could not read stdin: ", 2},
  };
  const std::string input = over_the_cap();
  ASSERT_EQ(input.size(), kCap + 1);
  for (const auto& d : doors) {
    SCOPED_TRACE(shown(d.words));
    auto r = run_verb(d.words, input);
    EXPECT_EQ(r.exit_code, d.code) << r.err.substr(0, 500);
    EXPECT_EQ(r.err.rfind(d.lead + kCapRefusal + "\n", 0), 0u) << r.err.substr(0, 500);
    EXPECT_EQ(r.out, "");
  }
  // At the cap exactly the request is read, and the door judges what it says.
  std::string at_cap = R"({"pad":")";
  at_cap.resize(kCap - 2, 'x');
  at_cap += "\"}";
  auto r = run_verb({"registry-commit"}, at_cap);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "registry-commit: payload has no path\n");
  // A --payload-file= file is held to the same cap.
  const fs::path file = tree() / "request.json";
  write_file(file, input);
  auto f = run_verb({"spawn-overlay", "--payload-file=" + file.string()}, "");
  EXPECT_EQ(f.exit_code, 2);
  EXPECT_EQ(f.err,
            "spawn-overlay: cannot read payload: " + file.string() + ": is larger than the 16777216 bytes allowed\n");
}

// A guard names the cap in its own line and answers as it answers a payload it
// cannot read, which is how it answers none at all; the hooks that are no guard
// say the cap and go on without a payload.
TEST(StdinCap, HooksSayTheCapAndAnswerAsForAnUnreadablePayload) {
  fs::create_directories(tree() / "work");
  const std::string reader = "jiv-agents hook: cannot read payload: " + kCapRefusal + "\n";
  auto guard = [&](const std::string& verb) {
    return "jiv-agents hook " + verb + ": cannot read payload: " + kCapRefusal + "; allowing\n";
  };
  struct Hook {
    std::vector<std::string> words;
    std::string line;
  };
  const std::vector<Hook> hooks = {
      {{"hook", "stop"}, reader},
      {{"hook", "rules", "--event", "stop"}, reader},
      {{"hook", "posttooluse-bash"}, reader},
      {{"hook", "lead-guard"}, guard("lead-guard")},
      {{"hook", "pipe-guard"}, guard("pipe-guard")},
      {{"hook", "effect-guard"}, guard("effect-guard")},
      {{"hook", "test-run-guard"}, guard("test-run-guard")},
      {{"hook", "pretooluse-bash"}, guard("pretooluse-bash")},
      {{"hook", "bin-install-guard"}, guard("bin-install-guard")},
  };
  const std::string input = over_the_cap();
  for (const auto& h : hooks) {
    SCOPED_TRACE(shown(h.words));
    auto empty = run_verb(h.words, "", {{"JIV_GUARD_PRESET", "strict"}});
    auto r = run_verb(h.words, input, {{"JIV_GUARD_PRESET", "strict"}});
    EXPECT_EQ(r.exit_code, empty.exit_code) << r.err.substr(0, 500);
    EXPECT_EQ(r.out, empty.out);
    EXPECT_NE(r.err.find(h.line), std::string::npos) << r.err.substr(0, 500);
    EXPECT_EQ(r.err.find("cannot read payload"), r.err.rfind("cannot read payload")) << "said once: " << r.err;
  }
}

TEST(StdinCap, StreamingVerbsStopAtTheirBound) {
  fs::create_directories(tree() / "work");
  // name-parse reads a line at a time: a line past the cap is no name and ends the input.
  std::string names = "ab-t-1f2e3d4c-fix-the-opus\n" + std::string(kCap + 1, 'a') + "\nhello\n";
  auto parse = run_verb({"name-parse"}, names);
  EXPECT_EQ(parse.exit_code, 0) << parse.err.substr(0, 500);
  EXPECT_EQ(parse.out,
            R"({"name":"ab-t-1f2e3d4c-fix-the-opus","source":"ab","verb":"t","node":"1f2e3d4c","tail":"fix-the-opus"})"
            "\n");
  // The session report reads its own smaller bound and goes on without a payload.
  auto report = run_verb({"report", "--kind", "session", "--harness", "claude", "--origin-only"}, over_the_cap());
  EXPECT_EQ(report.exit_code, 0) << report.err.substr(0, 500);
  EXPECT_EQ(report.out, "");
}

}  // namespace
}  // namespace jiv::testing
