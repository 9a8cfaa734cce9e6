// The backlog verbs end to end through the built programs: the router's help,
// its native verbs, its refusals, and every other word handed to the front end
// by one exec with the words, working directory and environment intact.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon_support.h"

namespace jiv::testing {
namespace {

using namespace daemon_support;
using nlohmann::json;

struct BacklogRouter : ::testing::Test {
  fs::path work = tree() / "work";
  fs::path fake = tree() / "fake";

  void SetUp() override { fs::create_directories(work); }

  RunOptions opts(std::map<std::string, std::optional<std::string>> extra = {}) const {
    RunOptions o;
    o.env["JIV_PY"] = fake_bin("jiv-py").string();
    o.env["JIV_FAKE_DIR"] = fake.string();
    o.env["JIV_FAKE_LOG_ENV"] = "JIV_AGENTS_RUNTIME,JIV_MARK,JIV_TRACKER_BACKEND";
    o.env["JIV_AGENTS_RUNTIME"] = std::nullopt;
    o.env["JIV_TRACKER_BACKEND"] = std::nullopt;
    o.env["FAKE_JIV_PY_EXIT"] = std::nullopt;
    o.env["JIV_MARK"] = "  kept as given ";
    o.cwd = work;
    for (auto& [k, v] : extra) o.env[k] = v;
    return o;
  }

  ProcResult backlog(std::vector<std::string> args, const RunOptions& o) const {
    args.insert(args.begin(), {bin("jiv-agents").string(), "backlog"});
    return run(args, o);
  }

  std::vector<json> calls() const {
    std::vector<json> out;
    std::ifstream in(fake / "calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
};

TEST_F(BacklogRouter, EveryOtherWordReachesTheFrontEndAsOneExec) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> argv;  // what the front end was run with
  };
  const std::vector<Case> cases = {
      {{"frobnicate", "a b", ""}, {"backlog", "frobnicate", "a b", ""}},
      {{"board", "demand", "--x"}, {"backlog", "demand", "--x"}},
      {{"update", "priority", "ab-1", "p2"}, {"backlog", "reprioritize", "ab-1", "p2"}},
      {{"wobble", "A title", "--difficulty", "low"}, {"backlog", "wobble", "A title", "--difficulty", "low"}},
      // The grouped view of a node is still the front end's.
      {{"get", "ab-1", "--grouped"}, {"backlog", "get", "ab-1", "--grouped"}},
      {{"list", "status:open"}, {"backlog", "list", "status:open"}},
      {{"--json", "list", "ab-1"}, {"backlog", "--json", "list", "ab-1"}},
      {{"--lone"}, {"backlog", "--lone"}},
      {{""}, {"backlog", ""}},
      {{"Get"}, {"backlog", "Get"}},
  };
  for (const auto& c : cases) {
    auto r = backlog(c.args, opts());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "jiv-py (stand-in): backlog " + c.argv[1] + "\n");
  }
  auto log = calls();
  ASSERT_EQ(log.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(log[i]["argv"], json(cases[i].argv));
    EXPECT_EQ(log[i]["cwd"], work.string());
    // Nothing added to the environment, nothing taken out or changed.
    EXPECT_EQ(
        log[i]["env"],
        json({{"JIV_AGENTS_RUNTIME", nullptr}, {"JIV_MARK", "  kept as given "}, {"JIV_TRACKER_BACKEND", nullptr}}));
  }
}

TEST_F(BacklogRouter, TheFrontEndTakesThisProcessAndItsExitStatus) {
  // The shell prints its pid, then execs jiv-agents: a direct exec leaves the front
  // end with that same pid, and its exit status is the caller's.
  auto r = run({"/bin/sh", "-c", "echo $$; exec \"$0\" backlog retro --since 2d", bin("jiv-agents").string()},
               opts({{"FAKE_JIV_PY_EXIT", "7"}}));
  EXPECT_EQ(r.exit_code, 7);
  auto log = calls();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["argv"], json({"backlog", "retro", "--since", "2d"}));
  EXPECT_EQ(r.out, std::to_string(log[0]["pid"].get<long>()) + "\njiv-py (stand-in): backlog retro\n");
}

TEST_F(BacklogRouter, JivHandsBacklogToTheRouterThatForwardsIt) {
  auto r = run({bin("jiv").string(), "backlog", "board", "cost", "--all"}, opts());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "jiv-py (stand-in): backlog cost\n");
  auto log = calls();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["argv"], json({"backlog", "cost", "--all"}));
  EXPECT_EQ(log[0]["env"]["JIV_AGENTS_RUNTIME"], nullptr);
}

TEST_F(BacklogRouter, NativeVerbsHelpAndRefusalsNeverReachTheFrontEnd) {
  auto help = backlog({}, opts());
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("jiv backlog <group> <action> [args...]\n", 0), 0u) << help.out;
  EXPECT_EQ(help.out.substr(help.out.size() - 2), "\n\n");
  // The same help through jiv's front door, which hands `backlog` to jiv-agents.
  auto via_jiv = run({bin("jiv").string(), "backlog", "--help"}, opts());
  EXPECT_EQ(via_jiv.exit_code, 0) << via_jiv.err;
  EXPECT_EQ(via_jiv.out, help.out);

  // The projections are served here, by their words and through the group catalog.
  auto open = run({bin("jiv").string(), "backlog", "board", "open", "--bogus"}, opts());
  EXPECT_EQ(open.exit_code, 2);
  EXPECT_EQ(open.err, "jiv backlog view: unexpected argument '--bogus' (see --help)\n");
  auto replay = backlog({"admin", "render-views", "--graph=x"}, opts());
  EXPECT_EQ(replay.exit_code, 2);
  EXPECT_EQ(replay.err, "jiv backlog render-views: unexpected argument '--graph=x' (see --help)\n");
  for (const std::string verb : {"summary", "roadmap", "album", "bases"}) {
    auto r = backlog({"board", verb, "--help"}, opts());
    EXPECT_EQ(r.exit_code, 0) << verb;
    EXPECT_EQ(r.out.rfind("Usage: jiv backlog ", 0), 0u) << verb << ": " << r.out;
  }

  // The migrations run natively, with their own texts, in either spelling.
  auto dry = backlog({"migrate-updated-at"}, opts());
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(dry.out, "{\"apply\": false, \"candidate_count\": 0, \"candidates\": [], \"removed\": 0}\n");
  auto grouped = backlog({"admin", "migrate-priorities", "--bogus"}, opts());
  EXPECT_EQ(grouped.exit_code, 2);
  EXPECT_EQ(grouped.err,
            "Usage: jiv backlog migrate-priorities [OPTIONS]\nTry 'jiv backlog migrate-priorities -h' for help.\n\n"
            "Error: No such option: --bogus\n");

  // An update led by "--graph" is the graph patch verb's, "--graph" still first.
  auto patch_usage = backlog({"update", "--graph"}, opts());
  EXPECT_EQ(patch_usage.exit_code, 1);
  EXPECT_EQ(patch_usage.err, "jiv-agents backlog update: --graph needs a path\n");
  auto patch = backlog({"update", "--graph", (tree() / "g" / "graph.json").string(), "ab-1", "--status", "ready"}, opts());
  EXPECT_EQ(patch.exit_code, 2);
  EXPECT_EQ(patch.err, "refused: no node resolves to 'ab-1'\n");
  // Every other update is the update verb's: its grammar, then its checks against the graph.
  auto legacy = backlog({"update", "ab-1", "--graph", "g.json"}, opts());
  EXPECT_EQ(legacy.exit_code, 2);
  EXPECT_EQ(legacy.out, "");
  auto titled = backlog({"update", "ab-0001", "--title", "T"}, opts());
  EXPECT_EQ(titled.exit_code, 1);
  EXPECT_EQ(titled.err, "Error: graph node ab-0001 not found\n");

  // `get` with no node reference is the engine reader's.
  auto get = backlog({"get"}, opts());
  EXPECT_EQ(get.exit_code, 2);
  EXPECT_EQ(get.err, "jiv-agents graph-get: needs at least one <id>\n");

  // The graph-owning verbs under another tracker, help excepted.
  auto refused = backlog({"maintain"}, opts({{"JIV_TRACKER_BACKEND", "linear"}}));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            "jiv backlog maintain: this verb owns graph state; under the linear tracker backend it is refused. Track "
            "the item in the tracker by its id.\n");

  // The decide door's words are the router's, served by the door.
  auto decide = backlog({"admin", "decide", "subject only"}, opts());
  EXPECT_EQ(decide.exit_code, 1);
  EXPECT_EQ(decide.err, "decide: subject and decision are required to record\n");

  // Help for a gated verb still works under that tracker, answered here.
  auto archive_help = backlog({"archive", "--help"}, opts({{"JIV_TRACKER_BACKEND", "linear"}}));
  EXPECT_EQ(archive_help.exit_code, 0);
  EXPECT_EQ(archive_help.out.rfind("Usage: jiv backlog archive [OPTIONS]\n", 0), 0u) << archive_help.out;

  EXPECT_TRUE(calls().empty());
}

TEST_F(BacklogRouter, NoteLedByGraphSessionCommentAndProvenanceAreServedHereTheirOtherWordsForwarded) {
  const std::string graph = (tree() / "g" / "graph.json").string();
  auto usage = backlog({"note", "--graph", graph, "ab-1", "text", "-x"}, opts());
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.err, "jiv-agents backlog-note: unknown flag -x\n");
  auto missing = backlog({"note", "--graph", graph, "ab-1", "text"}, opts());
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "Error: no node resolves to 'ab-1'\n");
  auto unknown = backlog({"note", "--graph", graph, "--resolve", "f-1"}, opts());
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err.rfind("jiv-agents backlog-note: ", 0), 0u) << unknown.err;
  auto open_usage = backlog({"session", "open"}, opts());
  EXPECT_EQ(open_usage.exit_code, 2);
  EXPECT_EQ(open_usage.err, "Usage: jiv backlog session open [OPTIONS] NODE\n\nError: a node argument is required.\n");
  auto comment = backlog({"comment"}, opts());
  EXPECT_EQ(comment.exit_code, 2);
  EXPECT_EQ(comment.err, "jiv-agents backlog-note comment: a node id (or --open) is required\n");
  auto backfill_usage = backlog({"provenance", "--backfill"}, opts());
  EXPECT_EQ(backfill_usage.exit_code, 2);
  EXPECT_EQ(backfill_usage.err, "usage: jiv backlog provenance --backfill <map.md> [--apply]\n");
  auto session_usage = backlog({"session"}, opts({{"JIV_TRACKER_BACKEND", "linear"}}));
  EXPECT_EQ(session_usage.exit_code, 0);
  EXPECT_EQ(session_usage.out.rfind("Usage: jiv backlog session [OPTIONS] COMMAND [ARGS]...\n", 0), 0u);
  auto refused = backlog({"session", "backfill"}, opts({{"JIV_TRACKER_BACKEND", "linear"}}));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            "jiv backlog session backfill: this verb owns graph state; under the linear tracker backend it is refused. "
            "Track the item in the tracker by its id.\n");
  // Session backfill is the session backfill's own, with its own argument errors.
  auto backfill = backlog({"session", "backfill", "--since", "2d"}, opts());
  EXPECT_EQ(backfill.exit_code, 2);
  EXPECT_EQ(backfill.err, "session-backfill: unknown argument \"--since\"\n");
  EXPECT_TRUE(calls().empty());

  // The rest of `note` and provenance without its roads reach the front end whole.
  auto note = backlog({"note", "ab-1", "text"}, opts());
  EXPECT_EQ(note.exit_code, 0) << note.err;
  auto provenance = backlog({"provenance", "ab-1"}, opts());
  EXPECT_EQ(provenance.exit_code, 0) << provenance.err;
  auto log = calls();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["argv"], json({"backlog", "note", "ab-1", "text"}));
  EXPECT_EQ(log[1]["argv"], json({"backlog", "provenance", "ab-1"}));
}

TEST_F(BacklogRouter, AFrontEndThatCannotRunIsNamedWithItsRemedies) {
  const fs::path plain = tree() / "bin" / "jiv-py";
  write_file(plain, "#!/bin/sh\nexit 0\n");
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& [program, reason] : std::vector<std::pair<std::string, std::string>>{
           {(tree() / "nowhere" / "jiv-py").string(), "No such file or directory"},
           {plain.string(), "Permission denied"}}) {
    auto r = backlog({"frobnicate"}, opts({{"JIV_PY", program}}));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "jiv-agents backlog: the Python CLI could not be exec'd: " + reason +
                         "\n       reinstall jiv, run `jiv doctor update --rust` to install the native runtime, or set "
                         "JIV_PY.\n");
  }
}

}  // namespace
}  // namespace jiv::testing
