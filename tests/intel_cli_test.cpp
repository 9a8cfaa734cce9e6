// `jiv-agents intel` through the built program over fixture stores: Claude
// projects, a Codex rollout tree, an OpenCode store, the bus, the ledger, a
// worktree's target state and the journals; the project scope by default, the
// whole machine on request, the text and JSON reports, and the refusals of the
// modes still to come.
#include <sqlite3.h>

#include <ctime>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "drivers/claude/claude_ask.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kC1 = "c1c1c1c1-0000-4000-8000-000000000001";
constexpr const char* kC2 = "c2c2c2c2-0000-4000-8000-000000000002";
constexpr const char* kX1 = "0199a1b2-0000-4000-8000-0000000000c1";

std::string at(std::int64_t secs) { return time_text::rfc3339_like_from_secs(static_cast<std::uint64_t>(secs)); }
std::string line(const json& j) { return j.dump() + "\n"; }

class IntelCli : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(web / "src");
    fs::create_directories(other);
    // Two Claude sessions: one in the project's checkout, one elsewhere.
    const auto claude = [&](const char* id, const fs::path& cwd, const std::string& text, std::int64_t t) {
      write_file(tree() / "projects" / claude_ask::claude_cwd_slug(cwd.string()) / (std::string(id) + ".jsonl"),
                 line({{"type", "user"}, {"cwd", cwd.string()}, {"timestamp", at(t)},
                       {"message", {{"role", "user"}, {"content", text}}}}) +
                     line({{"type", "assistant"}, {"timestamp", at(t + 30)},
                           {"message", {{"id", std::string("m-") + id}, {"role", "assistant"},
                                        {"content", json::array({{{"type", "text"}, {"text", "done"}}})},
                                        {"usage", {{"input_tokens", 5}, {"output_tokens", 7}}}}}}));
    };
    claude(kC1, web / "src", "fix the flaky test", now - 600);
    claude(kC2, other, "elsewhere work", now - 500);
    // A Codex rollout in the project.
    write_file(tree() / "codex" / "sessions" / "2027" / "01" / "01" / (std::string("rollout-2027-01-01T00-00-00-") + kX1 + ".jsonl"),
               line({{"timestamp", at(now - 400)}, {"type", "session_meta"}, {"payload", {{"id", kX1}, {"cwd", web.string()}}}}) +
                   line({{"timestamp", at(now - 399)}, {"type", "response_item"},
                         {"payload", {{"type", "message"}, {"role", "user"},
                                      {"content", json::array({{{"type", "input_text"}, {"text", "review it"}}})}}}}));
    // An OpenCode store with one session in the project.
    oc_store(tree() / "oc.db");
    // The operator typed C1's turn; the bus carries mail between C1 and the Codex session.
    write_file(tree() / "state" / "agents" / "events.jsonl",
               line({{"ts", at(now - 601)}, {"type", "operator_submit"},
                     {"data", {{"harness_session", kC1}, {"submit_ms", (now - 601) * 1000}, {"resolution", "ok"}}}}) +
                   line({{"ts", at(now - 60)}, {"type", "blocked"}}) + line({{"ts", at(now - 50)}, {"kind", "blocked"}}));
    write_file(tree() / "bus" / "messages.jsonl",
               line({{"id", "b1"}, {"ts", at(now - 300)}, {"from", "x"}, {"to", "y"}, {"body", "status?"},
                     {"from_session", kC1}, {"meta", {{"to_session", kX1}}}}));
    write_file(tree() / "state" / "ledger.json",
               json({{"entries", json::array({{{"graph_node_id", "N1"}, {"pr_number", 42}, {"sessions", {kC1}}}})}}).dump());
    write_file(tree() / "state" / "spaces" / "p" / "worktrees" / "w1" / "target-state.md",
               std::string("harness_session_id: ") + kX1 + "\ninput: \"N1\"\n");
    write_file(tree() / "config.toml", "[work.workspaces.main]\nprojects = [{name = \"web\", short_name = \"w\", path = \"" +
                                           web.string() + "\"}]\n");
  }

  void oc_store(const fs::path& path) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const std::string updated = std::to_string((now - 200) * 1000);
    const std::string sql =
        "CREATE TABLE session (id TEXT PRIMARY KEY, directory TEXT, time_updated INTEGER, parent_id TEXT);"
        "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, data TEXT, time_created INTEGER);"
        "CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT, data TEXT);"
        "INSERT INTO session VALUES ('ses_oc1', '" + web.string() + "', " + updated + ", NULL);"
        "INSERT INTO message VALUES ('m1', 'ses_oc1', '{\"role\":\"user\"}', " + updated + ");"
        "INSERT INTO part VALUES ('p1', 'm1', 'ses_oc1', '{\"type\":\"text\",\"text\":\"hello opencode\"}');";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  ProcResult intel(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> extra = {}) const {
    args.insert(args.begin(), "intel");
    args.insert(args.begin(), bin("jiv-agents").string());
    RunOptions o;
    o.cwd = web / "src";
    o.env = {{"HOME", tree().string()},
             {"JIV_AGENTS_HOME", (tree() / "state" / "agents").string()},
             {"JIV_CONFIG", (tree() / "config.toml").string()},
             {"JIV_CLAUDE_PROJECTS_DIR", (tree() / "projects").string()},
             {"CODEX_HOME", (tree() / "codex").string()},
             {"OPENCODE_DB", (tree() / "oc.db").string()},
             {"JIV_BUS_DIR", (tree() / "bus").string()},
             {"JIV_INBOX_ROOT", std::nullopt},
             {"CI", std::nullopt}};
    // The caller is no agent session, so no row is its own.
    for (const char* v : {"JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "JIV_AGENT_SESSION", "JIV_AGENT_SUBSTRATE",
                          "CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID", "CODEX_SESSION_ID", "OPENCODE_SESSION_ID",
                          "CLAUDE_SESSION_ID", "CLAUDECODE", "CLAUDECODE_SESSION_ID", "CODEX_CI", "CODEX_SHELL",
                          "CODEX_COMPANION_SESSION_ID", "GEMINI_SESSION_ID", "HERMES_SESSION_ID", "TARGET_SESSION_ID"})
      o.env[v] = std::nullopt;
    for (auto& [k, v] : extra) o.env[k] = v;
    return run(args, o);
  }

  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  const fs::path web = tree() / "code" / "web";
  const fs::path other = tree() / "code" / "other";
};

TEST_F(IntelCli, TheProjectsSessionsAsText) {
  const auto r = intel({});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string head =
      "intel: 3 session(s) over 30 day(s), 3 attended\n"
      "  scope: harness=claude,codex,opencode,jivane project=\n"
      "  populations: 3 transcripts, 3 scanned, ";
  EXPECT_EQ(r.out.substr(0, head.size()), head) << r.out;
  EXPECT_NE(r.out.find(std::string("\n  claude      ") + kC1 + "         1      0        0          0        0"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(std::string("\n  codex       ") + kX1), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  opencode    ses_oc1 "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(kC2), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  events (dated rows in window, project-scoped fold; counts are machine-global): "
                       "blocked 2, operator_submit 1\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n  node mail graph:\n    N1: 1 unanswered, median reply -s, longest silence "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("witness:"), std::string::npos) << r.out;
}

TEST_F(IntelCli, TheWholeMachineAsOneJsonLine) {
  const auto r = intel({"--all-projects", "--json", "--period", "2w"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with("}\n"));
  const json doc = json::parse(r.out);
  EXPECT_EQ(doc["days"], 14);
  EXPECT_EQ(doc["scope"], json({{"harnesses", {"claude", "codex", "opencode", "jivane"}},
                                {"all_projects", true},
                                {"projects", json::array()},
                                {"roots", json::array()}}));
  ASSERT_EQ(doc["sessions"].size(), 4u);
  std::vector<std::string> ids;
  for (const auto& s : doc["sessions"]) ids.push_back(s["session"]);
  EXPECT_EQ(ids[0], kC2);  // Claude first, newest first
  EXPECT_EQ(ids[1], kC1);
  EXPECT_EQ(ids[2], kX1);
  EXPECT_EQ(ids[3], "ses_oc1");
  EXPECT_EQ(doc["sessions"][1]["node"], "N1");
  EXPECT_EQ(doc["sessions"][1]["pr_number"], 42);
  EXPECT_EQ(doc["sessions"][2]["node"], "N1");  // from the worktree's target state
  EXPECT_EQ(doc["witness"]["submits"], 1);
  EXPECT_EQ(doc["witness"]["bound"], 1);
  EXPECT_EQ(doc["events_scope"], "machine-global");
  EXPECT_EQ(doc["totals"]["sessions"], 4);
  EXPECT_EQ(doc["skipped"], json::object());
}

TEST_F(IntelCli, NarrowedScopesAndSkippedSources) {
  // The session filter; an unreadable OpenCode store shows as skipped.
  auto r = intel({"-H", "claude,opencode", "--session", kC1}, {{"OPENCODE_DB", (tree() / "nothing.db").string()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("  scope: harness=claude,opencode project=\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  skipped opencode: " + (tree() / "nothing.db").string() + ": "), std::string::npos)
      << r.out;
  // Only that store asked for: no session, exit 3, and no JSON either.
  r = intel({"-H", "opencode", "--json"}, {{"OPENCODE_DB", (tree() / "nothing.db").string()}});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "no sessions in window\n");
  // A named project by its short name; an unknown one with the known list.
  r = intel({"--project", "w", "-J", "--node", "N1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json doc = json::parse(r.out);
  EXPECT_EQ(doc["scope"]["projects"], json({"w"}));
  EXPECT_EQ(doc["scope"]["roots"][0], web.string());
  EXPECT_EQ(doc["sessions"].size(), 2u);
  r = intel({"--project", "nope"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "jiv-agents intel: unknown project nope (known: web)\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(IntelCli, HelpUsageAndTheModesStillToCome) {
  auto help = intel({"--bogus", "-h"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(std::count(help.out.begin(), help.out.end(), '\n'), 33);
  auto bad = intel({"--days", "-7"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "jiv-agents intel: --days needs a non-negative integer\n");
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"--readers", "5"},
       "jiv-agents: intel --readers: not built into this jiv-agents yet (it needs the reader cost sampler)\n"},
      {{"--render", "r.md", "--help"},
       "jiv-agents: intel --render: not built into this jiv-agents yet (it needs the intel report page)\n"},
      {{"--categories", "run.md", "--fold", "f.json"},
       "jiv-agents: intel --categories: not built into this jiv-agents yet (it needs the category scoring)\n"},
  };
  for (const auto& c : cases) {
    const auto r = intel(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // `--fleet` hands the whole list to the fleet report, which knows no `--render`.
  const auto fleet = intel({"--render", "r.md", "--fleet"});
  EXPECT_EQ(fleet.exit_code, 2);
  EXPECT_EQ(fleet.err, "jiv-agents intel: unknown flag --render\n");
  EXPECT_EQ(fleet.out, "");
}

}  // namespace
}  // namespace jiv::testing
