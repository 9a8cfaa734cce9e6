// The Gemini and native harness lanes through jiv-agents against their stand-ins:
// a one-shot Gemini spawn, a Gemini ask of a registered agent, a native harness
// spawn and its asks, and two asks of one agent at once from two processes.
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"
#include "registry/state/update.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

RunOptions opts(std::map<std::string, std::optional<std::string>> extra = {}) {
  RunOptions o;
  for (const char* v :
       {"JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID", "CODEX_SESSION_ID",
        "GEMINI_SESSION_ID", "OPENCODE_SESSION_ID", "CLAUDE_SESSION_ID", "CLAUDECODE_SESSION_ID", "CLAUDECODE",
        "JIV_BIN", "JIV_PY", "JIV_AGENT_SELF", "ANTHROPIC_AUTH_TOKEN", "JIV_ROUTE_PROVIDER", "GEMINI_SANDBOX"})
    o.env[v] = std::nullopt;
  o.env["PATH"] = fake_bin("gemini").parent_path().string() + ":/usr/bin:/bin";
  o.env["JIV_SPAWN_GATE"] = "0";
  o.env["JIV_JIVANE_BIN"] = fake_bin("jivane").string();
  o.env["ANTHROPIC_BASE_URL"] = "https://llm.example";
  o.env["ANTHROPIC_API_KEY"] = "k";
  o.env["JIV_FAKE_DIR"] = (tree() / "fake").string();
  o.cwd = tree() / "work";
  // Applied last, so a test's own value replaces a default of the same name.
  for (auto& [k, v] : extra) o.env[k] = v;
  return o;
}

ProcResult agents(std::vector<std::string> args, const RunOptions& o) {
  args.insert(args.begin(), bin("jiv-agents").string());
  return run(args, o);
}

// Reads the registry from disk rather than asking the program. An unreadable document, a failed
// decode and an unknown name give nullopt alike. The entry is copied out because find points into
// the decoded document, which dies on return.
std::optional<state::RegistryEntry> row(const std::string& name) {
  const fs::path reg = paths::AgentsHome::from_env().registry_json();
  auto doc = registry_store::read(reg);
  if (!doc) return std::nullopt;
  auto dec = state::decode_registry_value(reg, std::move(*doc));
  if (!dec) return std::nullopt;
  const auto* r = dec->registry.find(name);
  return r ? std::optional<state::RegistryEntry>(*r) : std::nullopt;
}

struct Lanes : ::testing::Test {
  void SetUp() override {
    fs::create_directories(tree() / "work");
    // No container engine on this machine: Gemini turns run under --yolo by configuration.
    write_file(tree() / "work" / ".jiv" / "config.toml", "[agents.gemini]\nheadless_yolo = true\n");
  }
};

TEST_F(Lanes, GeminiOneShotSpawnAndAskOfARegisteredAgent) {
  auto spawned = agents({"spawn", "w", "-H", "gemini", "--substrate", "headless", "--here", "fix", "it"}, opts());
  ASSERT_EQ(spawned.exit_code, 0) << spawned.err;
  // rfind with position 0 looks for a match at the very start only, so this is a prefix test.
  EXPECT_EQ(spawned.out.rfind("gemini reply to: [from: ", 0), 0u) << spawned.out;
  // The two words fix and it arrive as one prompt joined by a space, after the sender header and a
  // blank line.
  EXPECT_NE(spawned.out.find("]\n\nfix it"), std::string::npos) << spawned.out;
  EXPECT_NE(spawned.err.find("once: w (gemini/gem-"), std::string::npos) << spawned.err;
  EXPECT_FALSE(row("w")) << "a one-shot spawn leaves no row";

  // A session the stand-in knows, registered as a row that outlived its spawn.
  const std::string sid = "gem-e2e";
  // The file name carries the same id as the row below, and its content is the same directory as
  // the row's cwd; change them together.
  write_file(tree() / "fake" / "gemini-sessions" / (sid + ".cwd"), (tree() / "work").string() + "\n");
  // Writes to the registry path that row() reads, in the test's own process and before the ask
  // starts.
  auto seeded = state::update_registry_void(paths::AgentsHome::from_env().registry_json(), [&](state::Registry& r) {
    state::RegistryEntry e = state::RegistryEntry::make(sid, state::Lineage::unproven("test"));
    e.name = "g";
    e.cwd = (tree() / "work").string();
    e.harness = "gemini";
    e.created_at = "2026-01-01T00:00:00Z";
    e.log_path = (tree() / "g.log").string();
    r.agents.push_back(e);
  });
  ASSERT_TRUE(seeded) << seeded.error().message();
  auto asked = agents({"ask", "g", "next", "step"}, opts());
  ASSERT_EQ(asked.exit_code, 0) << asked.err;
  EXPECT_NE(asked.out.find("]\n\nnext step"), std::string::npos) << asked.out;
  EXPECT_EQ(row("g")->status, state::AgentStatus::Live);
}

TEST_F(Lanes, NativeHarnessSpawnThenAsksTakeTurns) {
  auto spawned =
      agents({"spawn", "ada", "-H", "jivane", "--substrate", "headless", "--here", "-m", "m1", "hello"}, opts());
  ASSERT_EQ(spawned.exit_code, 0) << spawned.err;
  EXPECT_NE(spawned.out.find("jivane reply (create): hello"), std::string::npos) << spawned.out;
  auto r = row("ada");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->harness, "jivane");
  // The spawn's turn is over and the row says Exited, yet the asks below still reach the agent.
  EXPECT_EQ(r->status, state::AgentStatus::Exited);

  // Two asks at once from two processes: each gets its own reply, and the turns do not overlap.
  auto o = opts({{"FAKE_JIVANE_HOLD_MS", "400"}});
  // Each thread fills its own result and both share the options; the results are read after both
  // joins.
  ProcResult a, b;
  std::thread ta([&] { a = agents({"ask", "ada", "first"}, o); });
  std::thread tb([&] { b = agents({"ask", "ada", "second"}, o); });
  ta.join();
  tb.join();
  ASSERT_EQ(a.exit_code, 0) << a.err;
  ASSERT_EQ(b.exit_code, 0) << b.err;
  // The spawn answered with create; resume here shows that an ask continues the existing session.
  EXPECT_NE(a.out.find("jivane reply (resume): first"), std::string::npos) << a.out;
  EXPECT_NE(b.out.find("jivane reply (resume): second"), std::string::npos) << b.out;
  // Keeps the start and end of each turn and drops other records. The spawn gives the first pair,
  // the two asks the others in either order; overlapping asks would show as in, in, end, end.
  std::vector<std::string> order;
  std::ifstream in(*row("ada")->log_path);
  for (std::string line; std::getline(in, line);) {
    // A line that is not valid JSON throws here and fails the test.
    json rec = json::parse(line);
    if (rec["type"] == "user_input") order.push_back("in");
    if (rec["type"] == "terminal") order.push_back("end");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"in", "end", "in", "end", "in", "end"}));
}

}  // namespace
}  // namespace jiv::testing
