// `backlog add` end to end through the built programs: a node filed natively
// into the graph store of the test tree, its receipt on standard output, its
// refusals on standard error, and nothing handed to the front end.
#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

#include "backlog/create/create_cli.h"
#include "daemon_support.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"

namespace jiv::testing {
namespace {

using namespace daemon_support;

struct BacklogAdd : ::testing::Test {
  fs::path repo = tree() / "repo";
  fs::path fake = tree() / "fake";

  void SetUp() override {
    fs::create_directories(repo / "sub");
    ASSERT_EQ(std::system(("git -C '" + repo.string() + "' init -q >/dev/null 2>&1").c_str()), 0);
  }

  // Builds the environment for one run. A nullopt entry gives the variable no value, so the
  // tracker backend and the session identity of whoever runs the tests do not shape the outcome.
  // Tests that need one of these set it on the returned copy.
  RunOptions opts() const {
    RunOptions o;
    o.env["JIV_PY"] = fake_bin("jiv-py").string();
    o.env["JIV_FAKE_DIR"] = fake.string();
    o.env["JIV_TRACKER_BACKEND"] = std::nullopt;
    for (const char* v : {"CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID", "CODEX_SESSION_ID", "GEMINI_SESSION_ID",
                          "OPENCODE_SESSION_ID", "CLAUDE_SESSION_ID", "JIV_NODE", "JIV_HARNESS_NAME",
                          "JIV_HARNESS_SESSION_ID", "JIV_AGENT_SELF", "CLAUDECODE", "JIV_AGENT_HARNESS",
                          "JIV_AGENT_SESSION"})
      o.env[v] = std::nullopt;
    // Runs start below the repository root, so a node whose `cwd` is the root proves that the
    // program looked the checkout up and did not just record its working directory.
    o.cwd = repo / "sub";
    return o;
  }

  // Finds a row by id in the store on disk. An unreadable store and an absent id both give
  // nullopt, so a caller cannot tell the two apart.
  static std::optional<graph_store::Json> stored(const std::string& id) {
    auto rows = graph_store::read_rows(backlog::settings::graph_path());
    if (!rows) return std::nullopt;
    for (auto& r : *rows)
      if (r.value("id", "") == id) return r;
    return std::nullopt;
  }

  // The id of a receipt, which must be exactly the indented object with `id` then `title`.
  static std::string receipt_id(const std::string& out, const std::string& escaped_title) {
    // The pattern must match the whole output, so an extra line or another key order gives an
    // empty id, which callers assert against. A wrong title is only a non-fatal failure, and the
    // id is still returned.
    std::smatch m;
    const std::regex shape("\\{\n  \"id\": \"(ab-[0-9a-f]{8})\",\n  \"title\": \"([^\n]*)\"\n\\}\n");
    if (!std::regex_match(out, m, shape)) return "";
    EXPECT_EQ(m[2].str(), escaped_title);
    return m[1].str();
  }
};

TEST_F(BacklogAdd, FilesANodeNativelyThroughEitherProgram) {
  // The title goes in as raw UTF-8 and the difficulty with spaces and a capital. The receipt shows
  // the accented letter as an escape, while the store keeps the raw bytes and the difficulty
  // trimmed and in lower case.
  auto r = run({bin("jiv-agents").string(), "backlog", "add", "Caf\xc3\xa9 probe", "--difficulty", " Medium ",
                "--tag", "ops"},
               opts());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string id = receipt_id(r.out, "Caf\\u00e9 probe");
  ASSERT_FALSE(id.empty()) << r.out;
  auto row = stored(id);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["title"], "Caf\xc3\xa9 probe");
  EXPECT_EQ((*row)["difficulty"], "medium");
  EXPECT_EQ((*row)["tags"], graph_store::Json::array({"ops"}));
  // Filed from a subdirectory, the node belongs to the repository's main checkout.
  EXPECT_EQ((*row)["cwd"], fs::canonical(repo).string());

  // The grouped spelling through the front door files natively too.
  auto via_jiv = run({bin("jiv").string(), "backlog", "add", "node", "Second probe", "--difficulty", "low"}, opts());
  ASSERT_EQ(via_jiv.exit_code, 0) << via_jiv.err;
  const std::string second = receipt_id(via_jiv.out, "Second probe");
  ASSERT_FALSE(second.empty()) << via_jiv.out;
  EXPECT_NE(second, id);
  EXPECT_TRUE(stored(second));
  EXPECT_FALSE(fs::exists(fake / "calls.jsonl"));
}

TEST_F(BacklogAdd, HelpAndRefusals) {
  auto help = run({bin("jiv-agents").string(), "backlog", "add", "--help"}, opts());
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out, backlog::create_cli::add_help());

  // One refusal: `words` follow `backlog add`, and `env` is laid over the common options.
  struct Case {
    std::vector<std::string> words;
    std::map<std::string, std::optional<std::string>> env;
    int code;
    std::string err;
  };
  // A missing title or difficulty exits with 2, while a bad priority value and the refused tracker
  // backend exit with 1.
  const std::vector<Case> cases = {
      {{"T"},
       {},
       2,
       "Error: non-interactive filing requires --difficulty (low, medium, high). Intrinsic work difficulty: expected "
       "duration, edge cases, unknowns, and a senior tech lead's estimate. Do not use current capacity or model "
       "quality.\n"},
      {{}, {}, 2, "Error: Missing argument 'TITLE'\n"},
      {{"T", "--difficulty", "low", "-p", "P1"}, {}, 1, "Error: invalid priority 'P1'. Must be: p0, p1, p2, p3\n"},
      {{"T", "--difficulty", "low"},
       {{"JIV_TRACKER_BACKEND", "linear"}},
       1,
       "jiv backlog add: this verb owns graph state; under the linear tracker backend it is refused. Track the item "
       "in the tracker by its id.\n"},
  };
  for (const auto& c : cases) {
    // Options are built anew for each case, so the tracker backend set by one case cannot reach
    // another.
    RunOptions o = opts();
    for (const auto& [k, v] : c.env) o.env[k] = v;
    std::vector<std::string> argv{bin("jiv-agents").string(), "backlog", "add"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    auto r = run(argv, o);
    EXPECT_EQ(r.exit_code, c.code) << ::testing::PrintToString(c.words);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Refused before anything was read: no store was made.
  EXPECT_FALSE(fs::exists(backlog::settings::graph_path().parent_path() / "graph.db"));
  EXPECT_FALSE(fs::exists(fake / "calls.jsonl"));
}

// The store's write gates stand behind filing: a leaking title, a full epic and
// a scope full of unplanned ideas are refused with the gate's text, and nothing
// is filed.
TEST_F(BacklogAdd, TheStoresGatesRefuseAFiling) {
  const fs::path graph = backlog::settings::graph_path();
  // An epic with one open child, followed by 25 ideas in the project `full`. These bring the epic
  // and the project to the point where one more filing is refused.
  graph_store::Rows seed = {
      graph_store::Json{{"id", "ab-e0000001"}, {"type", "epic"}, {"title", "Small epic"}, {"status", "in_progress"}},
      graph_store::Json{{"id", "ab-c0000001"}, {"parent", "ab-e0000001"}, {"title", "First child"}, {"status", "ready"}}};
  // Counting from 10 keeps the ids at one width, from `ab-i0000010` to `ab-i0000034`.
  for (int i = 0; i < 25; ++i)
    seed.push_back(graph_store::Json{{"id", "ab-i00000" + std::to_string(10 + i)},
                                     {"title", "Idea " + std::to_string(i)},
                                     {"status", "idea"},
                                     {"project", "full"}});
  graph_store::apply_defaults(seed, false);
  // The rows are appended in one store mutation made in process, and `write` is the answer that
  // has them saved.
  auto seeded = graph_store::mutate_rows(graph, std::chrono::seconds(10), std::nullopt, nullptr,
                                         [&](graph_store::Rows& rows) -> Result<graph_store::StepAnswer, graph_store::StoreError> {
                                           for (const auto& r : seed) rows.push_back(r);
                                           return graph_store::StepAnswer::write;
                                         });
  ASSERT_TRUE(seeded) << seeded.error().message();
  // A limit of 1 is already used up by the seeded child, so the second child below must be
  // refused.
  write_file(graph.parent_path() / "config.toml", "[backlog]\nepic_max_open_children = 1\n");
  struct Case {
    std::vector<std::string> words;
    std::string refusal;
  } cases[] = {
      {{"see ~/notes", "--project", "p"},
       "public title gate refused ab-"},
      {{"Second child", "--parent", "ab-e0000001", "--project", "p"},
       "epic cap: refusing to add ab-"},
      {{"One idea too many", "--project", "full"},
       "idea cap: refusing to file 'ab-"},
  };
  // The cases are kept apart so that each meets its own gate: the first two file into project `p`,
  // which has no ideas, and the third names no parent.
  for (const auto& c : cases) {
    std::vector<std::string> argv{bin("jiv-agents").string(), "backlog", "add", "--difficulty", "low"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    auto r = run(argv, opts());
    EXPECT_EQ(r.exit_code, 1) << c.words[0];
    EXPECT_EQ(r.out, "");
    // Only the fixed part of the message is sought, since the id of the refused node is generated
    // by the run.
    EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
  }
  auto rows = graph_store::read_rows(graph);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), seed.size());
}

TEST_F(BacklogAdd, AfterTheFilingTheEpicLinkTheThinkOfferAndTheHookVerb) {
  // The epic the new node's words clearly match.
  {
    // The title is the same text that is filed below, which gives the automatic link its match.
    graph_store::Rows fresh{*json_text::parse(R"({"id":"ab-e0000001","type":"epic","title":"fleet health probe"})")};
    graph_store::apply_defaults(fresh, false);
    graph_store::MutationStep step = [&](graph_store::Rows& rows)
        -> Result<graph_store::StepAnswer, graph_store::StoreError> {
      for (auto& r : fresh) rows.push_back(r);
      return graph_store::StepAnswer::write;
    };
    ASSERT_TRUE(graph_store::mutate_rows(backlog::settings::graph_path(), std::chrono::seconds(10), std::nullopt,
                                         nullptr, step));
  }
  RunOptions o = opts();
  // With spawning switched on but presence `away`, the think step ends in a pending offer and
  // spawns nothing, as the error text and the hook's answer below both show.
  o.env["JIV_THINK_SPAWN"] = "1";
  o.env["JIV_THINK_SPAWN_PRESENCE"] = "away";
  o.env["CLAUDE_CODE_SESSION_ID"] = "sess-filer";
  o.env["JIV_EVENTS_PATH"] = (tree() / "events.jsonl").string();
  auto r = run({bin("jiv-agents").string(), "backlog", "add", "fleet health probe", "--difficulty", "low"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string id = receipt_id(r.out, "fleet health probe");
  ASSERT_FALSE(id.empty()) << r.out;
  // No `--parent` was given, so the link can only come from the match made after the filing.
  EXPECT_EQ((*stored(id))["parent"], "ab-e0000001");
  // The expected text stops before the score, whose number the test leaves open.
  EXPECT_NE(r.err.find("rollup: auto-linked " + id + " -> ab-e0000001 \"fleet health probe\" (score "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("spawn_think: OFFER PENDING (nothing spawned). Ask you whether to run `/think " + id + "` now"),
            std::string::npos)
      << r.err;

  // The hook fired again for the stored node through the verb.
  auto hook = run({bin("jiv-agents").string(), "backlog", "birth-hook", "--graph",
                   backlog::settings::graph_path().string(), "--node-id", id},
                  o);
  ASSERT_EQ(hook.exit_code, 0) << hook.err;
  // The comparison is on the exact text, so key order, the null reason and the closing newline are
  // part of the verb's contract.
  EXPECT_EQ(hook.out, "{\"kind\":\"offered\",\"event\":\"think_offered\",\"reason\":null,\"node_id\":\"" + id +
                          "\",\"presence\":\"away\",\"resolved\":false,\"offer_line\":\"/think " + id + "\"}\n");
  // The node id is valid here; leaving out `--graph` alone is enough for exit 2 and the usage
  // line.
  auto bad = run({bin("jiv-agents").string(), "backlog", "birth-hook", "--node-id", id}, o);
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err,
            "birth-hook: --graph <path> is required\nusage: birth-hook --graph <path> --node-id <id> [--events-path "
            "<journal>]\n");
  EXPECT_FALSE(fs::exists(fake / "calls.jsonl"));
}

}  // namespace
}  // namespace jiv::testing
