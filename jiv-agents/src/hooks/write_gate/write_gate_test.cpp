#include "hooks/write_gate/write_gate.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "hooks/core/outputs.h"
#include "hooks/write_gate/guards.h"
#include "journal/event_store/query.h"

namespace jiv::write_gate {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::tree;

const std::string kManifest =
    "target-state.md is an immutable session manifest; direct Edit/Write is blocked. The only legal post-init write is "
    "first-fill of an empty plan_path via `jiv do state set --field plan_path`. Use `jiv do state` / `jiv do target` "
    "verbs, not a hand edit.";

// The gate run as the harness runs it, in a tree of its own.
struct Gate {
  fs::path journal = tree() / "ev" / "events.jsonl";
  fs::path home = tree() / "me";
  std::map<std::string, std::optional<std::string>> env;
  Gate() {
    fs::create_directories(home / ".claude");
    env = {{"JIV_EVENTS_PATH", journal.string()}, {"HOME", home.string()},        {"CLAUDE_CONFIG_DIR", std::nullopt},
           {"JIV_STATE_DIR", std::nullopt},       {"JIV_HOME", std::nullopt},           {"JIV_GUARD_TRACE", std::nullopt},
           {"JIV_AGENTS_SELF_SHORT_ID", std::nullopt}};
  }
  std::string call(const std::string& input) {
    testing::RunOptions o;
    o.env = env;
    o.input = input;
    o.cwd = tree();
    auto r = testing::run({testing::bin("jiv-agents").string(), "hook", "write-gate", "ignored"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  static std::string edit(const std::string& tool, const std::string& path, const std::string& cwd = "/r") {
    return Json{{"tool_name", tool}, {"tool_input", {{"file_path", path}}}, {"cwd", cwd}, {"session_id", "0123456789abcdef"}}
        .dump();
  }
  static std::string bash(const std::string& command, const std::string& cwd = "/r") {
    return Json{{"tool_name", "Bash"}, {"tool_input", {{"command", command}}}, {"cwd", cwd}}.dump();
  }
  std::vector<Json> events(const std::string& type) {
    std::vector<Json> out;
    auto rows = event_store::query_events(journal, event_store::EventQuery::of_types({type}));
    if (rows)
      for (const auto& r : *rows) out.push_back(Json::parse(r.line));
    return out;
  }
};

std::string blocked(const std::string& reason) { return hook::block_json(reason) + "\n"; }

TEST(WriteGate, StateFilesAndConfigurationAreRefused) {
  Gate g;
  const std::string retired =
      "graph.json is retired; do not recreate it. Mutate the graph.db store via `jiv backlog` commands.";
  const std::string store =
      "graph.db is the authoritative store; direct writes to it or its WAL files are blocked. Mutate via `jiv backlog` "
      "commands.";
  const std::string config =
      "Do not edit an jiv config.toml by hand. Run `jiv config set <key> <value>` (add `--local` for a repo file). It "
      "checks the key against the schema. A hand-added key that is not in the schema prints a warning on every jiv "
      "call. If `jiv config set` refuses the key, the key is not modeled yet: file a node with `jiv backlog idea`.";
  const std::string parse =
      "graph-write-protect: payload references a protected state file but could not be parsed; blocking fail-closed.";
  const std::string shell =
      kManifest + " (this Bash write to a protected state file is blocked; use `jiv backlog` / `jiv do state`).";
  struct Case {
    std::string input, want;
  };
  const std::vector<Case> cases = {
      {"not json", "{}\n"},
      {"not json graph.db", blocked(parse)},
      {Gate::edit("Edit", "repo/.jiv/graph.json"), blocked(retired)},
      {Gate::edit("Edit", "/r/repo/tests/.jiv/graph.json"), "{}\n"},
      {Gate::edit("Write", "/r/repo/.jiv/graph.db-wal"), blocked(store)},
      {Gate::edit("Write", "/r/repo/.jiv/graph.dbx"), blocked(store)},
      {Gate::edit("Edit", "/r/repo/tests/../.jiv/graph.db"), blocked(store)},
      {Gate::edit("Edit", "tests/../.jiv/graph.db"), blocked(store)},
      {Gate::edit("Edit", "/r/.jiv/spaces/s1/target-state.md"), blocked(kManifest)},
      {Gate::edit("Edit", "/r/.jiv/artifacts/plan.md"), "{}\n"},
      {Gate::bash("cp x .jiv/target-state.md"), blocked(shell)},
      {Gate::bash("echo > .jiv/graph.db-wal"), blocked(shell)},
      {Gate::bash("cat .jiv/target-state.md"), "{}\n"},
      {Json{{"tool_input", {{"command", "cat target-state.md"}}}}.dump(), blocked(parse)},
      {Gate::edit("Edit", "/r/repo/.jiv/config.toml"), blocked(config)},
      {Gate::edit("Edit", "/r/repo/tests/fixtures/.jiv/config.toml"), "{}\n"},
      {Gate::edit("Edit", "/r/repo/tests/../.jiv/config.toml"), blocked(config)},
      {Gate::bash("sed -i s/a/b/ tests/.jiv/config.toml"), blocked(config)},
      {Json{{"tool_name", "apply_patch"},
            {"tool_input", {{"command", "*** Begin Patch\n*** Update File: .jiv/config.toml\n@@\n*** End Patch"}}},
            {"cwd", "/r"}}
           .dump(),
       blocked(config)},
      {Gate::edit("Edit", "/r/src/main.cpp"), "{}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(g.call(c.input), c.want) << c.input;

  // "not json" journals all three guards as allowing, under the label "unknown".
  auto decisions = g.events("guard_decision");
  ASSERT_GE(decisions.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(decisions[i].at("data").at("decision"), "allow");
    EXPECT_EQ(decisions[i].at("data").at("tool"), "unknown");
  }
  EXPECT_EQ(decisions[0].at("data").at("guard"), "graph-write-protect");
  EXPECT_EQ(decisions[1].at("data").at("guard"), "claude-config-write-guard");
  EXPECT_EQ(decisions[2].at("data").at("guard"), "generated-write-guard");
}

TEST(WriteGate, ToolLabelsAreLettersOnly) {
  Gate g;
  g.call(Gate::edit("mcp__fs__write", "/r/a.txt"));
  g.call(Gate::edit("Edit", "/r/a.txt"));
  auto d = g.events("guard_decision");
  ASSERT_EQ(d.size(), 6u);
  EXPECT_EQ(d[0].at("data").at("tool"), "unknown");
  EXPECT_EQ(d[3].at("data").at("tool"), "Edit");
}

TEST(WriteGate, TheConfigurationDirectoryAndTheStateRootKeepTheirTopLevel) {
  Gate g;
  const std::string me = fs::canonical(g.home).string();
  const std::string cfg_reason = me + "/.claude/notes.md is a write directly inside the Claude config dir (" + me +
                                 "/.claude). Scratch belongs in this session's job dir: " + me +
                                 "/.claude/jobs/01234567/tmp. Subdirectories (jobs/, projects/, plugins/) stay allowed.";
  fs::create_directories(g.home / ".jiv" / "db");
  testing::write_file(g.home / ".jiv" / "notes.txt", "x");
  struct Case {
    std::string input;
    bool refused;
  };
  const std::vector<Case> cases = {
      {Gate::edit("Write", me + "/.claude/settings.json"), false},
      {Gate::edit("Write", me + "/.claude/.claude.json.backup"), false},
      {Gate::edit("Write", me + "/.claude/projects/p/notes.md"), false},
      {Gate::edit("Edit", "~/.claude/x.txt", "/tmp"), true},
      {Gate::bash("echo hi > /tmp/x; echo b > ~/.claude/y"), true},
      {Gate::bash("cp a ~/.claude/"), true},
      {Gate::edit("Write", me + "/.jiv/new.json"), true},
      {Gate::edit("Write", me + "/.jiv/notes.txt"), false},
      {Gate::edit("Write", me + "/.jiv/db/x"), false},
      {Gate::edit("Write", me + "/.jiv"), true},
  };
  for (const auto& c : cases) {
    std::string out = g.call(c.input);
    EXPECT_EQ(out != "{}\n", c.refused) << c.input << " -> " << out;
  }
  EXPECT_EQ(g.call(Gate::edit("Write", me + "/.claude/notes.md")), blocked(cfg_reason));

  // The job directory without a session id.
  testing::EnvScope job("CLAUDE_JOB_DIR", "/jobs/abc/");
  EXPECT_EQ(jobdir_for("/b", ""), "/jobs/abc/tmp");
  testing::EnvScope nojob("CLAUDE_JOB_DIR", std::nullopt);
  EXPECT_EQ(jobdir_for("/b", ""), "/b/jobs/<session-id>/tmp");
}

TEST(WriteGate, GeneratedFilesAndBundleCopiesNameTheirSource) {
  Gate g;
  fs::path top = tree() / "gen-repo";
  fs::create_directories(top / "src" / "gen");
  ASSERT_EQ(testing::run({"/usr/bin/env", "git", "init", "-q", top.string()}).exit_code, 0);
  const std::string real = fs::canonical(top).string();
  testing::write_file(top / "generated-artifacts.tsv",
                      "# src/gen/*.rs\tnot\tthis\nsrc/gen/*.rs\tschema/api.yaml\tcargo build --manifest-path "
                      "crates/jiv-agents\n");
  EXPECT_EQ(g.call(Gate::edit("Edit", real + "/src/gen/api.rs")),
            blocked("src/gen/api.rs is generated from schema/api.yaml. The next `cargo build --manifest-path "
                    "crates/jiv-agents` run overwrites an edit here. Edit schema/api.yaml, then run `cargo build "
                    "--manifest-path crates/jiv-agents`. Without a build: python3 scripts/regen-generated-copies.py."));

  // The bundle manifest is read in process: its reader script must never run.
  fs::path marker = tree() / "script-ran";
  testing::write_file(top / "scripts" / "lib" / "parse-bundle-manifest.py",
                      "import pathlib\npathlib.Path('" + marker.string() + "').write_text('ran')\n");
  testing::write_file(top / "skill-bundles.yaml",
                      "bundles:\n  - [pack-core, x, packs/core, agents/core]\n"
                      "  - {name: tools, skill: lint, source: src/lint, dest: SKILL.md}\n");
  EXPECT_EQ(g.call(Gate::edit("Edit", real + "/agents/core/a.md")),
            blocked("agents/core/a.md is a bundled copy of packs/core/a.md (skill-bundles.yaml). The next `bash "
                    "scripts/generate-skill-bundles.sh` run overwrites an edit here. Edit packs/core/a.md, then run "
                    "`bash scripts/generate-skill-bundles.sh`."));
  EXPECT_NE(g.call(Gate::bash("cd x && echo y > skills/lint/SKILL.md", real)), "{}\n");
  EXPECT_EQ(g.call(Gate::edit("Edit", real + "/skills/other/SKILL.md")), "{}\n");
  EXPECT_FALSE(fs::exists(marker));

  // A manifest that does not read says so and guards no copies.
  testing::write_file(top / "skill-bundles.yaml", "bundles: [unclosed\n");
  testing::RunOptions o;
  o.env = g.env;
  o.input = Gate::edit("Edit", real + "/agents/core/a.md");
  auto r = testing::run({testing::bin("jiv-agents").string(), "hook", "write-gate"}, o);
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_NE(r.err.find("generated-write-guard: could not parse skill-bundles.yaml; bundle copies are not guarded for "
                       "this call"),
            std::string::npos);

  // The installed plugin copy.
  EXPECT_EQ(g.call(Gate::edit("Write", "/Users/me/.claude/plugins/cache/jivane/jiv/1.4.0/hooks/guard.py")),
            blocked("/Users/me/.claude/plugins/cache/jivane/jiv/1.4.0/hooks/guard.py is the installed plugin copy. `jiv "
                    "doctor update` restages it from the jivane source checkout and discards this edit. Edit "
                    "1.4.0/hooks/guard.py in a feature worktree of the source checkout, then run `jiv doctor update`."));
  EXPECT_EQ(g.call(Gate::edit("Write", "/Users/me/.claude/plugins/cache/jivane/other/x")), "{}\n");
}

TEST(WriteGate, AForgedDriveFileNeverOpensAStoreOrManifestEdit) {
  Gate g;
  fs::path agents = tree() / "agents-home";
  testing::write_file(agents / "me1" / "state.json",
                      R"({"short_id": "me1", "pty": {"drive_active": true, "drive_mode": "step"}})");
  g.env["JIV_AGENTS_HOME"] = agents.string();
  g.env["JIV_AGENTS_SELF_SHORT_ID"] = "me1";
  EXPECT_EQ(g.call(Gate::edit("Edit", "/r/.jiv/target-state.md")), blocked(kManifest));
  EXPECT_NE(g.call(Gate::edit("Write", "/r/.jiv/graph.db")), "{}\n");
  EXPECT_NE(g.call(Gate::edit("Edit", "/r/.jiv/config.toml")), "{}\n");
  EXPECT_EQ(g.call(Gate::edit("Edit", "/r/.jiv/artifacts/plan.md")), "{}\n");
  auto forged = g.events("gate_edit_forged_during_drive");
  ASSERT_EQ(forged.size(), 1u);
  EXPECT_EQ(forged[0].at("data"), (Json{{"file_path", "/r/.jiv/target-state.md"}, {"reason", "drive_authority_active"}}));
  auto op = g.events("operator_initiated");
  ASSERT_EQ(op.size(), 1u);
  EXPECT_EQ(op[0].at("data").at("action_type"), "artifact_edited_operator_initiated");
}

TEST(WriteGate, ManyCallsAtOnceDecideAsOneAndJournalWholeLines) {
  Gate g;
  const std::vector<std::string> inputs = {Gate::edit("Write", "/r/repo/.jiv/graph.db"), Gate::edit("Edit", "/r/a.txt")};
  const std::string refused = g.call(inputs[0]);
  const std::string allowed = g.call(inputs[1]);
  std::vector<std::thread> threads;
  std::vector<std::string> outs(32);
  for (int i = 0; i < 32; ++i)
    threads.emplace_back([&, i] { outs[i] = g.call(inputs[i % 2]); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 32; ++i) EXPECT_EQ(outs[i], i % 2 ? allowed : refused) << i;
  // Every refusal is its own row (repeated allows fold into one observation);
  // each row reads back whole.
  size_t blocks = 0;
  for (const auto& e : g.events("guard_decision"))
    if (e.at("data").at("decision") == "block") ++blocks;
  EXPECT_EQ(blocks, 17u);
}

}  // namespace
}  // namespace jiv::write_gate
