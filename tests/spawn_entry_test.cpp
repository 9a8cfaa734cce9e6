// The spawn verb's entry road as users meet it: the defaults seam, the placement
// checks, the hand-off to the front end, and a spawn that no gate admits.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "registry/state/decode.h"
#include "spawn/gate/testing/real_machine.h"
#include "store/store_conn/store_conn.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;

// The harness session variables, so that the test's own environment names no caller,
// and no umbrella program or front end to hand the spawn to.
RunOptions bare(std::map<std::string, std::optional<std::string>> extra = {}) {
  RunOptions o;
  for (const char* v : {"JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID",
                        "CODEX_SESSION_ID", "GEMINI_SESSION_ID", "OPENCODE_SESSION_ID", "CLAUDE_SESSION_ID",
                        "CLAUDECODE_SESSION_ID", "CLAUDECODE", "JIV_SPAWN_GATE", "JIV_BIN", "JIV_PY"})
    o.env[v] = std::nullopt;
  o.env["PATH"] = "/usr/bin:/bin";
  o.cwd = tree();
  for (auto& [k, v] : extra) o.env[k] = v;
  return o;
}

// A copy of jiv-agents alone in a directory, so that no umbrella program stands beside it.
fs::path lone_agents() {
  fs::path lone = tree() / "lone" / "jiv-agents";
  if (!fs::exists(lone)) {
    fs::create_directories(lone.parent_path());
    fs::copy_file(bin("jiv-agents"), lone);
  }
  return lone;
}

ProcResult spawn(std::vector<std::string> args, const RunOptions& o) {
  args.insert(args.begin(), {lone_agents().string(), "spawn"});
  return run(args, o);
}

// The types of a journal store's events in order; a store that cannot be read
// shows as one "<unreadable>" entry, which no expectation accepts.
std::vector<std::string> event_types(const fs::path& store) {
  auto c = store_conn::open_read(store);
  if (!c) return {"<unreadable>"};
  auto st = c->prepare("SELECT type FROM events ORDER BY seq");
  if (!st) return {"<unreadable>"};
  std::vector<std::string> types;
  for (auto row = st->step(); row && *row; row = st->step()) types.push_back(st->col_text(0));
  return types;
}

TEST(SpawnEntry, DispatcherOrder) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> gate;
    int code;
    std::string err;
  };
  const Case cases[] = {
      // Without the defaults seam's mark the front end must apply them first.
      {{"w", "-H", "codex", "--headless"},
       std::nullopt,
       2,
       "jiv-agents: config.agents.profiles is read only by the Python spawn seam, and exec of 'jiv agents spawn' "
       "failed: No such file or directory. No configured route, model, effort or account was applied; policy state "
       "unknown; refusing.\n"},
      {{"w", "-H", "gemini", "--substrate", "thread", "--portal", "1", "--at", "3", "--defaults-applied"},
       std::nullopt,
       2,
       "--at applies only to --substrate pane (a thread has no calling pane)\n"},
      {{"w", "-H", "claude", "--split", "left"},
       "0",
       2,
       "--workspace/-s, --split/-x, and --tab on --substrate thread need --portal N: a thread hosts no pane until a "
       "portal opens one, so the placement has nothing to place\n"},
      // A provider-less spawn from a Gemini session defaults to a pane, which the front end hosts.
      {{"w"},
       "0",
       127,
       "jiv-agents: substrate 'pane' is mux-hosted via the Python CLI, but exec of 'jiv agents spawn' failed: No "
       "such file or directory. Install the jiv front door or run `jiv agents spawn ...` directly.\n"},
      {{"w", "-H", "nobody", "--substrate", "pane"},
       "0",
       2,
       "unknown provider 'nobody'; supported: claude, codex, gemini, agy, opencode, pi, cursor-agent, grok, zcode, "
       "jivane\n"},
      {{"w", "-H", "codex", "--headless", "--account", "a"},
       "0",
       127,
       "jiv-agents: --account resolution runs in the Python CLI, but exec of 'jiv agents spawn' failed: No such file "
       "or directory. Run `jiv agents spawn ...` directly.\n"},
      {{"w", "-H", "codex", "--headless", "--role-level", "7"},
       "0",
       2,
       "jiv-agents: --role-level takes an integer level 0-2\n"},
  };
  for (const auto& c : cases) {
    auto o = bare({{"JIV_SPAWN_GATE", c.gate}, {"JIV_HARNESS_NAME", "gemini"}});
    auto r = spawn(c.args, o);
    EXPECT_EQ(r.exit_code, c.code) << c.args[1] << " " << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(SpawnEntry, PaneSpawnsAreHandedToTheFrontEndWithoutTheDefaultsMark) {
  const fs::path jiv = lone_agents().parent_path() / "jiv";
  write_file(jiv, "#!/bin/sh\necho \"runtime=$JIV_AGENTS_RUNTIME\"\nfor a in \"$@\"; do echo \"$a\"; done\n");
  fs::permissions(jiv, fs::perms::owner_all);
  auto r = spawn({"w", "-H", "gemini", "--defaults-applied=enforced", "--defaults-applied", "hi"}, bare());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "runtime=python\nagents\nspawn\nw\n-H\ngemini\nhi\n");
  // The defaults seam hands over every word as given.
  r = spawn({"w", "-H", "codex", "--headless"}, bare());
  EXPECT_EQ(r.out, "runtime=python\nagents\nspawn\nw\n-H\ncodex\n--headless\n");
}

TEST(SpawnEntry, AGrokSpawnIsRefusedWithTheContractsReasonAndKeepsNoClaim) {
  const fs::path home = tree() / "grok";
  const fs::path state = home / ".jiv";
  auto r = spawn({"w", "-H", "grok", "--substrate", "headless", "--here", "--defaults-applied", "fix", "it"},
                 bare({{"JIV_AGENT_SELF", std::nullopt},
                       {"HOME", home.string()},
                       {"JIV_STATE_DIR", state.string()},
                       {"JIV_AGENTS_HOME", (state / "agents").string()},
                       {"JIV_SPACES_DIR", (state / "spaces").string()},
                       {"JIV_CLAIMS_ROOT", (state / "claims").string()},
                       // The gate's CPU reading must not depend on what else the machine runs.
                       {"PATH", idle_footprint_probe_dir().string() + ":/usr/bin:/bin"}}));
  // The shipped contract declares no headless Grok form.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err,
            "harness capability contract: harness \"grok\" field \"resume_strategy\": lane \"headless_create\" is "
            "unsupported\n");
  EXPECT_EQ(r.out, "");
  // Whatever the gate took for the spawn it gave back, in order.
  std::vector<std::string> journaled;
  for (const auto& f : files_under(home))
    if (f.filename() == "events.db") {
      auto types = event_types(f);
      journaled.insert(journaled.end(), types.begin(), types.end());
    }
  int held = 0;
  for (const auto& type : journaled) {
    if (type == "claim_acquired") ++held;
    if (type == "claim_released") --held;
    EXPECT_GE(held, 0) << ::testing::PrintToString(journaled);
  }
  EXPECT_EQ(held, 0) << ::testing::PrintToString(journaled);
  auto reg = jiv::state::load_registry(state / "agents" / "registry.json");
  if (reg) {
    EXPECT_EQ(reg->find("w"), nullptr) << "no row is written";
  }
}

TEST(SpawnEntry, LaunchWorkdirIsAFastVerb) {
  fs::create_directories(tree() / "plain");
  RunOptions o = bare();
  o.input = json_text::compact_dumps(json_text::Json{{"recorded_cwd", (tree() / "plain").string()}});
  auto r = run({bin("jiv-agents").string(), "launch-workdir"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, json_text::compact_dumps(json_text::Json{{"workdir", (tree() / "plain").string()}}) + "\n");
  EXPECT_FALSE(fs::exists(tree() / "home/.jiv")) << "the door keeps no state";
}

TEST(SpawnEntry, LaunchWorkdirReadsItsPayload) {
  const fs::path plain = tree() / "plain";
  fs::create_directories(plain);
  write_file(tree() / "p.json", json_text::Json({{"recorded_cwd", plain.string()}}).dump());
  write_file(tree() / "bad.json", "{nope");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string out, err_prefix;
  };
  const Case cases[] = {
      {{"--payload-file=" + (tree() / "p.json").string(), "--payload-file=/none"},
       "",
       0,
       json_text::Json({{"workdir", plain.string()}}).dump() + "\n",
       ""},
      {{"--payload-file="},
       json_text::Json({{"recorded_cwd", plain.string()}}).dump(),
       2,
       "",
       "launch-workdir: cannot read payload: "},
      {{"--payload-file=/no/such/file"}, "", 2, "", "launch-workdir: cannot read payload: "},
      {{"--payload-file=" + (tree() / "bad.json").string()}, "", 2, "", "launch-workdir: bad payload: "},
      {{"ignored"},
       json_text::Json({{"recorded_cwd", plain.string()}}).dump(),
       0,
       json_text::Json({{"workdir", plain.string()}}).dump() + "\n",
       ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {bin("jiv-agents").string(), "launch-workdir"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunOptions opts;
    opts.input = c.input;
    auto r = run(argv, opts);
    EXPECT_EQ(r.exit_code, c.code) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
    if (c.err_prefix.empty()) {
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST(SpawnEntry, AClaudeSpawnIntoAnUntrustedWorkspaceNamesTheFix) {
  const fs::path work = tree() / "work";
  const fs::path cfg = tree() / "claude-cfg";
  fs::create_directories(work);
  auto o = bare({{"CLAUDE_CONFIG_DIR", cfg.string()}});
  o.cwd = work;
  auto r = spawn({"w", "-H", "claude", "--headless", "--defaults-applied", "fix", "it"}, o);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err,
            "Workspace not trusted. Run claude in . once and accept the trust prompt, then retry. (trust read "
            "from " +
                (cfg / ".claude.json").string() + ")\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(files_under(tree() / "home").empty()) << "nothing is made for a refused spawn";

  // Recorded trust lets the spawn go on to the steps after the preflight.
  write_file(cfg / ".claude.json", "{\"projects\":{\"" + work.string() + "\":{\"hasTrustDialogAccepted\":true}}}");
  r = spawn({"w", "-H", "claude", "--headless", "--defaults-applied", "fix", "it"}, o);
  EXPECT_EQ(r.err.find("Workspace not trusted"), std::string::npos) << r.err;
}

TEST(SpawnEntry, ACodexThreadSpawnIsAdmittedBeforeTheDaemonIsAsked) {
  // The agent's gate reads the real machine: a memory floor no machine reaches
  // refuses it, behind an outside CPU instrument that admits.
  const fs::path bin = tree() / "instrument", config = tree() / "gate.toml";
  spawn_gate::testing::footprint_answers(bin, "admit");
  spawn_gate::testing::memory_limits(config, 1e6, 0);
  auto o = bare({{"JIV_CONFIG", config.string()}, {"CI", "1"}, {"JIV_AGENT_SELF", "agent-1"}});
  o.env["PATH"] = bin.string() + ":" + o.env["PATH"].value_or("/usr/bin:/bin");
  auto r = spawn({"w", "-H", "codex", "--substrate", "thread", "--no-wait", "--defaults-applied", "fix", "it"}, o);
  EXPECT_EQ(r.exit_code, 77) << r.err;
  auto receipt = json_text::parse(r.out);
  ASSERT_TRUE(receipt) << r.out;
  EXPECT_EQ((*receipt)["reason"], "ram_floor") << r.out;
  // Refused before the daemon was asked: none was started.
  EXPECT_FALSE(fs::exists(tree() / "home/.jiv/agents/supervisor.sock"));
}

}  // namespace
}  // namespace jiv::testing
