// A seeded fuzz run of the doors that read outside text, as the built programs
// run them: the registry doors and the naming verb on standard input, graph-get
// on its words and standard input, the shell guards' hooks on the commands they
// lex, and the wire of a running daemon. Every case
// must end in one of the door's own exit codes (never a signal, a hang or a
// sanitizer report) with well-formed output; the inputs are the same on every
// run, so a failure names a case that reproduces.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/json_text/json_text.h"
#include "base/testkit/fuzz_input.h"
#include "base/testkit/test_env.h"
#include "daemon_support.h"
#include "protocol/wire/protocol.h"

namespace jiv::testing {
namespace {

using namespace daemon_support;
using namespace std::chrono_literals;

constexpr uint64_t kSeed = 0x646f6f72'66757a7a;  // fixed: a failure is reproduced by rerunning
// Each case of a door is a run of the program (the cost under the sanitizers);
// a frame to the daemon costs only a connection.
constexpr int kCasesPerDoor = 40;
constexpr int kFramesToTheDaemon = 200;

std::string preview(const std::string& s) {
  std::string p = s.substr(0, 100);
  for (auto& c : p)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '.';
  return p + (s.size() > 100 ? "... (" + std::to_string(s.size()) + " bytes)" : "");
}

struct Door {
  std::string verb;
  std::vector<std::string> samples;
  std::set<int> codes;  // the door's own exit codes
};

// What holds for every run of a door, whatever it was given.
void expect_sound(const Door& d, const ProcResult& r, const std::string& input) {
  SCOPED_TRACE(d.verb + " <<< " + preview(input));
  EXPECT_TRUE(d.codes.count(r.exit_code)) << "exit " << r.exit_code << "\n" << r.err.substr(0, 2000);
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err.substr(0, 4000);
  EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << r.err.substr(0, 4000);
  // Standard output is JSON, one document a line.
  size_t start = 0;
  while (start < r.out.size()) {
    size_t end = r.out.find('\n', start);
    if (end == std::string::npos) end = r.out.size();
    std::string line = r.out.substr(start, end - start);
    std::string err;
    EXPECT_TRUE(json_text::parse(line, &err)) << preview(line) << ": " << err;
    start = end + 1;
  }
}

ProcResult run_door(const std::vector<std::string>& argv, const std::string& input) {
  RunOptions o;
  o.input = input;
  o.timeout_ms = 60000;  // a hang guard only
  return run(argv, o);
}

TEST(DoorFuzz, StandardInputDoorsAnswerEveryHostileInput) {
  const std::string reg = (agents_home() / "registry.json").string();
  const std::string row = R"({"name":"a","cwd":"/w","harness":"codex","harness_session_id":"s1","status":"live"})";
  const std::vector<Door> doors = {
      {"registry-commit",
       {R"({"path":")" + reg + R"(","op":"read"})",
        R"({"path":")" + reg + R"(","schema_version":40,"revision":0,"agents":[)" + row + "]}",
        R"({"path":")" + reg + R"(","schema_version":40,"revision":1,"agents":[)" + row + R"(],"replace":true})"},
       {0, 1, 2, 3}},
      {"pending-session-row",
       {R"({"action":"park","name":"a","phase":"think"})", R"({"action":"open","name":"a","session_id":"s1"})"},
       {0, 1, 2}},
      {"name-parse", {"ab-t-1f2e3d4c-fix-the-opus\nhello\n\n", "pw-f-1f2e3d4c-flaky-test-sonnet\r\n"}, {0}},
      {"permission-tokens",
       {R"({"provider": "codex", "mode": "workspace-write:on-request"})",
        R"({"provider": "codex", "mode": "bypassPermissions", "substrate": "thread"})"},
       {0, 2}},
  };
  FuzzInput fuzz(kSeed);
  for (const auto& d : doors) {
    for (int i = 0; i < kCasesPerDoor; ++i) {
      std::string input = fuzz.next(d.samples);
      auto r = run_door({bin("jiv-agents").string(), d.verb}, input);
      expect_sound(d, r, input);
      if (HasFailure()) return;
    }
  }
}

// The tool guards read outside payloads too: each answers with its exit status
// 0 and one decision line, and a payload it cannot read is named on standard
// error once.
TEST(DoorFuzz, HookGuardsAnswerEveryHostilePayload) {
  const std::vector<std::string> samples = {
      R"({"session_id":"s1","cwd":"/w","tool_name":"Bash","tool_input":{"command":"ls | head -3"}})",
      R"({"tool_name":"Bash","tool_input":{"command":"cp target/debug/jiv-agents ~/.cargo/bin/; pytest"}})",
      R"({"tool_name":"Write","session_id":"s1","tool_input":{"file_path":"/w/src/a.rs","content":"x"}})",
  };
  FuzzInput fuzz(kSeed + 3);
  for (const char* verb : {"pipe-guard", "lead-guard", "effect-guard", "pretooluse-bash", "bin-install-guard"}) {
    const Door door{std::string("hook ") + verb, samples, {0}};
    for (int i = 0; i < kCasesPerDoor; ++i) {
      std::string input = fuzz.next(door.samples);
      RunOptions o;
      o.input = input;
      o.timeout_ms = 60000;  // a hang guard only
      o.env = {{"JIV_GUARD_PRESET", "strict"}, {"JIV_REPO_ROOT", std::nullopt}, {"CLAUDE_PLUGIN_ROOT", std::nullopt}};
      auto r = run({bin("jiv-agents").string(), "hook", verb}, o);
      expect_sound(door, r, input);
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
      auto named = r.err.find("cannot read payload: ");
      EXPECT_EQ(named, r.err.rfind("cannot read payload: ")) << r.err.substr(0, 2000);
      if (HasFailure()) return;
    }
  }
}

TEST(DoorFuzz, GraphGetAnswersHostileWordsAndInput) {
  const Door door{"graph-get", {"n-a1", "PARENT-EPIC", R"({"op":"get","ids":["n-a1"]})"}, {0, 1, 2}};
  FuzzInput fuzz(kSeed + 1);
  for (int i = 0; i < kCasesPerDoor; ++i) {
    std::vector<std::string> argv = {bin("jiv-agents").string(), "graph-get"};
    for (uint64_t w = 0, n = fuzz.below(4); w < n; ++w) {
      std::string word = fuzz.next(door.samples).substr(0, 4096);
      word.erase(std::remove(word.begin(), word.end(), '\0'), word.end());  // a word cannot carry NUL
      argv.push_back(word);
    }
    std::string input = fuzz.next(door.samples);
    auto r = run_door(argv, input);
    std::string shown;
    for (size_t a = 2; a < argv.size(); ++a) shown += "[" + preview(argv[a]) + "] ";
    expect_sound(door, r, shown + "<<< " + input);
    if (HasFailure()) return;
  }
}

TEST(DoorFuzz, ShellGuardsAnswerEveryHostileCommand) {
  // Each guard hook of a Bash call reads the command through the shell lexer;
  // under "strict" every guard runs. An answer is an allow or a block on one line.
  const std::vector<std::string> verbs = {"pipe-guard", "lead-guard", "test-run-guard", "bin-install-guard",
                                          "pretooluse-bash"};
  const std::vector<std::string> commands = {
      "make 2>&1 | tail -3; echo rc=$?  # don't",
      "echo x > src/main.rs  # it's $'\\x41' \\\n | tee f",
      "cat <<A; bash <<-'B'\n$(pgrep x | head)\nA\n\tcp target/debug/jiv-agents ~/.cargo/bin/\n\tB\nbash <<< \"pytest "
      "-q\"",
      "bash -c 'timeout 5 x | tail -1' `backlog list`",
  };
  FuzzInput fuzz(kSeed + 3);
  for (const auto& verb : verbs) {
    for (int i = 0; i < kCasesPerDoor; ++i) {
      std::string command = fuzz.shell(commands);
      std::string input = R"({"tool_name":"Bash","cwd":)" + json_text::quote(tree().string()) +
                          R"(,"tool_input":{"command":)" + json_text::quote(command) + "}}";
      RunOptions o;
      o.input = input;
      o.env = {{"JIV_GUARD_PRESET", "strict"}, {"JIV_REPO_ROOT", std::nullopt}, {"CLAUDE_PLUGIN_ROOT", std::nullopt}};
      o.timeout_ms = 60000;  // a hang guard only
      auto r = run({bin("jiv-agents").string(), "hook", verb}, o);
      expect_sound(Door{"hook " + verb, {}, {0}}, r, input);
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << verb << " <<< " << preview(input) << "\n" << r.out;
      if (HasFailure()) return;
    }
  }
}

TEST(DoorFuzz, TheDaemonAnswersOrDropsEveryHostileFrame) {
  DaemonReaper reaper;
  pid_t pid = start_daemon();
  ASSERT_GT(pid, 0);
  // Only verbs that read: a mutation never turns a frame into one that acts.
  const std::vector<std::string> samples = {
      R"({"id":1,"method":"agent.status","params":{}})",
      R"({"id":2,"method":"agent.list","params":{"all":true}})",
  };
  FuzzInput fuzz(kSeed + 2);
  for (int i = 0; i < kFramesToTheDaemon; ++i) {
    std::string body = fuzz.next(samples);
    SCOPED_TRACE("frame " + std::to_string(i) + ": " + preview(body));
    int fd = connect_raw();
    ASSERT_GE(fd, 0);
    if (body.size() <= protocol::kMaxFrame) {
      auto w = protocol::write_frame(fd, body, std::chrono::steady_clock::now() + 10s);
      ASSERT_TRUE(w) << w.error().message();
      auto r = protocol::read_response(fd, std::chrono::steady_clock::now() + 30s);
      // An answer, or a close without one; never a stall.
      if (!r) {
        EXPECT_FALSE(r.error().timed_out);
      }
    }
    ::close(fd);
    ASSERT_TRUE(alive(pid));
  }
  protocol::Request req;
  req.method = "agent.status";
  int fd = connect_raw();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(protocol::write_request(fd, req, std::chrono::steady_clock::now() + 10s));
  auto r = protocol::read_response(fd, std::chrono::steady_clock::now() + 30s);
  ::close(fd);
  ASSERT_TRUE(r && r->result);
  EXPECT_EQ((*r->result)["daemon"]["pid"], pid);
}

}  // namespace
}  // namespace jiv::testing
