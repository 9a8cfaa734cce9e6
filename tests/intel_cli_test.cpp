// `jiv-agents intel` through the built program over fixture stores: Claude
// projects, a Codex rollout tree, an OpenCode store, the bus, the ledger, a
// worktree's target state and the journals; the project scope by default, the
// whole machine on request, the text and JSON reports, the report page drawn
// from a saved report, the category scoring of a saved sampled fold, and the
// modes that take the whole argument list.
#include <sqlite3.h>

#include <ctime>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "drivers/claude/claude_ask.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// These ids tie the stores together. kC1 names a Claude transcript and returns in the operator
// event, the bus message and the ledger; kX1 names the Codex rollout and returns as the mail's
// recipient and in the worktree's target state. kC2 appears in its transcript alone, outside the
// project.
constexpr const char* kC1 = "c1c1c1c1-0000-4000-8000-000000000001";
constexpr const char* kC2 = "c2c2c2c2-0000-4000-8000-000000000002";
constexpr const char* kX1 = "0199a1b2-0000-4000-8000-0000000000c1";

// Turns Unix seconds into the timestamp text of the fixtures. The cast to unsigned means the
// argument must not be negative.
std::string at(std::int64_t secs) { return time_text::rfc3339_like_from_secs(static_cast<std::uint64_t>(secs)); }
// One record of a JSONL store; calls are concatenated to build a file of several records.
std::string line(const json& j) { return j.dump() + "\n"; }

// Lays out one small machine per test: two Claude sessions, one Codex and one OpenCode session,
// plus the stores that link them. Three of the four belong to the project web, and the tests'
// counts rest on that split. A session added in SetUp changes the expected numbers in several
// tests.
class IntelCli : public ::testing::Test {
 protected:
  // The records are dated back from now by at most about ten minutes, so they fall inside every
  // reporting window the tests use, whatever day they run.
  void SetUp() override {
    fs::create_directories(web / "src");
    fs::create_directories(other);
    // Two Claude sessions: one in the project's checkout, one elsewhere.
    const auto claude = [&](const char* id, const fs::path& cwd, const std::string& text, std::int64_t t) {
      // The transcript sits in a directory named after its cwd, in the driver's own slug form, so
      // the fixture follows the driver if that form changes. The user turn is at t and the reply
      // 30 seconds later.
      write_file(tree() / "projects" / claude_ask::claude_cwd_slug(cwd.string()) / (std::string(id) + ".jsonl"),
                 line({{"type", "user"}, {"cwd", cwd.string()}, {"timestamp", at(t)},
                       {"message", {{"role", "user"}, {"content", text}}}}) +
                     line({{"type", "assistant"}, {"timestamp", at(t + 30)},
                           {"message", {{"id", std::string("m-") + id}, {"role", "assistant"},
                                        {"content", json::array({{{"type", "text"}, {"text", "done"}}})},
                                        {"usage", {{"input_tokens", 5}, {"output_tokens", 7}}}}}}));
    };
    // The cwd is a directory below the project root, so this session also checks that a nested
    // directory counts as part of the project.
    claude(kC1, web / "src", "fix the flaky test", now - 600);
    // A hundred seconds newer than kC1, which puts it ahead of kC1 in the newest-first order of
    // the whole-machine report.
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
    // Mail from kC1 to kX1 with no message back. Both ends belong to node N1, so the text report
    // shows one unanswered message there.
    write_file(tree() / "bus" / "messages.jsonl",
               line({{"id", "b1"}, {"ts", at(now - 300)}, {"from", "x"}, {"to", "y"}, {"body", "status?"},
                     {"from_session", kC1}, {"meta", {{"to_session", kX1}}}}));
    // Ties kC1 to node N1 and pull request 42; the JSON test expects both on that session's row.
    write_file(tree() / "state" / "ledger.json",
               json({{"entries", json::array({{{"graph_node_id", "N1"}, {"pr_number", 42}, {"sessions", {kC1}}}})}}).dump());
    // Ties kX1 to N1 by another road than the ledger, so the node filter has to join two sources
    // to find both sessions.
    write_file(tree() / "state" / "spaces" / "p" / "worktrees" / "w1" / "target-state.md",
               std::string("harness_session_id: ") + kX1 + "\ninput: \"N1\"\n");
    // Gives the checkout a full name and a short name. The filter test asks for it by w, while the
    // error for an unknown project lists it as web.
    write_file(tree() / "config.toml", "[work.workspaces.main]\nprojects = [{name = \"web\", short_name = \"w\", path = \"" +
                                           web.string() + "\"}]\n");
  }

  // Writes an OpenCode store with one session, one message and one text part, chained by their
  // ids. The helper returns void because ASSERT_EQ needs that; a failed ASSERT_EQ leaves this
  // helper but not SetUp.
  void oc_store(const fs::path& path) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // Times in this store are in milliseconds, unlike the seconds held in now.
    const std::string updated = std::to_string((now - 200) * 1000);
    const std::string sql =
        "CREATE TABLE session (id TEXT PRIMARY KEY, directory TEXT, time_updated INTEGER, parent_id TEXT);"
        "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, data TEXT, time_created INTEGER);"
        "CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT, data TEXT);"
        "INSERT INTO session VALUES ('ses_oc1', '" + web.string() + "', " + updated + ", NULL);"
        "INSERT INTO message VALUES ('m1', 'ses_oc1', '{\"role\":\"user\"}', " + updated + ");"
        "INSERT INTO part VALUES ('p1', 'm1', 'ses_oc1', '{\"type\":\"text\",\"text\":\"hello opencode\"}');";
    // One call runs the statements in order and stops at the first that fails. EXPECT rather than
    // ASSERT lets the close below run even then.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  // Runs the intel command against the fixture stores and returns its exit code and output. Tests
  // vary the arguments, and through extra the environment.
  ProcResult intel(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> extra = {}) const {
    args.insert(args.begin(), "intel");
    // Inserted at the front after intel was, so the final order is program, intel, then the test's
    // arguments.
    args.insert(args.begin(), bin("jiv-agents").string());
    RunOptions o;
    // The working directory selects web as the default project. Bare file names such as run.json
    // and fold.json also resolve here, which is why the tests save those files in this directory.
    o.cwd = web / "src";
    // Each store is pointed into the test's tree, so the counts do not depend on the sessions of
    // the machine that runs the tests.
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
    // Comes last so that a test can replace a store path, as the skipped-source test does with
    // OPENCODE_DB.
    for (auto& [k, v] : extra) o.env[k] = v;
    return run(args, o);
  }

  // Taken once when the fixture is built, before SetUp runs, so the ages of the records relative
  // to each other are exact within a test.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  const fs::path web = tree() / "code" / "web";
  const fs::path other = tree() / "code" / "other";
};

TEST_F(IntelCli, TheProjectsSessionsAsText) {
  const auto r = intel({});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The three sessions are kC1, kX1 and ses_oc1. jivane is in the scope although the fixture has
  // no session of it, and project= stays empty because no project was named on the command line.
  const std::string head =
      "intel: 3 session(s) over 30 day(s), 3 attended\n"
      "  scope: harness=claude,codex,opencode,jivane project=\n"
      "  populations: 3 transcripts, 3 scanned, ";
  // Compares just the opening of the report; the head stops in the middle of the populations line,
  // and the rest of that line is left unchecked.
  EXPECT_EQ(r.out.substr(0, head.size()), head) << r.out;
  // The spaces are part of the expectation: a change of column width or order in the table breaks
  // this match.
  EXPECT_NE(r.out.find(std::string("\n  claude      ") + kC1 + "         1      0        0          0        0"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(std::string("\n  codex       ") + kX1), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  opencode    ses_oc1 "), std::string::npos) << r.out;
  // kC2 ran in the other checkout, so the default scope must leave it out.
  EXPECT_EQ(r.out.find(kC2), std::string::npos) << r.out;
  // The journal holds one blocked row under the key type and one under kind; the count of 2 shows
  // that both spellings are read.
  EXPECT_NE(r.out.find("\n  events (dated rows in window, project-scoped fold; counts are machine-global): "
                       "blocked 2, operator_submit 1\n"),
            std::string::npos)
      << r.out;
  // With no reply there is no median, shown as a dash. The match ends before the length of the
  // silence, which depends on the clock.
  EXPECT_NE(r.out.find("\n  node mail graph:\n    N1: 1 unanswered, median reply -s, longest silence "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("witness:"), std::string::npos) << r.out;
}

TEST_F(IntelCli, TheWholeMachineAsOneJsonLine) {
  // Two weeks given as a period must come out as 14 days below.
  const auto r = intel({"--all-projects", "--json", "--period", "2w"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Checked before parsing, so output that is not a closed object ends the test here and
  // json::parse does not get to throw.
  ASSERT_TRUE(r.out.ends_with("}\n"));
  const json doc = json::parse(r.out);
  EXPECT_EQ(doc["days"], 14);
  // With all projects asked for, the lists of projects and roots are empty rather than filled with
  // every known one.
  EXPECT_EQ(doc["scope"], json({{"harnesses", {"claude", "codex", "opencode", "jivane"}},
                                {"all_projects", true},
                                {"projects", json::array()},
                                {"roots", json::array()}}));
  ASSERT_EQ(doc["sessions"].size(), 4u);
  // The order is part of the contract: harnesses in the order of the scope list, then newest first
  // within one. kC2 is 500 seconds old and kC1 600, so kC2 leads.
  std::vector<std::string> ids;
  for (const auto& s : doc["sessions"]) ids.push_back(s["session"]);
  EXPECT_EQ(ids[0], kC2);  // Claude first, newest first
  EXPECT_EQ(ids[1], kC1);
  EXPECT_EQ(ids[2], kX1);
  EXPECT_EQ(ids[3], "ses_oc1");
  // Index 1 is kC1 in the order checked above; its node and pull request come from the ledger.
  EXPECT_EQ(doc["sessions"][1]["node"], "N1");
  EXPECT_EQ(doc["sessions"][1]["pr_number"], 42);
  EXPECT_EQ(doc["sessions"][2]["node"], "N1");  // from the worktree's target state
  // The single operator_submit names kC1 and lies one second before that session's user turn, 601
  // against 600 seconds ago, so the one submit is also bound.
  EXPECT_EQ(doc["witness"]["submits"], 1);
  EXPECT_EQ(doc["witness"]["bound"], 1);
  EXPECT_EQ(doc["events_scope"], "machine-global");
  EXPECT_EQ(doc["totals"]["sessions"], 4);
  // An empty object, not an absent key, says that no source was skipped.
  EXPECT_EQ(doc["skipped"], json::object());
}

TEST_F(IntelCli, NarrowedScopesAndSkippedSources) {
  // The session filter; an unreadable OpenCode store shows as skipped.
  auto r = intel({"-H", "claude,opencode", "--session", kC1}, {{"OPENCODE_DB", (tree() / "nothing.db").string()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("  scope: harness=claude,opencode project=\n"), std::string::npos) << r.out;
  // The path is checked, but the reason after it is left open. The run still exits 0 because the
  // Claude store could be read.
  EXPECT_NE(r.out.find("\n  skipped opencode: " + (tree() / "nothing.db").string() + ": "), std::string::npos)
      << r.out;
  // Only that store asked for: no session, exit 3, and no JSON either.
  r = intel({"-H", "opencode", "--json"}, {{"OPENCODE_DB", (tree() / "nothing.db").string()}});
  // Exit 3 means nothing was found, apart from exit 2 for a bad command line. The plain sentence
  // goes to stdout even though JSON was asked for.
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "no sessions in window\n");
  // A named project by its short name; an unknown one with the known list.
  r = intel({"--project", "w", "-J", "--node", "N1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json doc = json::parse(r.out);
  EXPECT_EQ(doc["scope"]["projects"], json({"w"}));
  EXPECT_EQ(doc["scope"]["roots"][0], web.string());
  // The project has three sessions, but ses_oc1 has no node. That leaves kC1 through the ledger
  // and kX1 through the target state.
  EXPECT_EQ(doc["sessions"].size(), 2u);
  r = intel({"--project", "nope"});
  // A wrong project name is a usage error: exit 2, the message on stderr and nothing on stdout.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "jiv-agents intel: unknown project nope (known: web)\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(IntelCli, HelpUsageAndTheModesThatTakeTheWholeList) {
  // Help wins over the unknown flag before it, so this exits 0 instead of reporting --bogus.
  auto help = intel({"--bogus", "-h"});
  EXPECT_EQ(help.exit_code, 0);
  // Pins the length of the help text by its newlines; adding or removing a help line means
  // changing this number.
  EXPECT_EQ(std::count(help.out.begin(), help.out.end(), '\n'), 33);
  auto bad = intel({"--days", "-7"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "jiv-agents intel: --days needs a non-negative integer\n");
  // The reader cost sampler takes the whole list: its own window check answers.
  const auto readers = intel({"--readers", "0"});
  EXPECT_EQ(readers.exit_code, 2);
  EXPECT_NE(readers.err.find("invalid --readers value '0': window must be 10 to 3600 seconds"), std::string::npos)
      << readers.err;
  // `--fleet` hands the whole list to the fleet report, which knows no `--render`.
  const auto fleet = intel({"--render", "r.md", "--fleet"});
  // --render stands first in the list, yet --fleet decides who reads it; the error naming --render
  // shows that the page renderer was not chosen.
  EXPECT_EQ(fleet.exit_code, 2);
  EXPECT_EQ(fleet.err, "jiv-agents intel: unknown flag --render\n");
  EXPECT_EQ(fleet.out, "");
}

// Follows a saved report through its later uses. A sampled fold is printed and saved, facets are
// keyed to its rows, a run file groups the sessions, and the scored output then serves as the
// prior of a second scoring. The order matters: the facets copy their keys from the fold, so the
// transcripts must not change after it is taken.
TEST_F(IntelCli, CategoriesScoreASavedSampledFold) {
  // Three idle, substantive Claude sessions: the sample takes them.
  const char* ids[] = {"5a5a5a5a-0000-4000-8000-00000000000a", "5b5b5b5b-0000-4000-8000-00000000000b",
                       "5c5c5c5c-0000-4000-8000-00000000000c"};
  for (const char* id : ids) {
    const auto path = tree() / "projects" / claude_ask::claude_cwd_slug(other.string()) / (std::string(id) + ".jsonl");
    const std::int64_t t = now - 7200;
    const auto user = [&](const char* text, std::int64_t at_s) {
      return line({{"type", "user"},
                   {"cwd", other.string()},
                   {"timestamp", at(at_s)},
                   {"message", {{"role", "user"}, {"content", text}}}});
    };
    // Two user turns 90 seconds apart and a reply at 120 make the session substantive. Each reply
    // reports 11 output tokens, which the category total below adds up.
    write_file(path, user("first ask", t) + user("second ask", t + 90) +
                         line({{"type", "assistant"},
                               {"timestamp", at(t + 120)},
                               {"message",
                                {{"id", std::string("m-") + id},
                                 {"role", "assistant"},
                                 {"content", json::array({{{"type", "text"}, {"text", "done"}}})},
                                 {"usage", {{"input_tokens", 3}, {"output_tokens", 11}}}}}}));
    // Writing the file sets its modification time to now, so it is moved back two hours to make
    // the session look idle. This must follow the write, and the fold has to run after it to pick
    // up the final time.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(2));
  }
  // These transcripts belong to the other checkout, so the default project scope would leave them
  // out.
  const auto folded = intel({"--all-projects", "--json", "--sample", "all"});
  ASSERT_EQ(folded.exit_code, 0) << folded.err;
  const json fold = json::parse(folded.out);
  std::map<std::string, json> rows;
  for (const auto& r : fold["sessions"]) rows[r["session"]] = r;
  // A session missing from the fold yields a null row here and fails the check, before any key is
  // built from it.
  for (const char* id : ids) ASSERT_EQ(rows[id]["sampled"], true) << folded.out;
  // Saved in the command's working directory, so that --fold can name it without a path.
  write_file(web / "src" / "fold.json", folded.out);

  // Two current facets, one stale; the open node carries the fix.
  const auto facet = [&](const char* id, const char* friction, std::uint64_t size_delta) {
    // A facet counts as current while its key matches the session's row in the fold. A size_delta
    // of 0 copies the row's size exactly; any other value makes the key differ.
    write_file(tree() / "state" / "intel" / "facets" / (std::string(id) + ".json"),
               json({{"key",
                      {{"session", id},
                       {"mtime", rows[id]["mtime"]},
                       {"size", rows[id]["size"].get<std::uint64_t>() + size_delta}}},
                     {"friction", friction}})
                   .dump());
  };
  facet(ids[0], "slow", 0);
  facet(ids[1], "slow", 0);
  // Says slow like the other two, but its size is one byte off. If stale facets were counted, the
  // friction totals below would be 3 instead of 2.
  facet(ids[2], "slow", 1);
  // The suggestion in the run file names this node, and its status comes back as node_state in the
  // scored output.
  graph_test::seed({json_text::Json{{"id", "ab-0001"}, {"title", "Speed it up"}, {"status", "ready"}}});
  // The category holds the two sessions with current facets and its subcategory just the second.
  // The suggestion's metric, friction:slow, is the value that the baseline and the later verdict
  // are counted from.
  const json run = {{"schema", 1},
                    {"question_key", "q1"},
                    {"categories",
                     {{{"name", "waits"},
                       {"sessions", {ids[0], ids[1]}},
                       {"subcategories", {{{"name", "build"}, {"sessions", {ids[1]}}}}}}}},
                    {"suggestions",
                     {{{"friction", "slow"},
                       {"cause", "cold cache"},
                       {"example_sessions", {ids[0]}},
                       {"events", {"blocked"}},
                       {"fix", {{"kind", "config"}, {"target", "cache"}, {"text", "warm it"}}},
                       {"node", "ab-0001"},
                       {"metric", "friction:slow"}}}}};
  write_file(web / "src" / "run.json", run.dump());
  const auto scored = intel({"--categories", "run.json", "--fold", "fold.json"});
  ASSERT_EQ(scored.exit_code, 0) << scored.err;
  EXPECT_EQ(scored.err, "");
  ASSERT_TRUE(scored.out.ends_with("}\n"));
  // The first newline is also the last character, so the report is a single line.
  EXPECT_EQ(scored.out.find('\n'), scored.out.size() - 1);
  const json doc = json::parse(scored.out);
  EXPECT_FALSE(doc.contains("sessions"));
  std::vector<std::string> keys;
  // Parsed a second time because plain nlohmann::json sorts its keys; the ordered form keeps them
  // as printed.
  const auto ordered = nlohmann::ordered_json::parse(scored.out);
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  // Guards the iterator arithmetic below, which needs at least four keys.
  ASSERT_GE(keys.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4),
            (std::vector<std::string>{"days", "scope", "suggestions", "nodes"}));
  EXPECT_EQ(keys.back(), "categories");
  const json& cats = doc["categories"];
  // Of the three sampled sessions, the two with matching facets are judged; the third is listed
  // with its reason rather than dropped.
  EXPECT_EQ(cats["judged"], 2);
  EXPECT_EQ(cats["unjudged"], json::array({{{"session", ids[2]}, {"reason", "stale key"}}}));
  EXPECT_EQ(cats["question_key"], "q1");
  ASSERT_EQ(cats["items"].size(), 1u);
  const json& m = cats["items"][0]["metrics"];
  EXPECT_EQ(m["sessions"], 2);
  // 2 of 3 is 66.67 percent, rounded to one decimal. The unjudged session stays in the
  // denominator.
  EXPECT_EQ(m["share_pct"], 66.7);  // of the three sampled sessions
  // Two sessions with 11 output tokens each.
  EXPECT_EQ(m["tokens"]["output"], 22);
  EXPECT_EQ(m["friction"], json({{"slow", 2}}));
  // A subcategory is measured against its category, not the sample: 1 of 2 sessions is 50, where 1
  // of 3 would give 33.3.
  EXPECT_EQ(cats["items"][0]["subcategories"][0]["share_pct"], 50.0);
  EXPECT_EQ(doc["populations"]["judged"], 2);
  const json& sug = doc["suggestions"][0];
  // The number of current facets that say slow, kept in the output so that a later run can compare
  // against it.
  EXPECT_EQ(sug["baseline"], 2);
  EXPECT_EQ(sug["node_state"], "ready");
  // The same two blocked rows of the fixture journal that the text report counts.
  EXPECT_EQ(sug["events"], json({{"blocked", 2}}));

  // The printed fold is a prior: the same population, the metric unchanged.
  write_file(web / "src" / "scored.json", scored.out);
  const auto again = intel({"--categories", "run.json", "--fold", "fold.json", "--score-prior", "scored.json"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  const json card = json::parse(again.out)["scorecard"];
  EXPECT_EQ(card["prior"], "scored.json");
  // The prior's baseline of 2 meets a current count of 2 over the same facets, hence unchanged.
  EXPECT_EQ(card["verdicts"], json::array({{{"friction", "slow"},
                                            {"node", "ab-0001"},
                                            {"metric", "friction:slow"},
                                            {"prior", 2},
                                            {"current", 2},
                                            {"verdict", "unchanged"}}}));
  // But it holds no rows to score.
  const auto refused = intel({"--categories", "run.json", "--fold", "scored.json"});
  // Scored output drops the sessions array, as checked above, so it can serve as a prior but not
  // as a fold.
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.err, "jiv-agents intel: --fold scored.json: no sessions array\n");
  EXPECT_EQ(refused.out, "");
}

// Saves a fold, writes a report that names it, renders the page and checks the page against the
// fold's own numbers.
TEST_F(IntelCli, TheReportPageFromASavedFold) {
  const auto saved = intel({"--json"});
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  const auto fold = json::parse(saved.out);
  const fs::path reports = tree() / "reports";
  // Stored beside the report, not in the command's working directory: the bare name in the
  // report's front matter has to resolve from the report's place.
  write_file(reports / "fold.json", saved.out);
  // The body holds one path under a home directory, which accounts for the single path in the
  // scrub count.
  write_file(reports / "2027-01-01-0a1b2c3d.md", "---\nfold: fold.json\n---\n# Week one\n\nThe run, at /home/dev/secret.\n");
  const auto r = intel({"--render", (reports / "2027-01-01-0a1b2c3d.md").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // stdout carries just the path of the page, with the report's stem and an html ending; the scrub
  // summary goes to stderr.
  EXPECT_EQ(r.out, (reports / "2027-01-01-0a1b2c3d.html").string() + "\n");
  EXPECT_TRUE(r.err.starts_with("scrubbed: 0 secrets, 1 paths, 0 blocks, 0 quotes\n")) << r.err;
  const std::string page = read_file(reports / "2027-01-01-0a1b2c3d.html");
  // The dated page and latest.html must be identical, so the checks below on one hold for both.
  EXPECT_EQ(page, read_file(reports / "latest.html"));
  EXPECT_NE(page.find("<title>Week one</title>"), std::string::npos);
  // The expected number is read from the saved fold, so it follows the fixture when sessions are
  // added.
  EXPECT_NE(page.find("<strong>Sessions scanned: " + std::to_string(fold["populations"]["scanned"].get<int>()) + "</strong>"),
            std::string::npos);
  // The home part of the path is shortened to a tilde and the remainder stays readable.
  EXPECT_NE(page.find("<p>The run, at ~/secret.</p>"), std::string::npos);
  EXPECT_NE(page.find("<section id=\"usage\">"), std::string::npos);

  // Its own argument rules: any other word beside the pair is refused.
  const auto extra = intel({"--render", "r.md", "--help"});
  EXPECT_EQ(extra.exit_code, 2);
  // Even --help is refused in this mode, and the message carries the mode's own prefix. The test
  // creates no r.md, so the arguments are judged before the file matters.
  EXPECT_EQ(extra.err, "jiv-agents intel --render: unknown flag --help\n");
  EXPECT_EQ(extra.out, "");
}

}  // namespace
}  // namespace jiv::testing
