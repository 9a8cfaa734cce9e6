#include "loops/target/loop_verb.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "journal/event_store/journal_text.h"
#include "loops/lead_goal/testing/goal_server.h"
#include "loops/runtime/journal.h"

namespace jiv::loop_target {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using ojson = nlohmann::ordered_json;

struct Project {
  fs::path dir = t::tree() / "P";
  fs::path lib = t::source_path("tests/fakes/driver-lib");
  fs::path projects = t::tree() / "claude-projects";

  Project() { t::write_file(dir / ".jiv" / "target-state.md", "---\njiv_id: t-1\ninput: x-ab12\n---\n"); }

  fs::path journal() const { return loop_runtime::project_journal_path(dir); }
  fs::path global() const { return t::tree() / "home" / ".jiv" / "events.jsonl"; }

  void knob(const std::string& mode) const {
    t::write_file(dir / "driver-knob", mode + "\n" + journal().string() + "\n" + projects.string() + "\n");
  }

  t::ProcResult run(std::vector<std::string> extra, bool with_lib = true, bool with_claude = true,
                    std::optional<std::string> lib_env = std::nullopt) const {
    std::vector<std::string> argv{t::bin("jiv-agents").string(), "loop", "run", "--driver", "target", "--cwd",
                                  dir.string()};
    if (with_lib) argv.insert(argv.end(), {"--driver-lib-dir", lib.string()});
    argv.insert(argv.end(), extra.begin(), extra.end());
    t::RunOptions o;
    const std::string path = with_claude ? t::fake_bin("claude").parent_path().string() + ":/usr/bin:/bin" : "/usr/bin:/bin";
    o.env = {{"PATH", path},
             {"HOME", (t::tree() / "home").string()},
             {"JIV_CLAUDE_PROJECTS_DIR", projects.string()},
             {"CLAUDE_CONFIG_DIR", std::nullopt},
             {"CLAUDE_CLI", std::nullopt},
             {"CLI", std::nullopt},
             {"JIV_DRIVER_LIB_DIR", lib_env}};
    return t::run(argv, o);
  }
};

std::vector<ojson> loop_rows_of(const fs::path& p) {
  std::vector<ojson> out;
  std::string text = event_store::journal_text(p, {});
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos);
    if (!line.empty()) {
      ojson v = ojson::parse(line, nullptr, false);
      if (v.is_object() && v["source"] == "loop") out.push_back(v);
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

TEST(LoopVerb, BadInputExitsTwoWithNothingJournaled) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string usage =
      "Usage: jiv-agents loop run --driver <name> [options] | readiness [options] | command [options]\n";
  std::vector<Case> cases{
      {{}, "jiv-agents loop: expected subcommand 'run', 'readiness', or 'command', got ''\n" + usage},
      {{"run", "--driver=lead"}, "jiv-agents loop run: unknown flag '--driver=lead'\n"},
      {{"run", "--driver", "target", "--budget", "0"},
       "jiv-agents loop run: --budget must be a positive number, got '0' (0)\n"},
      {{"run", "--budget", "nan"}, "jiv-agents loop run: --budget must be a positive number, got 'nan' (NaN)\n"},
      {{"run", "--budget", "abc"}, "jiv-agents loop: --budget: expected number, got 'abc'\n"},
      {{"run", "--max-turns", "-7"}, "jiv-agents loop: --max-turns: expected integer, got '-7'\n"},
      {{"run", "--max-iterations", "18446744073709551616"},
       "jiv-agents loop: --max-iterations: expected integer, got '18446744073709551616'\n"},
      {{"run", "--driver", "target", "--wake"},
       "jiv-agents loop run: --wake/--wake-reason need --driver lead (they name the trigger that woke a teamed scope)\n"},
      {{"run", "--scope"}, "jiv-agents loop run: --scope: missing value\n"},
      {{"run", "--cwd", "--driver"},
       "jiv-agents loop run: --driver is required\nUsage: jiv-agents loop run --driver target [options]\n"},
      {{"run", "--driver", "lead", "--wake", "--wake-reason", "board", "--wake-address", "a"},
       "jiv-agents loop run: --wake-address needs --wake-reason mail (it names the inbox the mail trigger matched)\n"},
      {{"run", "--driver", "x"}, "jiv-agents loop run: unknown --driver 'x'; supported: 'target', 'lead'\n"},
      {{"command", "--session", "  ", "--method", "thread/goal/get"},
       "jiv-agents loop command: --session and --method are required\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{t::bin("jiv-agents").string(), "loop"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = t::run(argv);
    EXPECT_EQ(r.exit_code, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(LoopVerb, TerminationClosesTheUnit) {
  Project p;
  p.knob("terminate");
  auto r = p.run({});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "jiv-agents loop run\n  driver:     target\n  dispatcher: claude-code (binary: claude)\n"
            "  session:    t-1\n  input:      x-ab12\n  iterations: 3 max\n  budget:     $25 USD\n"
            "loop: DonePRGreen (1 iterations used)\n  unit t-1: DonePRGreen (Closed)\n");
  for (const fs::path& j : {p.journal(), p.global()}) {
    auto rows = loop_rows_of(j);
    ASSERT_EQ(rows.size(), 3u) << j;
    EXPECT_EQ(rows[0]["data"].dump(), R"({"unit_id":"t-1","session_id":"t-1","iteration":1,"title":"x-ab12"})");
    EXPECT_EQ(rows[1]["data"].dump(),
              R"({"unit_id":"t-1","session_id":"t-1","reason":"DonePRGreen","close":"closed","detail":"","iterations_used":1})");
    EXPECT_EQ(rows[2]["data"].dump(), R"({"reason":"NoWork","iterations_used":1,"units_closed":1})");
  }
}

TEST(LoopVerb, FailingDriverSpendsTheBudget) {
  for (const std::string mode : {"fail", "open-bash"}) {
    Project p;
    fs::remove_all(t::tree() / "home");
    fs::remove_all(p.projects);
    fs::remove(p.dir / "driver-dump.txt");
    p.knob(mode);
    auto r = p.run({"--max-iterations", "2"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.out.find("loop: Budget (2 iterations used)\n"), std::string::npos) << r.out;
    auto rows = loop_rows_of(p.journal());
    ASSERT_GE(rows.size(), 7u) << mode;
    rows.erase(rows.begin(), rows.end() - 7);
    EXPECT_EQ(rows[1]["type"], "unit_interrupted");
    EXPECT_EQ(rows[1]["data"]["exit_code"], 1);
    EXPECT_EQ(rows[1]["data"]["resolution"], mode == "fail" ? "unresolved" : "classified") << mode;
    EXPECT_EQ(rows[2]["type"], "node_failed");
    EXPECT_EQ(rows[6]["data"].dump(), R"({"reason":"Budget","iterations_used":2,"units_closed":0,"axis":"iterations"})");
    const std::string dump = t::read_file(p.dir / "driver-dump.txt");
    EXPECT_EQ(dump.find("The interrupted tool was `Bash`.") != std::string::npos, mode == "open-bash") << dump;
  }
}

TEST(LoopVerb, LibraryDirectoryFromTheEnvironment) {
  for (const auto& [value, code] : std::vector<std::pair<std::string, int>>{{"", 2}, {"lib", 0}}) {
    Project p;
    fs::remove_all(t::tree() / "home");
    p.knob("terminate");
    auto r = p.run({}, false, true, value == "lib" ? p.lib.string() : value);
    EXPECT_EQ(r.exit_code, code) << value << ": " << r.err;
    if (code == 2) {
      EXPECT_EQ(r.err,
                "jiv-agents loop run: cannot resolve driver lib directory. Pass --driver-lib-dir <path> (the jiv "
                "plugin's scripts/lib directory) or set JIV_DRIVER_LIB_DIR env.\n");
    }
  }
}

TEST(LoopVerb, CancelSentinelRefusesTheWalk) {
  Project p;
  p.knob("terminate");
  t::write_file(p.dir / ".jiv" / ".target-cancelled", "author: op\nreason: stop it\n");
  auto r = p.run({});
  EXPECT_EQ(r.exit_code, 130) << r.err;
  const fs::path file = fs::canonical(p.dir / ".jiv" / ".target-cancelled");
  EXPECT_NE(r.err.find("jiv-agents loop run: refusing to walk - a cancel signal is set.\n  file:  " + file.string() +
                       "\n  author: op\n  reason: stop it\n  age:   "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("  clear: rm " + file.string()), std::string::npos);
  auto rows = loop_rows_of(p.journal());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["data"]["cancel_cause"], "sentinel");
  EXPECT_EQ(rows[0]["data"]["cancel_author"], "op");
  EXPECT_EQ(rows[0]["data"]["cancel_reason"], "stop it");
  EXPECT_FALSE(fs::exists(p.dir / "driver-dump.txt"));
}

TEST(LoopVerb, EnvironmentRefusals) {
  struct Case {
    const char* name;
    std::function<void(Project&)> setup;
    bool with_lib, with_claude;
    int code;
    std::string err_prefix;
  };
  std::vector<Case> cases{
      {"no claude", [](Project&) {}, true, false, 77,
       "jiv-agents loop run: missing binary 'claude': required by dispatcher 'claude-code' but not found on PATH\n"},
      {"no manifest", [](Project& p) { fs::remove(p.dir / ".jiv" / "target-state.md"); }, true, true, 1,
       "jiv-agents loop run: queue error: No state file found at .jiv/target-state.md - run /target first to "
       "initialize (looked in: "},
      {"no jiv_id", [](Project& p) { t::write_file(p.dir / ".jiv" / "target-state.md", "---\ninput: x\n---\n"); },
       true, true, 1, "jiv-agents loop run: queue error: No state file found"},
      {"repo's own library", [](Project& p) {
         t::write_file(p.dir / "scripts" / "lib" / "driver-claude-code.sh", "touch \"$JIV_CWD/sourced\"\n");
       }, false, true, 2, "jiv-agents loop run: cannot resolve driver lib directory."},
      {"bare library", [](Project& p) { p.lib = t::source_path("tests/fakes/driver-lib-bare"); }, true, true, 2,
       "jiv-agents loop run: configuration error: driver lib '"},
      {"no iterations", [](Project&) {}, true, true, 2, ""},
  };
  for (auto& c : cases) {
    fs::remove_all(t::tree() / "P");
    Project p;
    p.knob("terminate");
    c.setup(p);
    std::vector<std::string> extra;
    if (std::string(c.name) == "no iterations") extra = {"--max-iterations", "0"};
    auto r = p.run(extra, c.with_lib, c.with_claude);
    EXPECT_EQ(r.exit_code, c.code) << c.name << ": " << r.err;
    if (std::string(c.name) == "no iterations") {
      EXPECT_EQ(r.out.rfind("jiv-agents loop run\n", 0), 0u);
      EXPECT_EQ(r.err, "jiv-agents loop run: configuration error: max_iterations must be > 0\n");
    } else {
      EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << c.name << ": " << r.err;
      EXPECT_EQ(r.out, "") << c.name;
    }
    EXPECT_FALSE(fs::exists(p.dir / "driver-dump.txt")) << c.name;
    EXPECT_FALSE(fs::exists(p.dir / "sourced")) << c.name;
  }
}

TEST(LoopVerb, SigintWhileTheDriverSleepsEndsTheWalkInterrupted) {
  Project p;
  p.knob("sleep");
  const fs::path err_file = t::tree() / "sigint.err";
  std::vector<std::string> args{t::bin("jiv-agents").string(), "loop", "run", "--driver", "target", "--cwd",
                                p.dir.string(), "--driver-lib-dir", p.lib.string()};
  std::vector<std::string> envs{"PATH=" + t::fake_bin("claude").parent_path().string() + ":/usr/bin:/bin",
                                "HOME=" + (t::tree() / "home").string(),
                                "JIV_CLAUDE_PROJECTS_DIR=" + p.projects.string()};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  // The driver writes its dump before it sleeps: that is when the signal lands.
  for (int i = 0; i < 2000 && !fs::exists(p.dir / "driver-dump.txt"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(p.dir / "driver-dump.txt"));
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the walk was killed by the signal";
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_NE(t::read_file(err_file).find("jiv-agents loop run: refusing to walk - interrupted by sigint.\n"),
            std::string::npos)
      << t::read_file(err_file);
  auto rows = loop_rows_of(p.journal());
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back()["data"]["cancel_cause"], "sigint");
}

TEST(LoopCommand, ARawGoalCommandPrintsItsReceiptOrItsRefusal) {
  lead_goal::testing::GoalServer server(t::tree() / "ch");
  server.set_goal("thr-1", {{"objective", "$jiv:lead alpha"}, {"status", "paused"}, {"tokenBudget", nullptr},
                            {"tokensUsed", 4}, {"timeUsedSeconds", 2}});
  server.set_goal("thr-2", {{"objective", "write the docs"}, {"status", "active"}, {"tokenBudget", nullptr},
                            {"tokensUsed", 1}, {"timeUsedSeconds", 1}});
  t::RunOptions o;
  o.env = {{"CODEX_HOME", server.codex_home().string()}, {"HOME", (t::tree() / "home").string()},
           {"JIV_CODEX_BIN", "/nonexistent/codex"}};
  auto command = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{t::bin("jiv-agents").string(), "loop", "command"};
    argv.insert(argv.end(), args.begin(), args.end());
    return t::run(argv, o);
  };
  auto get = command({"--method", "thread/goal/get", "--session", "thr-1", "--scope", "alpha", "--session", "thr-2"});
  EXPECT_EQ(get.exit_code, 0) << get.err;
  EXPECT_EQ(get.out,
            R"({"provider":"codex","thread_id":"thr-1","scope":"alpha","objective":"$jiv:lead alpha","status":"paused",)"
            R"("continuation_owner":"lead:alpha","usage":{"token_budget":null,"tokens_used":4,"time_used_seconds":2},)"
            R"("verified":true,"action":"goal_get"})"
            "\n");
  auto resumed = command({"--session", "thr-1", "--method", "thread/goal/set", "--text", "/goal resume", "--scope", "alpha"});
  EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_EQ(ojson::parse(resumed.out)["previous_status"], "paused");
  EXPECT_EQ((*server.goal("thr-1"))["status"], "active");
  auto foreign = command({"--session", "thr-2", "--method", "thread/goal/set", "--text", "/goal ship it"});
  EXPECT_EQ(foreign.exit_code, 1);
  EXPECT_EQ(foreign.err,
            "jiv-agents loop command: refusing to replace Codex objective \"write the docs\" with \"ship it\"\n");
  auto blank = command({"--session", "  ", "--method", "thread/goal/get"});
  EXPECT_EQ(blank.exit_code, 2);
  EXPECT_EQ(blank.err, "jiv-agents loop command: --session and --method are required\n");
  EXPECT_EQ(server.sets(), 1);
}

}  // namespace
}  // namespace jiv::loop_target
