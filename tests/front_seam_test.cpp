// Spawning from the command line with no Python front end installed: jiv-agents
// hands the spawn to jiv, whose seam composes it with the configured defaults and
// runs it natively; with a front end installed the hand-over goes there instead.
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon_support.h"

namespace jiv::testing {
namespace {

using namespace daemon_support;
using nlohmann::json;

struct FrontSeam : ::testing::Test {
  DaemonReaper reaper;
  fs::path work = tree() / "work";
  fs::path fake = tree() / "fake";
  fs::path path_dir = tree() / "path";

  void SetUp() override {
    fs::create_directories(work);
    // Only the harness stand-ins go on PATH: the stand-in front end lives beside
    // them, and a test that wants it installs it on purpose.
    fs::create_directories(path_dir);
    for (const char* p : {"claude", "codex", "gemini"}) fs::create_symlink(fake_bin(p), path_dir / p);
    // Claude's own record that the operator trusted the working directory, and no
    // container engine for Gemini: the harnesses' settings, not jiv's defaults.
    write_file(tree() / "home" / ".claude.json",
               json{{"projects", {{work.string(), {{"hasTrustDialogAccepted", true}}}}}}.dump());
  }
  void TearDown() override { run({fake_bin("codex").string(), "app-server", "daemon", "stop"}, opts()); }

  RunOptions opts(std::map<std::string, std::optional<std::string>> extra = {}) const {
    RunOptions o = daemon_env();
    for (const char* v : {"JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID",
                          "CODEX_SESSION_ID", "GEMINI_SESSION_ID", "OPENCODE_SESSION_ID", "CLAUDE_SESSION_ID",
                          "CLAUDECODE_SESSION_ID", "CLAUDECODE", "JIV_AGENT_SELF", "CODEX_HOME", "JIV_BIN", "JIV_PY",
                          "JIV_SPAWN_GATE", "JIV_NODE", "JIV_CONFIG", "JIV_EVENTS_PATH", "ANTHROPIC_MODEL",
                          "CLAUDE_CONFIG_DIR", "GEMINI_SANDBOX", "JIV_AGENTS_RUNTIME"})
      o.env[v] = std::nullopt;
    o.env["PATH"] = path_dir.string() + ":/usr/bin:/bin";
    o.env["JIV_CLAUDE_BIN"] = fake_bin("claude").string();
    o.env["JIV_CODEX_BIN"] = fake_bin("codex").string();
    o.env["JIV_FAKE_DIR"] = fake.string();
    o.env["JIV_FAKE_LOG_ENV"] = "JIV_AGENTS_RUNTIME";
    o.env["JIV_TEST_HERMETIC"] = "1";
    o.env["FAKE_CODEX_REPLY"] = "ready";
    o.env["ANTHROPIC_BASE_URL"] = "https://llm.example";
    o.env["ANTHROPIC_API_KEY"] = "k";
    o.cwd = work;
    for (auto& [k, v] : extra) o.env[k] = v;
    return o;
  }

  ProcResult agents(std::vector<std::string> args, const RunOptions& o) const {
    args.insert(args.begin(), bin("jiv-agents").string());
    return run(args, o);
  }

  // The stand-ins' calls of one program, in order.
  std::vector<json> calls(const std::string& program) const {
    std::vector<json> out;
    std::ifstream in(fake / "calls.jsonl");
    for (std::string line; std::getline(in, line);) {
      json c = json::parse(line);
      if (c["program"] == program) out.push_back(c);
    }
    return out;
  }

  // The harness turns a stand-in ran: its own bookkeeping calls (listings, the
  // app-server daemon) are not turns.
  std::vector<std::vector<std::string>> turns(const std::string& program) const {
    std::vector<std::vector<std::string>> out;
    for (auto& c : calls(program)) {
      auto argv = c["argv"].get<std::vector<std::string>>();
      if (!argv.empty() && (argv[0] == "agents" || argv[0] == "app-server")) continue;
      out.push_back(argv);
    }
    return out;
  }

  // The composition's lines in the shared events journal of the state root.
  std::vector<json> defaults_lines() const {
    std::vector<json> out;
    std::ifstream in(tree() / "home" / ".jiv" / "events.jsonl");
    for (std::string line; std::getline(in, line);) {
      json e = json::parse(line);
      if (e.value("kind", "") == "spawn_defaults_applied") out.push_back(e);
    }
    return out;
  }

  void project_config(const std::string& toml) const { write_file(work / ".jiv" / "config.toml", toml); }
};

bool contains(const std::vector<std::string>& argv, const std::vector<std::string>& run) {
  return std::search(argv.begin(), argv.end(), run.begin(), run.end()) != argv.end();
}

TEST_F(FrontSeam, EachLaneSpawnsFromAFreshHomeThroughTheSeam) {
  project_config("[agents.gemini]\nheadless_yolo = true\n");
  struct Case {
    std::vector<std::string> args;
    std::string program;
    std::vector<std::string> turn_has;
    bool keeps_row;
  };
  const Case cases[] = {
      {{"worker1", "--harness", "claude", "--substrate", "headless", "say hello"},
       "claude",
       {"-p", "--"},
       false},
      {{"w2", "-H", "codex", "--substrate", "thread", "hello", "there"}, "codex", {}, true},
      {{"w3", "-H", "gemini", "--headless", "fix", "it"}, "gemini", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const size_t journaled = defaults_lines().size();
    std::vector<std::string> args = {"spawn"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = agents(args, opts());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // No front end took it: the seam composed the spawn (its one journal line)
    // and the stand-in ran the turn the composed words asked for.
    EXPECT_EQ(calls("jiv-py").size(), 0u);
    EXPECT_EQ(defaults_lines().size(), journaled + 1);
    if (c.program != "codex") {
      auto t = turns(c.program);
      ASSERT_EQ(t.size(), 1u);
      EXPECT_TRUE(contains(t[0], c.turn_has)) << ::testing::PrintToString(t[0]);
      // The prompt is the words after the name, whole.
      if (c.program == "claude") {
        EXPECT_EQ(t[0].back().rfind("say hello\n", 0), 0u) << t[0].back();
      }
    } else {
      EXPECT_NE(r.out.find("\"name\":\"w2\""), std::string::npos) << r.out;
    }
    if (c.keeps_row) {
      auto listed = agents({"list", "--json"}, opts());
      ASSERT_EQ(listed.exit_code, 0) << listed.err;
      EXPECT_NE(listed.out.find("\"" + c.args[0] + "\""), std::string::npos) << listed.out;
    }
  }
  // The journal line is the composition's own, naming the spawn.
  auto lines = defaults_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["name"], "worker1");
  EXPECT_EQ(lines[2]["name"], "w3");
}

// Only a pane runs the command line after --argv: a one-shot or thread spawn
// given one is refused before a harness starts, instead of running a prompt
// nobody wrote in its place.
TEST_F(FrontSeam, ACommandLineIsRefusedByASpawnThatRunsNone) {
  for (const char* substrate : {"headless", "thread"}) {
    SCOPED_TRACE(substrate);
    auto r = agents({"spawn", "w", "-H", "claude", "--substrate", substrate, "--argv", "--", "say hello"}, opts());
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("--argv gives the command line a pane runs"), std::string::npos) << r.err;
    EXPECT_TRUE(turns("claude").empty());
  }
  auto listed = agents({"list", "--json"}, opts());
  EXPECT_EQ(listed.out.find("\"w\""), std::string::npos) << listed.out;
}

TEST_F(FrontSeam, AProfileModelReachesTheHarnessAndIsJournaledOnce) {
  project_config("[agents.profiles.role]\nmodel = \"opus-seam\"\neffort = \"high\"\n");
  auto r = agents({"spawn", "w", "-H", "claude", "--substrate", "headless", "fix", "it"}, opts());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto t = turns("claude");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_TRUE(contains(t[0], {"--model", "opus-seam"})) << ::testing::PrintToString(t[0]);
  EXPECT_TRUE(contains(t[0], {"--effort", "high"})) << ::testing::PrintToString(t[0]);
  // The marker that routed the hand-over is not the agent's to inherit.
  EXPECT_EQ(calls("claude").back()["env"]["JIV_AGENTS_RUNTIME"], nullptr);
  auto lines = defaults_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["verb"], "role");
  EXPECT_EQ(lines[0]["resolved"]["model"], (json{{"value", "opus-seam"}, {"rung", "agents.profiles.role"}}));
  EXPECT_EQ(lines[0]["resolved"]["effort"], (json{{"value", "high"}, {"rung", "agents.profiles.role"}}));
  EXPECT_NE(lines[0]["applied"].dump().find(R"(["model","opus-seam","agents.profiles.role.model"])"), std::string::npos)
      << lines[0].dump();
}

TEST_F(FrontSeam, AnInstalledFrontEndTakesTheHandOverAndTheSeamStaysOut) {
  // jiv-agents and jiv in a directory of their own, with the stand-in front end beside jiv.
  const fs::path inst = tree() / "inst";
  fs::create_directories(inst);
  for (const char* p : {"jiv-agents", "jiv"}) {
    std::error_code ec;
    fs::create_hard_link(bin(p), inst / p, ec);
    if (ec) fs::copy_file(bin(p), inst / p);
  }
  const std::vector<std::string> words = {"spawn", "w", "-H", "claude", "--substrate", "headless", "hi"};
  struct Case {
    const char* how;
    std::map<std::string, std::optional<std::string>> env;
  };
  // A sibling front end is a script naming its interpreter, which proves the
  // package is this product's before it is started.
  const std::map<std::string, std::optional<std::string>> ours = {
      {"FAKE_PYTHON_JIV_NAME", "jiv"}, {"FAKE_PYTHON_JIV_AUTHOR", "The jiv authors"},
      {"FAKE_PYTHON_JIV_VERSION", "0.4.0"}};
  const Case cases[] = {
      {"beside jiv", ours},
      {"pinned by JIV_PY", {{"JIV_PY", fake_bin("jiv-py").string()}}},
  };
  fs::create_symlink(fake_bin("venv/python3"), inst / "python");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    fs::remove_all(fake);
    fs::remove(inst / "jiv-py");
    if (!c.env.count("JIV_PY")) {
      std::ofstream(inst / "jiv-py") << "#!" << (inst / "python").string() << "\n";
      fs::permissions(inst / "jiv-py", fs::perms::owner_all);
    }
    std::vector<std::string> argv = {(inst / "jiv-agents").string()};
    argv.insert(argv.end(), words.begin(), words.end());
    auto r = run(argv, opts(c.env));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto taken = calls("jiv-py");
    ASSERT_EQ(taken.size(), 1u);
    std::vector<std::string> want = {"agents"};
    want.insert(want.end(), words.begin(), words.end());
    EXPECT_EQ(taken[0]["argv"].get<std::vector<std::string>>(), want);
    EXPECT_EQ(taken[0]["env"]["JIV_AGENTS_RUNTIME"], "python");
    EXPECT_TRUE(turns("claude").empty());
    EXPECT_TRUE(defaults_lines().empty()) << "the native seam composed nothing";
  }
}

TEST_F(FrontSeam, AFrontEndThatIsJivItselfIsRefusedRatherThanLooped) {
  auto r = agents({"spawn", "w", "-H", "claude", "--substrate", "headless", "hi"},
                  opts({{"JIV_PY", bin("jiv").string()}}));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "jiv: agents spawn: the Python front end " + bin("jiv").string() +
                       " is this jiv program; refusing to hand the verb back to itself\n");
  EXPECT_TRUE(turns("claude").empty());
}

// An account's login: its record names a configuration directory of its own,
// and Claude Code's file-backed credential there (the form a machine without a
// keychain keeps).
struct AccountSeam : FrontSeam {
  fs::path dir = tree() / "accounts" / "work";
  void SetUp() override {
    FrontSeam::SetUp();
    write_file(tree() / "home" / ".jiv" / "config.toml",
               "[[accounts.records]]\nid = \"work\"\nharness = \"claude\"\nconfig_dir = \"" + dir.string() +
                   "\"\n\n[[accounts.records]]\nid = \"shared\"\nharness = \"claude\"\nauth = \"managed\"\n");
    write_file(dir / ".credentials.json", R"({"claudeAiOauth":{"accessToken":"at","refreshToken":"rt"}})");
    // Claude's trust record of the working directory lives in the account's own configuration.
    write_file(dir / ".claude.json",
               json{{"projects", {{work.string(), {{"hasTrustDialogAccepted", true}}}}}}.dump());
  }
  RunOptions account_opts(std::map<std::string, std::optional<std::string>> extra = {}) const {
    extra.emplace("JIV_FAKE_LOG_ENV", "CLAUDE_CONFIG_DIR,JIV_LAUNCH_ACCOUNT,JIV_LAUNCH_ACCOUNT_SOURCE");
    return opts(extra);
  }
};

TEST_F(AccountSeam, TheHarnessStartsInTheAccountsConfigDirAndTheAccountIsNamed) {
  struct Case {
    std::string config;
    std::vector<std::string> args;
    std::string source;
  };
  const Case cases[] = {
      {"", {"spawn", "w1", "-H", "claude", "--substrate", "headless", "--account", "work", "hi"}, "caller"},
      {"", {"spawn", "w2", "-H", "claude", "--substrate", "headless", "--account=work", "hi"}, "caller"},
      // The configuration's own account for the role's spawns.
      {"[agents.profiles.role]\naccount = \"work\"\n", {"spawn", "w3", "-H", "claude", "--substrate", "headless", "hi"},
       "config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    fs::remove_all(fake);
    fs::remove_all(work / ".jiv");
    if (!c.config.empty()) project_config(c.config);
    auto r = agents(c.args, account_opts({{"CLAUDE_CONFIG_DIR", (tree() / "elsewhere").string()}}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto claude = calls("claude");
    ASSERT_FALSE(claude.empty());
    for (const auto& call : claude) {
      EXPECT_EQ(call["env"]["CLAUDE_CONFIG_DIR"], dir.string());
      EXPECT_EQ(call["env"]["JIV_LAUNCH_ACCOUNT"], "work");
      EXPECT_EQ(call["env"]["JIV_LAUNCH_ACCOUNT_SOURCE"], c.source);
    }
    auto t = turns("claude");
    ASSERT_EQ(t.size(), 1u);
    for (const auto& w : t[0]) EXPECT_EQ(w.rfind("--account", 0), std::string::npos) << w;
  }
}

TEST_F(AccountSeam, AnAccountThatCannotStartIsRefusedWithItsFixAndNothingSpawns) {
  const std::string cred = (dir / ".credentials.json").string();
  const double now = static_cast<double>(std::time(nullptr));
  write_file(tree() / "runtime.json",
             json{{"provider_health", {{"work", {{"rate_limited_until", now + 7200}, {"last_error_at", now}}}}}}.dump());
  struct Case {
    std::string why;
    std::vector<std::string> args;
    std::function<void()> setup;
    int code;
    std::string err;          ///< the whole of stderr, or its start when it ends in "..."
    std::string receipt_reason;  ///< the reason of the receipt on stdout, with --json
  };
  const Case cases[] = {
      {"unknown",
       {"w", "-H", "claude", "--substrate", "headless", "--account", "nobody", "hi"},
       [] {},
       2,
       "jiv: agents spawn: unknown account nobody: no [[accounts.records]] entry with id = \"nobody\" and a "
       "config_dir names it in .jiv/config.toml here, the global config.toml or ~/.jiv/config.toml; nothing was "
       "spawned\n",
       ""},
      {"shared slot",
       {"w", "-H", "claude", "--substrate", "headless", "--account", "shared", "hi"},
       [] {},
       2,
       "jiv: agents spawn: account shared has no config_dir of its own: ...",
       ""},
      {"another harness",
       {"w", "-H", "codex", "--substrate", "headless", "--account", "work", "hi"},
       [] {},
       2,
       "jiv: agents spawn: --account work names a Claude login, and this spawn runs codex; accounts are claude-only "
       "(spawn with -H claude, or without --account); nothing was spawned\n",
       ""},
      {"no login",
       {"w", "-H", "claude", "--substrate", "headless", "--account", "work", "--json", "hi"},
       [&] { fs::remove(cred); },
       78,
       "spawn-gate: account work cannot log in (this machine has no keychain, and " + cred +
           ", where Claude Code keeps the login without one, is missing); refusing; no worker launched; run: "
           "CLAUDE_CONFIG_DIR=" +
           dir.string() + " claude /login\n",
       "account_not_logged_in"},
      {"rate-limited",
       {"w", "-H", "claude", "--substrate", "headless", "--account", "work", "--json", "hi"},
       [] {},
       78,
       "spawn-gate: account work is rate-limited until ...",
       "provider_quota_lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    write_file(dir / ".credentials.json", R"({"claudeAiOauth":{"accessToken":"at","refreshToken":"rt"}})");
    c.setup();
    std::vector<std::string> args = {"spawn"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::map<std::string, std::optional<std::string>> env;
    if (c.why == "rate-limited") env["JIV_RUNTIME_STATE_PATH"] = (tree() / "runtime.json").string();
    auto r = agents(args, account_opts(env));
    EXPECT_EQ(r.exit_code, c.code);
    if (c.err.size() > 3 && c.err.substr(c.err.size() - 3) == "...") {
      EXPECT_EQ(r.err.rfind(c.err.substr(0, c.err.size() - 3), 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    if (c.receipt_reason.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      auto receipt = json::parse(r.out);
      EXPECT_EQ(receipt["status"], "refused");
      EXPECT_EQ(receipt["reason"], c.receipt_reason);
      EXPECT_EQ(receipt["account"], "work");
    }
    // Refused before anything was composed, claimed or registered.
    EXPECT_EQ(files_under(tree() / "home" / ".jiv"), std::vector<fs::path>{tree() / "home" / ".jiv" / "config.toml"});
    EXPECT_FALSE(fs::exists(fake / "calls.jsonl"));
  }
}

TEST_F(FrontSeam, RefusalsKeepTheirTextsAndCodesAndSpawnNothing) {
  struct Case {
    std::string config;
    std::vector<std::string> argv;  ///< run as given; a leading "jiv" is the umbrella program itself
    int code;
    std::string err;
  };
  const Case cases[] = {
      {"[agents.profiles.role]\nprovider = \"nobody\"\n",
       {"spawn", "w", "--substrate", "headless", "hi"},
       2,
       "jiv agents spawn: config.agents.profiles.role.provider = 'nobody' is not a known harness; valid: claude, "
       "codex, gemini, agy, opencode, pi, cursor-agent, grok, zcode, jivane\n"},
      // The vendor check: a configured model of another vendor than the harness's lane.
      {"[agents.profiles.role]\nmodel = \"gpt-5\"\n",
       {"spawn", "w", "-H", "claude", "--substrate", "headless", "hi"},
       2,
       "jiv agents spawn: refusing to spawn. agents.profiles.role.model supplies --model gpt-5, which implies vendor "
       "openai, but this spawn resolves the anthropic lane. Set a model for the anthropic lane at "
       "agents.profiles.role.model, or pass -H codex.\n"},
      {"", {"jiv", "agents", "spawn"}, 2, ""},
      {"",
       {"jiv", "agents", "stale-escalate", "--json"},
       1,
       "jiv: agents stale-escalate needs the Python front end (jiv-py), which is not installed\n"
       "jiv: could not install uv (network unreachable or the installer failed). Install uv from "
       "https://docs.astral.sh/uv/getting-started/installation/ and re-run.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    fs::remove_all(work / ".jiv");
    if (!c.config.empty()) project_config(c.config);
    const bool umbrella = c.argv[0] == "jiv";
    std::vector<std::string> argv = c.argv;
    argv[0] = umbrella ? bin("jiv").string() : argv[0];
    if (!umbrella) argv.insert(argv.begin(), bin("jiv-agents").string());
    auto r = run(argv, opts({{"JIV_AGENTS_RUNTIME", "python"}}));
    EXPECT_EQ(r.exit_code, c.code);
    if (c.err.empty()) {
      EXPECT_EQ(r.err.rfind("usage: jiv agents spawn <name> ", 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(fs::exists(fake / "calls.jsonl"));
    EXPECT_FALSE(fs::exists(agents_home() / "registry.json"));
  }
  EXPECT_TRUE(defaults_lines().empty()) << "a refused composition journals nothing";
}

// The backlog engine dispatches a node through `jiv agents spawn` with the words
// its launch builds, the dispatcher's own among them; with no front end the seam
// takes those and runs the spawn, and a declared review phase meets the gate.
TEST_F(FrontSeam, ADispatchersSpawnRunsAndItsPhaseMeetsTheGate) {
  struct Case {
    std::string harness, substrate, phase;
    int code;
  };
  const Case cases[] = {{"claude", "headless", "execute", 0},
                        {"claude", "headless", "review", 89},
                        {"codex", "thread", "review", 89}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.harness + " " + c.phase);
    fs::remove_all(fake);
    const std::string name = c.harness + "-" + c.phase;
    auto r = run({bin("jiv").string(), "agents", "spawn", "--harness", c.harness, "--substrate", c.substrate, "--cwd",
                  work.string(), "--node", "N-1", "--slug", "fix-the-thing", "--session-phase", c.phase, "--name",
                  name, "say hello"},
                 opts());
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_EQ(r.err.find("unknown flag"), std::string::npos) << r.err;
    EXPECT_EQ(turns(c.harness).size(), c.code == 0 ? 1u : 0u);
    if (c.code == 89) {
      EXPECT_NE(r.err.find("review_session"), std::string::npos) << r.err;
      auto listed = agents({"list", "--json"}, opts());
      EXPECT_EQ(listed.out.find("\"" + name + "\""), std::string::npos) << listed.out;
    }
  }
}

// The account dispatch chose is the one the worker starts under, unless the
// caller named its own.
TEST_F(AccountSeam, ADispatchAccountIsTheSpawnsAccountUnlessOneIsNamed) {
  struct Case {
    std::vector<std::string> extra;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"--dispatch-account", "work"}, 0, ""},
      {{"--dispatch-account", "nobody"}, 2, "jiv: agents spawn: unknown account nobody: "},
      {{"--account", "work", "--dispatch-account", "nobody"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.extra));
    fs::remove_all(fake);
    std::vector<std::string> args = {bin("jiv").string(), "agents", "spawn", "--harness", "claude", "--substrate",
                                     "headless", "--fresh"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.insert(args.end(), {"--node", "N-1", "--name", "w", "say hello"});
    auto r = run(args, account_opts());
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    if (c.code != 0) {
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
      EXPECT_FALSE(fs::exists(fake / "calls.jsonl"));
      continue;
    }
    auto claude = calls("claude");
    ASSERT_FALSE(claude.empty());
    for (const auto& call : claude) {
      EXPECT_EQ(call["env"]["CLAUDE_CONFIG_DIR"], dir.string());
      EXPECT_EQ(call["env"]["JIV_LAUNCH_ACCOUNT"], "work");
    }
  }
}

}  // namespace
}  // namespace jiv::testing
