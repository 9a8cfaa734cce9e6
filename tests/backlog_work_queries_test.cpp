// `backlog worked` and `backlog undispatched` end to end through the built
// program: a real graph store, the registry and Claude roster stand-in of the
// test tree, and the real claims store.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "claims/store/lease.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using Words = std::vector<std::string>;

// The path comes from the settings as this process sees them, so a test's seeding works only while
// the program resolves the same graph path.
void seed(const std::vector<Json>& rows) { graph_test::seed_at(backlog::settings::graph_path(), rows); }

// Builds a ready task, then lets extra replace or add fields: node("ab-0003", {{"status",
// "done"}}) keeps the default title but is no longer ready.
Json node(const std::string& id, Json extra = Json::object()) {
  Json row = {{"id", id}, {"title", "Node " + id}, {"status", "ready"}, {"type", "task"},
              {"created_at", time_text::now_rfc3339_ms()}};
  for (auto& [k, v] : extra.items()) row[k] = v;
  return row;
}

// The session has a start time and no end time. To tie it to a worker, sid must equal the session
// given to busy_claude.
Json open_session(const std::string& sid, const std::string& phase) {
  return Json{{"session_id", sid}, {"phase", phase}, {"harness", "claude"}, {"started_at", "2026-01-01T00:00:00Z"}};
}

void write_registry(const Json& agents) {
  write_file(tree() / "home/.jiv/agents/registry.json",
             json_text::compact_dumps(Json{{"schema_version", 40}, {"agents", agents}}));
}

// Links an agent to a node in two ways, by session id and by the node field. UndispatchedReport
// relies on the field alone, since its nodes carry no sessions.
Json busy_claude(const std::string& name, const std::string& session, const std::string& node_id) {
  return Json{{"name", name},       {"status", "busy"},     {"cwd", "/w"},
              {"log_path", nullptr}, {"harness", "claude"}, {"harness_session_id", session},
              {"node", node_id},     {"created_at", "2026-01-01T00:00:00Z"}};
}

struct WorkQueries : ::testing::Test {
  fs::path fake = tree() / "fake";

  // The listing is what the fake claude reports as its roster. The default is a valid, empty one;
  // a test passes malformed text such as [3] to make the roster fault appear.
  RunOptions opts(const std::string& listing = R"({"agents":[]})") const {
    RunOptions o;
    o.env["JIV_PY"] = fake_bin("jiv-py").string();
    o.env["JIV_CLAUDE_BIN"] = fake_bin("claude").string();
    o.env["JIV_FAKE_DIR"] = fake.string();
    o.env["FAKE_CLAUDE_AGENTS_JSON"] = listing;
    o.env["CLAUDE_DIR_OVERRIDE"] = (tree() / "claude").string();
    o.env["CLAUDE_CONFIG_DIR"] = (tree() / "claude").string();
    o.env["JIV_TRACKER_BACKEND"] = std::nullopt;
    o.cwd = tree();
    return o;
  }
  ProcResult backlog(const std::string& verb, Words words, const RunOptions& o) const {
    words.insert(words.begin(), {bin("jiv-agents").string(), "backlog", verb});
    return run(words, o);
  }
  // Counts the calls logged for jiv-py, which is how a test tells a verb answered by the program
  // itself from one handed on. With no log file the stream never opens, getline fails at once and
  // the result is 0.
  std::size_t forwarded() const {
    std::ifstream in(fake / "calls.jsonl");
    std::size_t n = 0;
    // The quotes are part of the search text, so only the exact JSON string counts and not a
    // longer path that ends in jiv-py. The comparison adds 1 or 0 per line.
    for (std::string line; std::getline(in, line);) n += line.find("\"jiv-py\"") != std::string::npos;
    return n;
  }
};

// Words are judged from left to right and the first decisive one settles the answer: --help before
// bogus prints help with exit 0, while bogus before --help is a usage error with exit 2. Only -J
// is the short form of --json, so -j is refused.
TEST_F(WorkQueries, WorkedWords) {
  const std::string usage = "usage: jiv-agents backlog worked [--json]\n";
  const std::string help = "Show nodes with positively identified live workers.\n\n" + usage;
  struct Case {
    Words words;
    int code;
    std::string out, err;
  };
  for (const auto& c : std::vector<Case>{
           {{"--json", "--help"}, 0, help, ""},
           {{"--help", "bogus"}, 0, help, ""},
           {{"bogus", "--help"}, 2, "", usage},
           {{"-j"}, 2, "", usage},
           {{"--json=1"}, 2, "", usage},
       }) {
    auto r = backlog("worked", c.words, opts());
    EXPECT_EQ(r.exit_code, c.code) << c.words[0];
    EXPECT_EQ(r.out, c.out) << c.words[0];
    EXPECT_EQ(r.err, c.err) << c.words[0];
  }
}

TEST_F(WorkQueries, WorkedListsTextAndJson) {
  // Session s-ada appears twice under implement, yet the phase and the worker are each listed
  // once. Session s-x has no registry row: its review phase is still shown, but it adds no worker.
  // Node ab-0002 has nobody on it, and bo's node is done, so neither is listed.
  seed({node("ab-0001", {{"status", "in_progress"},
                         {"sessions", Json::array({open_session("s-ada", "implement"), open_session("s-ada", "implement"),
                                                   open_session("s-x", "review")})}}),
        node("ab-0002"), node("ab-0003", {{"status", "done"}, {"completed_at", "2026-01-01T00:00:00Z"}})});
  write_registry(Json::array({busy_claude("ada", "s-ada", "ab-0001"), busy_claude("bo", "s-bo", "ab-0003")}));
  auto text = backlog("worked", {}, opts());
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out, "ab-0001  in_progress  ada\n");
  // Giving the flag twice means the same as giving it once.
  auto json = backlog("worked", {"-J", "-J"}, opts());
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out, R"([{"id":"ab-0001","status":"in_progress","workers":["ada"],"phases":["implement","review"]}])"
                      "\n");
}

TEST_F(WorkQueries, WorkedNeverAnswersFromAPartialRoster) {
  seed({node("ab-0001", {{"status", "done"}, {"completed_at", "2026-01-01T00:00:00Z"}})});
  // Every node finished: the roster is not read, so its fault does not show.
  auto done = backlog("worked", {}, opts("[3]"));
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(done.out, "");
  // With nothing to list, JSON output is still a complete document, while text output is empty.
  EXPECT_EQ(backlog("worked", {"--json"}, opts("[3]")).out, "[]\n");
  // An unfinished node forces the program to read the roster, so the same malformed listing now
  // matters.
  seed({node("ab-0002")});
  // Both output forms must fail with empty stdout. Printing [] here would tell a reader that
  // nobody is working when the answer is unknown.
  for (const Words& words : {Words{}, Words{"--json"}}) {
    auto r = backlog("worked", words, opts("[3]"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: worked authority unavailable: claude agents --json row 0 is not an object; skipped\n");
  }
  // An unreadable graph: a directory where the store belongs.
  const fs::path db = backlog::settings::graph_path().parent_path() / "graph.db";
  // The database file goes first, because create_directories fails where a regular file stands.
  // SQLite's -wal and -shm side files go with it, and fs::remove merely returns false for one that
  // does not exist.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
  fs::create_directories(db);
  auto unreadable = backlog("worked", {}, opts());
  EXPECT_EQ(unreadable.exit_code, 1);
  EXPECT_EQ(unreadable.err, "Error: worked authority unavailable: the graph is unreadable\n");
}

TEST_F(WorkQueries, UndispatchedWords) {
  const std::string usage =
      "usage: jiv-agents backlog undispatched [--project P] [--roadmap-id R] [--parent ID] [--mission M]\n";
  const std::string help = "Name finalized, ready leaf plans with no node claim.\n\n" + usage;
  // Help and usage errors must read the same under both backends, and the count of 0 after the
  // loop shows that linear does not hand on a call before its words are checked.
  for (const char* backend : {"graph", "linear"}) {
    auto o = opts();
    o.env["JIV_TRACKER_BACKEND"] = std::string(backend);
    struct Case {
      Words words;
      int code;
      std::string out, err;
    };
    for (const auto& c : std::vector<Case>{
             {{"--help", "ready"}, 0, help, ""},
             {{"ready", "--help"}, 2, "", usage},
             {{"--parent"}, 2, "", usage},
             {{"--project=x"}, 2, "", usage},
         }) {
      auto r = backlog("undispatched", c.words, o);
      EXPECT_EQ(r.exit_code, c.code) << backend << " " << c.words[0];
      EXPECT_EQ(r.out, c.out) << backend << " " << c.words[0];
      EXPECT_EQ(r.err, c.err) << backend << " " << c.words[0];
    }
  }
  EXPECT_EQ(forwarded(), 0u);
  auto o = opts();
  o.env["JIV_TRACKER_BACKEND"] = "linear";
  // The same backend with well-formed words is handed on exactly once.
  auto handed = backlog("undispatched", {"--project", "p"}, o);
  EXPECT_EQ(handed.out, "jiv-py (stand-in): backlog undispatched\n");
  EXPECT_EQ(forwarded(), 1u);
}

TEST_F(WorkQueries, UndispatchedReport) {
  // An empty store: every node claim is still counted.
  claims::AcquireOpts ttl;
  // 900000 ms is 15 minutes, long enough for both claims to stay live while the program runs.
  ttl.ttl_ms = 900000;
  // ab-gone is not in the store but its claim still counts, since the key starts with node:. The
  // lane-slot key is not a node claim, so two live claims give claims_scanned 1.
  ASSERT_TRUE(claims::acquire("node:ab-gone", "someone", ttl).acquired());
  ASSERT_TRUE(claims::acquire("lane-slot:x", "someone", ttl).acquired());
  auto empty = backlog("undispatched", {}, opts());
  ASSERT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out,
            "{\n  \"source\": \"jiv backlog undispatched --json\",\n  \"status\": \"ok\",\n  \"entries_scanned\": 0,\n"
            "  \"claims_scanned\": 1,\n  \"rows\": []\n}\n");

  // Each node is ready and has a plan path, so only claims, workers and filters can remove one.
  // The mission id of ab-0004 is spelled like a flag to show that --mission takes the next word as
  // its value, whatever it looks like.
  seed({node("ab-0001", {{"plan_path", "plans/a.md"}, {"project", "X"}, {"title", "Caf\xc3\xa9"}}),
        node("ab-0002", {{"plan_path", "plans/b.md"}, {"project", "Y"}}),
        node("ab-0003", {{"plan_path", "plans/c.md"}, {"project", "Y"}}),
        node("ab-0004", {{"plan_path", "plans/d.md"}, {"project", "Y"}, {"mission_id", "--json"}})});
  // ab-0003 has a live worker and no claim record: not listed.
  write_registry(Json::array({busy_claude("ada", "s-ada", "ab-0003")}));
  // Returns the ids together with the raw text, so a caller can compare either the selection or
  // the exact bytes. EXPECT is used because an ASSERT cannot stand in a lambda that returns a
  // value.
  auto ids = [&](const Words& words) {
    auto r = backlog("undispatched", words, opts());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> out;
    // The parsed document needs a name of its own: doc["rows"] is a reference into it, and a
    // temporary would be gone before the loop body ran.
    const Json doc = Json::parse(r.out);
    for (const auto& row : doc["rows"]) out.push_back(row["id"]);
    return std::make_pair(out, r.out);
  };
  auto [all, text] = ids({});
  EXPECT_EQ(all, (std::vector<std::string>{"ab-0001", "ab-0002", "ab-0004"})) << text;
  EXPECT_NE(text.find("Caf\xc3\xa9"), std::string::npos) << text;  // non-ASCII as UTF-8
  EXPECT_EQ(Json::parse(text)["claims_scanned"], 2);       // the claim record and the live worker
  // These flags are accepted without changing a byte of the output.
  for (const Words& same : {Words{"--json"}, Words{"-A"}, Words{"--all", "-J"}}) EXPECT_EQ(ids(same).second, text);
  // The last project given wins, whichever spelling is used. Project Y holds ab-0002, ab-0003 and
  // ab-0004, and the live worker on ab-0003 takes that one out.
  EXPECT_EQ(ids({"--project", "X", "-p", "Y"}).first, (std::vector<std::string>{"ab-0002", "ab-0004"}));
  EXPECT_EQ(ids({"--mission", "--json"}).first, (std::vector<std::string>{"ab-0004"}));
}

}  // namespace
}  // namespace jiv::testing
