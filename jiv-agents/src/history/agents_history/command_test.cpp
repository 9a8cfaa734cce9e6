// The verb through the real `jiv` program, over a graph the one-shot store lane
// reads, a registry, a ledger and the journals in the test's tree.
#include "history/agents_history/command.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::agents_history {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using t::tree;
using t::write_file;

// Holds the source files of one test. The ledger and the event log start out valid but empty, and
// no registry is written, so a test adds only the records it needs.
struct Rig {
  fs::path home = tree() / "agents", ledger = tree() / "ledger.json", events = tree() / "events.jsonl";
  fs::path graph = jiv::graph_test::graph();
  Rig() {
    fs::create_directories(home);
    write_file(ledger, R"({"entries":[]})");
    write_file(events, "");
  }
  t::ProcResult history(std::vector<std::string> words) const {
    std::vector<std::string> argv = {t::bin("jiv").string(), "agents", "history"};
    argv.insert(argv.end(), words.begin(), words.end());
    t::RunOptions o;
    // Both transcript roots point into the test's tree, so real transcripts on the machine running
    // the tests cannot leak into a card.
    o.env = {{"JIV_AGENTS_HOME", home.string()}, {"JIV_CLAUDE_PROJECTS_DIR", (tree() / "claude").string()},
             {"CODEX_HOME", (tree() / "codex").string()}};
    return t::run(argv, o);
  }
  // Supplies the four required options. `more` goes last, and since the parser keeps the last
  // value of a repeated option, it can also override one of them.
  t::ProcResult ask(const std::string& target, std::vector<std::string> more = {}) const {
    std::vector<std::string> w = {target, "--graph", graph.string(), "--ledger", ledger.string(), "--events",
                                  events.string(), "--agents-home", home.string()};
    w.insert(w.end(), more.begin(), more.end());
    return history(w);
  }
};

TEST(HistoryCommand, TheFrontDoorHandsOnlyLinesWithGraph) {
  const std::vector<std::string> with = {"agents", "history", "x", "--graph"};
  // --graph has no value here and the line is still handed over: classify only looks for the word,
  // and the missing path is reported later as a usage error.
  EXPECT_EQ(classify(with), (std::vector<std::string>{"x", "--graph"}));
  // The refusals are, in turn, a line without --graph, a line too short to hold a target, and a
  // wrong first word.
  EXPECT_FALSE(classify(std::vector<std::string>{"agents", "history", "x"}));
  EXPECT_FALSE(classify(std::vector<std::string>{"agents", "history"}));
  EXPECT_FALSE(classify(std::vector<std::string>{"agent", "history", "--graph"}));
}

TEST(HistoryCommand, UsageErrors) {
  Rig r;
  // The short paths such as "g" need not exist, because parsing fails before a source is opened.
  // The cases also pin the order of the checks: a word that cannot be accepted is reported before
  // a missing option, and --ledger is asked for before --events and --agents-home.
  struct Case {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{"--graph", "g"}, "error: a session, node or PR argument is required\n"},
      {{"x", "--graph", "g"}, "error: --ledger <path> is required\n"},
      {{"x", "--ledger", "l", "--graph"}, "error: --graph requires a path\n"},
      {{"x", "y", "--graph", "g"}, "error: unexpected positional argument y\n"},
      {{"x", "--graph", "g", "--help"}, "error: unknown option --help\n"},
      {{"x", "--graph", "g", "-"}, "error: unknown option -\n"},
      {{"x", "--graph", "g", "--ledger", "l"}, "error: --events <path> is required\n"},
      {{"x", "--graph", "g", "--ledger", "l", "--events", "e"}, "error: --agents-home <dir> is required\n"},
      {{"x", "--graph", "g", "--repo-slug"}, "error: --repo-slug requires a value\n"},
      {{"x\xff", "--graph", "g"}, "error: arguments must be valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    const auto got = r.history(c.words);
    EXPECT_EQ(got.exit_code, 2) << c.err;
    // Full equality, so stderr may hold nothing besides the one message.
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.out, "");
  }
}

TEST(HistoryCommand, CardsFromEveryRecordNewestFirstWithoutATrailingSeparator) {
  Rig r;
  // The older session is listed first in the node, so the expected order, bbbbbbbb-2 before
  // aaaaaaaa-1, cannot come from simply keeping the graph's order.
  jiv::graph_test::seed({Json{{"id", "ab-12cd"},
                              {"title", "the node"},
                              {"sessions", Json::array({Json{{"session_id", "aaaaaaaa-1"}, {"phase", "do"},
                                                             {"started_at", "2026-01-02T00:00:00Z"}},
                                                        Json{{"session_id", "bbbbbbbb-2"}, {"phase", "review"},
                                                             {"started_at", "2026-01-03T00:00:00Z"}}})}}});
  write_file(r.home / "registry.json",
             R"({"agents":[{"harness_session_id":"aaaaaaaa-1","name":"ada\u001b[2J","status":"running","provider":"p","requested_model":"m"}]})");
  // This session has no registry row, so its card is built from the graph and this event.
  write_file(r.events, R"({"ts":"2026-01-04T00:00:00Z","type":"agent_resumed","source":"t","data":{"session_id":"bbbbbbbb-2"}})"
                       "\n");
  const auto got = r.ask("ab-12cd");
  ASSERT_EQ(got.exit_code, 0) << got.err << got.out;
  const auto second = got.out.find("session:    aaaaaaaa-1");
  // These two are assertions because the substr below needs a real position: with npos it would
  // start past the end and throw.
  ASSERT_EQ(got.out.rfind("session:    bbbbbbbb-2\n", 0), 0u) << got.out;
  ASSERT_NE(second, std::string::npos) << got.out;
  // The four characters just before the second card are the separator line.
  EXPECT_EQ(got.out.substr(second - 4, 4), "---\n");
  EXPECT_NE(got.out.find("node:       ab-12cd  the node (live graph row)\n"), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("event:      2026-01-04T00:00:00Z resume\n"), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("name:       ada\\x1b[2J\n"), std::string::npos) << "controls made visible\n" << got.out;
  EXPECT_NE(got.out.find("resume:     jiv agents spawn --resume aaaaaaaa-1 -P p -m 'm'\n"), std::string::npos);
  EXPECT_FALSE(got.out.ends_with("---\n"));
  // A node target involves no PR number, so the slug warning must not appear.
  EXPECT_EQ(got.out.find("repo slug"), std::string::npos);
}

TEST(HistoryCommand, LedgerRowsAloneAndTheSlugWarning) {
  Rig r;
  // The two rows differ in every field the output depends on. The first names its node in
  // graph_node_id, has a status, a true boolean flag and the marker for a run without a session.
  // The second uses `node`, has no status, and its flag is the string "true", which must not print
  // the "node: not recorded" line.
  write_file(r.ledger, R"({"entries":[
    {"pr_number":9,"graph_node_id":"n9","status":"merged","node_id_unrecoverable":true,"sessions":["unresolved:no-harness-session"]},
    {"pr_number":9,"node":"n8","node_id_unrecoverable":"true"}]})");
  // Repeats --events with the same path, which shows that a second use of an option is accepted.
  const auto got = r.ask("#9", {"--events", r.events.string()});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  // The exact text also shows that no separator follows the slug warning or the last row.
  EXPECT_EQ(got.out,
            "repo slug unresolved; PR numbers collide across repos\n"
            "node: not recorded (this row says node_id_unrecoverable)\n"
            "ledger:     n9 #9 merged\n"
            "session: no resume handle was recorded for this run\n"
            "---\n"
            "ledger:     n8 #9 unknown\n"
            "session: not recorded (ledger uuid coverage is write-path only; this row predates it)\n");
  // With a slug given, rows that name no repository do not match, so the same ledger now yields
  // nothing.
  const auto sluggy = r.ask("9", {"--repo-slug", "o/r"});
  EXPECT_EQ(sluggy.exit_code, 1) << "no row names the repository" << sluggy.out;
}

TEST(HistoryCommand, NothingMatchedPrintsNothingAndNamesWhatWasConsulted) {
  Rig r;
  // A registry that cannot be parsed does not stop the run; the query ends as an ordinary "not
  // recorded" with status 1.
  write_file(r.home / "registry.json", "not json");
  const auto got = r.ask("nobody");
  EXPECT_EQ(got.exit_code, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err,
            "not recorded: no source answers 'nobody' (registry, reap receipts, graph, ledger and event log consulted; "
            "tried harness_session_id, short_id, name, aliases, receipt keys harness_session_id, short_id, row_name, "
            "node session rows, ledger session fields and event session fields)\n");
  // A PR number without a slug would normally start the output with the warning. With no matching
  // row, stdout has to stay empty.
  const auto pr = r.ask("#41");
  EXPECT_EQ(pr.exit_code, 1);
  EXPECT_EQ(pr.out, "") << "a slug warning alone is not printed";
}

}  // namespace
}  // namespace jiv::agents_history
