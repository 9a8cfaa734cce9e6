// Pane spawns with no front end installed: `jiv agents spawn --substrate pane`
// (and `jiv-agents spawn`, which hands it over) places the harness in a worker
// pane of a mux session, binds a registry row to that pane, types the seed in
// through mail's pane lane and prints the receipt the mux launcher reads. A
// refused pane spawn leaves nothing behind.
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/version/version.h"
#include "daemon_support.h"
#include "mux/session/testing/wire_client.h"
#include "mux/wire/version_check.h"
#include "registry/state/decode.h"

namespace jiv::testing {
namespace {

using namespace daemon_support;
using mux_session::testing::WireClient;
using nlohmann::json;

struct PaneSpawn : ::testing::Test {
  DaemonReaper reaper;
  fs::path work = tree() / "work";
  fs::path path_dir = tree() / "path";
  fs::path mux_dir = tree() / "mux";
  std::vector<std::string> sessions;
  // A server with an attached client starts the agent daemon for its rows feed,
  // after this test's reaper has looked; a test that attaches and needs no daemon
  // gives it none to start.
  bool no_daemon = false;

  void SetUp() override {
    for (const auto& d : {work, path_dir, tree() / "fake"}) fs::create_directories(d);
    // Only the harness stand-in goes on PATH: no front end is installed.
    fs::create_symlink(fake_bin("claude"), path_dir / "claude");
  }

  // Every pane left is killed; the last one ends its server.
  void TearDown() override {
    for (const auto& s : sessions)
      for (auto& p : panes(s)) jiv({"mux", "pane", "kill", "--server", s, std::to_string(p["pane_id"].get<uint64_t>())});
  }

  RunOptions opts(std::string input = {}) const {
    RunOptions o = daemon_env();
    for (const char* v : {"JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID",
                          "CLAUDECODE", "JIV_AGENT_SELF", "JIV_BIN", "JIV_PY", "JIV_SPAWN_GATE", "JIV_NODE",
                          "JIV_AGENTS_RUNTIME", "JIV_AGENTS_BIN", "JIV_SERVER", "JIV_SESSION", "JIV_PANE",
                          "CLAUDE_CONFIG_DIR", "JIV_PROCESS_ADMISSION", "JIV_PROCESS_ADMISSION_MAX"})
      o.env[v] = std::nullopt;
    o.env["PATH"] = path_dir.string() + ":/usr/bin:/bin";
    o.env["JIV_MUX_DIR"] = mux_dir.string();
    o.env["TMPDIR"] = tree().string();
    o.env["JIV_CLAUDE_PROJECTS_DIR"] = (tree() / "projects").string();
    o.env["JIV_FAKE_DIR"] = (tree() / "fake").string();
    o.env["JIV_TEST_HERMETIC"] = "1";
    if (no_daemon) o.env["JIV_AGENTS_DAEMON_BIN"] = "/bin/false";
    o.cwd = work;
    o.input = std::move(input);
    return o;
  }

  ProcResult jiv(std::vector<std::string> args, std::string input = {}) const {
    args.insert(args.begin(), bin("jiv").string());
    return run(args, opts(std::move(input)));
  }
  ProcResult agents(std::vector<std::string> args) const {
    args.insert(args.begin(), bin("jiv-agents").string());
    return run(args, opts());
  }

  std::vector<json> panes(const std::string& session) const {
    auto r = jiv({"mux", "pane", "ls", "--server", session, "--json"});
    auto v = json::parse(r.out, nullptr, false);
    return r.exit_code == 0 && v.is_array() ? std::vector<json>(v.begin(), v.end()) : std::vector<json>{};
  }

  std::vector<state::RegistryEntry> rows() const {
    auto reg = state::try_load_registry(agents_home() / "registry.json");
    return reg && *reg ? (*reg)->agents : std::vector<state::RegistryEntry>{};
  }

  // The receipt line of a spawn's standard output.
  static json receipt(const ProcResult& r) {
    auto v = json::parse(r.out, nullptr, false);
    EXPECT_TRUE(v.is_object()) << r.out << r.err;
    return v;
  }

  // The seed shows in the pane once the stand-in has read it.
  bool pane_shows(const std::string& session, uint64_t pane, const std::string& text) const {
    return wait_for(
        [&] {
          auto r = jiv({"mux", "pane", "read", "--server", session, std::to_string(pane)});
          return r.out.find(text) != std::string::npos;
        },
        std::chrono::seconds(20));
  }

  // A client attached to a session's server as a terminal would be, once its first layout came.
  std::optional<WireClient> attach(const std::string& session) const {
    auto c = WireClient::connect(mux_dir / (session + ".sock"));
    if (!c || !c->send_body(mux_session::testing::attach_body(proto::WIRE_VERSION, version::text(), 24, 80,
                                                              work.string())))
      return std::nullopt;
    for (int i = 0; i < 50; ++i) {
      auto b = c->read_body(std::chrono::seconds(5));
      if (!b || !*b) return std::nullopt;
      if ((*b)->starts_with(R"({"Layout")")) return c;
    }
    return std::nullopt;
  }

  // The next message of one variant the client gets (its inner object), skipping
  // everything else; null when none comes.
  static json next_of(WireClient& c, const std::string& variant) {
    const std::string head = "{\"" + variant + "\":";
    for (int i = 0; i < 600; ++i) {
      auto b = c.read_body(std::chrono::milliseconds(100));
      if (!b) return nullptr;
      if (*b && (*b)->starts_with(head)) return json::parse(**b)[variant];
    }
    return nullptr;
  }

  // The one pane of a session, checked against a receipt and a row.
  void expect_one_bound_pane(const std::string& session, const json& got, const std::string& seed) {
    const auto listed = panes(session);
    ASSERT_EQ(listed.size(), 1u) << json(listed).dump();
    const uint64_t pane = got["pane_id"].get<uint64_t>();
    EXPECT_EQ(listed[0]["pane_id"], pane);
    EXPECT_EQ(listed[0]["name"], got["name"]);
    EXPECT_EQ(got["seed"], "submitted");
    EXPECT_EQ(got["short_id"].get<std::string>().size(), 8u);
    const auto all = rows();
    ASSERT_EQ(all.size(), 1u);
    const auto& row = all[0];
    EXPECT_EQ(row.name, got["name"].get<std::string>());
    EXPECT_EQ(row.substrate, std::optional<std::string>("pane"));
    ASSERT_TRUE(row.mux);
    EXPECT_EQ(row.mux->session, session);
    EXPECT_EQ(row.mux->pane_id, pane);
    EXPECT_EQ(row.pid, std::optional<uint32_t>(static_cast<uint32_t>(listed[0]["child_pid"].get<uint64_t>())));
    EXPECT_EQ(row.harness_session_id, listed[0]["harness_session_id"].get<std::string>());
    EXPECT_TRUE(pane_shows(session, pane, "heard: " + seed)) << jiv({"mux", "pane", "read", "--server", session,
                                                                     std::to_string(pane)}).out;
  }
};

TEST_F(PaneSpawn, FromTheCommandLineAPaneRowAndItsSeed) {
  sessions = {"main"};
  auto r = jiv({"agents", "spawn", "w1", "--harness", "claude", "--substrate", "pane", "--cwd", work.string(),
                "review the notes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json got = receipt(r);
  EXPECT_EQ(got["name"], "w1");
  expect_one_bound_pane("main", got, "review the notes");

  auto listed = agents({"list"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const json list = json::parse(listed.out);
  ASSERT_EQ(list["agents"].size(), 1u);
  EXPECT_EQ(list["agents"][0]["mux"], (json{{"session", "main"}, {"pane_id", got["pane_id"]}}));

}

// A harness that takes no session id at launch (Codex names its session once it
// runs) binds its row by the pane's process.
TEST_F(PaneSpawn, AHarnessThatNamesItsSessionLaterIsBoundByItsProcess) {
  sessions = {"main"};
  fs::create_symlink(fake_bin("codex"), path_dir / "codex");
  auto r = jiv({"agents", "spawn", "w2", "--harness", "codex", "--substrate", "pane", "--cwd", work.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json got = receipt(r);
  EXPECT_EQ(got["name"], "w2");
  const auto listed = panes("main");
  ASSERT_EQ(listed.size(), 1u) << json(listed).dump();
  EXPECT_EQ(listed[0]["pane_id"], got["pane_id"]);
  const auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].harness, std::optional<std::string>("codex"));
  ASSERT_TRUE(all[0].mux);
  EXPECT_EQ(all[0].mux->pane_id, got["pane_id"].get<uint64_t>());
  EXPECT_EQ(all[0].pid, std::optional<uint32_t>(static_cast<uint32_t>(listed[0]["child_pid"].get<uint64_t>())));
  EXPECT_TRUE(all[0].pid_start_time);
  EXPECT_TRUE(pane_shows("main", got["pane_id"].get<uint64_t>(), "OpenAI Codex"));
  jiv({"mux", "pane", "kill", "--server", "main", std::to_string(got["pane_id"].get<uint64_t>())});
  run({fake_bin("codex").string(), "app-server", "daemon", "stop"}, opts());
}

// `stop` reaches no pane and says so; `rm` ends the pane's process, proves its pid
// gone, closes the pane and removes the row, whether the pane still runs or was
// killed first as the stop's refusal suggests.
TEST_F(PaneSpawn, StopIsRefusedAndRmEndsThePaneAndItsRow) {
  sessions = {"main"};
  for (const bool kill_first : {false, true}) {
    SCOPED_TRACE(kill_first ? "killed, then rm" : "rm of a running pane");
    auto r = jiv({"agents", "spawn", "w1", "--harness", "claude", "--substrate", "pane", "--cwd", work.string(),
                  "review the notes"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json got = receipt(r);
    const std::string ref = "main:" + std::to_string(got["pane_id"].get<uint64_t>());
    const auto listed = panes("main");
    ASSERT_EQ(listed.size(), 1u);
    const auto pid = static_cast<pid_t>(listed[0]["child_pid"].get<uint64_t>());
    ASSERT_TRUE(alive(pid));

    auto stop = agents({"stop", "w1"});
    EXPECT_NE(stop.exit_code, 0);
    EXPECT_TRUE(stop.err.ends_with("jiv-agents: agent w1 is a pane worker; `stop` reaches no pane and would report a "
                                   "stop it did not perform. Kill the pane: `jiv mux pane kill " +
                                   ref + "`. The registry row survives that; clear it with `jiv agents rm w1`.\n"))
        << stop.err;
    EXPECT_TRUE(alive(pid));
    EXPECT_EQ(rows().size(), 1u);

    if (kill_first) {
      ASSERT_EQ(jiv({"mux", "pane", "kill", ref}).exit_code, 0);
      EXPECT_TRUE(wait_for([&] { return !alive(pid); }, std::chrono::seconds(10)));
      ASSERT_EQ(rows().size(), 1u) << "the kill leaves the row";
    }
    auto rm = agents({"rm", "w1"});
    ASSERT_EQ(rm.exit_code, 0) << rm.err;
    EXPECT_FALSE(alive(pid));
    EXPECT_TRUE(panes("main").empty());
    EXPECT_TRUE(rows().empty());
    auto after = agents({"list"});
    ASSERT_EQ(after.exit_code, 0) << after.err;
    EXPECT_TRUE(json::parse(after.out)["agents"].empty()) << after.out;
  }
}

TEST_F(PaneSpawn, TheLaunchersFormNamesTheAgentAndReadsThePromptFromStandardInput) {
  sessions = {"side"};
  // The argv of the mux launcher: no name, the session named, the prompt on standard input.
  auto r = jiv({"agents", "spawn", "--harness", "claude", "--cwd", work.string(), "--substrate", "pane",
                "--mux-session", "side", "--no-wait", "--prompt-file", "-"},
               "tidy the index");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json got = receipt(r);
  EXPECT_TRUE(got["name"].get<std::string>().starts_with("claude-tidy-the-index-")) << got;
  expect_one_bound_pane("side", got, "tidy the index");
  EXPECT_TRUE(panes("main").empty());
}

TEST_F(PaneSpawn, JivAgentsHandsItsPaneSpawnToJiv) {
  sessions = {"main"};
  auto o = opts();
  o.env["JIV_BIN"] = bin("jiv").string();
  auto r = run({bin("jiv-agents").string(), "spawn", "w2", "--harness", "claude", "--substrate", "pane", "--cwd",
                work.string(), "check the build"},
               o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  expect_one_bound_pane("main", receipt(r), "check the build");
}

TEST_F(PaneSpawn, ASubstrateTheConfigurationChoosesTakesThePaneRoad) {
  sessions = {"main"};
  write_file(work / ".jiv" / "config.toml", "[agents.defaults]\nsubstrate = \"pane\"\n");
  auto r = jiv({"agents", "spawn", "w3", "-H", "claude", "write the plan"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  expect_one_bound_pane("main", receipt(r), "write the plan");
}

TEST_F(PaneSpawn, AnAccountThatResolvesStillCannotCarryIntoAPane) {
  const fs::path dir = tree() / "accounts" / "work";
  write_file(tree() / "home" / ".jiv" / "config.toml",
             "[[accounts.records]]\nid = \"work\"\nharness = \"claude\"\nconfig_dir = \"" + dir.string() + "\"\n");
  write_file(dir / ".credentials.json", R"({"claudeAiOauth":{"accessToken":"at","refreshToken":"rt"}})");
  auto r = jiv({"agents", "spawn", "w", "-H", "claude", "--substrate", "pane", "--account", "work", "hi"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err,
            "jiv: agents spawn: --account work cannot carry into a pane: the mux server starts the pane's program "
            "without the account's login; nothing was spawned (drop --account, or spawn with --substrate thread or "
            "--substrate headless)\n");
  EXPECT_TRUE(rows().empty());
  std::error_code ec;
  EXPECT_FALSE(fs::exists(mux_dir / "main.sock", ec));
}

// The new-agent composer's launch from an attached client: the server runs this
// jiv's own `agents spawn` (no stand-in, nothing named by JIV_BIN), and the agent
// comes up in a pane of that server with its row bound to it and its seed typed in.
TEST_F(PaneSpawn, ALaunchFromAnAttachedClientRunsTheAgentInItsSession) {
  sessions = {"desk"};
  no_daemon = true;
  // A first pane brings the server up; the client attaches beside it.
  auto first = jiv({"mux", "pane", "run", "--server", "desk", "--cwd", work.string(), "--json", "--", "sleep", "300"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const uint64_t shell = json::parse(first.out)["pane_id"].get<uint64_t>();
  auto client = attach("desk");
  ASSERT_TRUE(client);
  const json launch = {{"request_id", 1}, {"revision", 1},        {"cwd", work.string()},
                       {"harness", "claude"}, {"substrate", "pane"}, {"message", "tidy the index"}};
  ASSERT_TRUE(client->send_body(json{{"AgentLaunch", launch}}.dump()));
  EXPECT_EQ(next_of(*client, "AgentLaunch"), (json{{"request_id", 1}, {"state", {{"kind", "starting"}}}}));
  const json done = next_of(*client, "AgentLaunch");
  ASSERT_EQ(done["state"]["kind"], "launched") << done;
  const std::string name = done["state"]["name"].get<std::string>();
  EXPECT_TRUE(name.starts_with("claude-tidy-the-index-")) << name;
  EXPECT_EQ(done["state"]["seed_delivered"], true) << done;
  const uint64_t pane = done["state"]["pane"].get<uint64_t>();
  EXPECT_NE(pane, shell);

  json agent;
  for (const auto& p : panes("desk"))
    if (p["pane_id"] == pane) agent = p;
  ASSERT_TRUE(agent.is_object()) << json(panes("desk")).dump();
  EXPECT_EQ(agent["name"], name);
  const auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, name);
  EXPECT_EQ(all[0].substrate, std::optional<std::string>("pane"));
  ASSERT_TRUE(all[0].mux);
  EXPECT_EQ(all[0].mux->session, "desk");
  EXPECT_EQ(all[0].mux->pane_id, pane);
  EXPECT_EQ(all[0].pid, std::optional<uint32_t>(static_cast<uint32_t>(agent["child_pid"].get<uint64_t>())));
  EXPECT_TRUE(pane_shows("desk", pane, "heard: tidy the index"))
      << jiv({"mux", "pane", "read", "--server", "desk", std::to_string(pane)}).out;
  EXPECT_TRUE(panes("main").empty());
}

// A spawn run inside a pane (with the environment the pane's server gives it)
// lands in that pane's session without naming it: in a tab of its own, or, with
// `--split`, in half of the calling pane.
TEST_F(PaneSpawn, ASpawnFromInsideAPaneLandsInItsSessionAndSplitsIt) {
  struct Case {
    const char* session;
    const char* split;  // none: no --split
  };
  const Case cases[] = {{"inner", nullptr}, {"halved", "down"}};
  no_daemon = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    sessions.push_back(c.session);
    const fs::path out = tree() / (std::string(c.session) + ".out"), err = tree() / (std::string(c.session) + ".err");
    const std::string name = std::string("w-") + c.session;
    const std::string spawn = bin("jiv").string() + " agents spawn " + name +
                              " --harness claude --substrate pane --cwd '" + work.string() + "'" +
                              (c.split ? std::string(" --split ") + c.split : std::string()) + " 'check the tests' >'" +
                              out.string() + "' 2>'" + err.string() + "'; exec sleep 300";
    auto caller = jiv({"mux", "pane", "run", "--server", c.session, "--cwd", work.string(), "--json", "--", "sh",
                       "-c", spawn});
    ASSERT_EQ(caller.exit_code, 0) << caller.err;
    const uint64_t calling = json::parse(caller.out)["pane_id"].get<uint64_t>();
    ASSERT_TRUE(wait_for([&] { return read_file(out).find('\n') != std::string::npos; }, std::chrono::seconds(60)))
        << read_file(err);
    const json got = json::parse(read_file(out));
    EXPECT_EQ(got["name"], name);
    EXPECT_EQ(got["seed"], "submitted");
    const uint64_t pane = got["pane_id"].get<uint64_t>();

    json mine, theirs;
    for (const auto& p : panes(c.session)) (p["pane_id"] == pane ? mine : theirs) = p;
    ASSERT_TRUE(mine.is_object() && theirs.is_object()) << json(panes(c.session)).dump();
    EXPECT_EQ(theirs["pane_id"], calling);
    EXPECT_EQ(mine["name"], name);
    EXPECT_EQ(mine["tab_id"] == theirs["tab_id"], c.split != nullptr) << mine << theirs;
    const auto all = rows();
    auto it = std::find_if(all.begin(), all.end(), [&](const auto& r) { return r.name == name; });
    ASSERT_NE(it, all.end());
    ASSERT_TRUE(it->mux);
    EXPECT_EQ(it->mux->session, c.session);
    EXPECT_EQ(it->mux->pane_id, pane);
    EXPECT_TRUE(pane_shows(c.session, pane, "heard: check the tests"));

    if (c.split) {
      // The calling pane's tab, as an attached client is shown it: the agent has
      // the lower half of the calling pane's place.
      auto client = attach(c.session);
      ASSERT_TRUE(client);
      const json layout = next_of(*client, "Layout");
      ASSERT_TRUE(layout.is_object());
      std::map<uint64_t, json> at;
      for (const auto& entry : layout["panes"]) at[entry[0].get<uint64_t>()] = entry[1];
      ASSERT_TRUE(at.count(calling) && at.count(pane)) << layout["panes"];
      EXPECT_EQ(at[pane]["x"], at[calling]["x"]);
      EXPECT_EQ(at[pane]["cols"], at[calling]["cols"]);
      EXPECT_GT(at[pane]["y"].get<int>(), at[calling]["y"].get<int>() + at[calling]["rows"].get<int>() - 1);
    }
  }
  EXPECT_TRUE(panes("main").empty());
}

TEST_F(PaneSpawn, ARefusalLeavesNoRowPaneClaimOrJournalLine) {
  struct Case {
    std::vector<std::string> words;
    std::string says;
  };
  const Case cases[] = {
      {{"w", "--harness", "nope", "--substrate", "pane", "hi"}, "unknown provider"},
      {{"w", "--harness", "zcode", "--substrate", "pane", "hi"}, "no terminal form"},
      {{"w", "--harness", "claude", "--substrate", "pane", "--cwd", (tree() / "missing").string(), "hi"},
       "is not a directory"},
      {{"w", "--harness", "claude", "--substrate", "pane", "--prompt-file", "-", "--message", "hi"},
       "--prompt-file and --message"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"agents", "spawn"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    auto r = jiv(args);
    EXPECT_NE(r.exit_code, 0) << c.says;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(rows().empty()) << c.says;
    std::error_code ec;
    EXPECT_FALSE(fs::exists(mux_dir / "main.sock", ec)) << c.says;
    EXPECT_FALSE(fs::exists(agents_home() / "events.jsonl", ec)) << c.says;
    EXPECT_FALSE(fs::exists(tree() / "home" / ".jiv" / "claims", ec) && !fs::is_empty(tree() / "home" / ".jiv" / "claims", ec))
        << c.says;
  }
}

// A dispatcher's declared review phase meets the gate on the pane road too:
// nothing is placed.
TEST_F(PaneSpawn, ADeclaredReviewPhaseIsRefusedBeforeAPaneIsPlaced) {
  sessions = {"main"};  // a pane placed by mistake is still cleared away
  auto r = jiv({"agents", "spawn", "w", "--harness", "claude", "--substrate", "pane", "--cwd", work.string(),
                "--slug", "the-node", "--session-phase", "review", "look it over"});
  EXPECT_EQ(r.exit_code, 89) << r.err;
  EXPECT_NE(r.err.find("review_session"), std::string::npos) << r.err;
  EXPECT_TRUE(rows().empty());
  std::error_code ec;
  EXPECT_FALSE(fs::exists(mux_dir / "main.sock", ec));
}

}  // namespace
}  // namespace jiv::testing
