// `jiv-agents graph-get` end to end: a real graph.db written through the graph
// store, read back by the built program.

#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <optional>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "graph/store/graph_db.h"
#include "graph/api/graph_get.h"
#include "graph/store/graph_store.h"
#include "graph/store/testing/graph_test_util.h"
#include "journal/event_store/journal_text.h"
#include "os/env/env.h"
#include "store/store_conn/store_conn.h"

namespace fs = std::filesystem;
namespace gs = jiv::graph_store;
using gs::Json;
using gs::Rows;
using jiv::testing::run;

namespace {

jiv::testing::ProcResult graph_get(std::vector<std::string> words, jiv::testing::RunOptions opts = {}) {
  words.insert(words.begin(), {jiv::testing::bin("jiv-agents").string(), "graph-get"});
  return run(words, opts);
}

void seed() {
  gs::MutationStep step = [](Rows& rows) -> jiv::Result<gs::StepAnswer, gs::StoreError> {
    Rows fresh = {Json::parse(R"({"id":"n-a1","title":"Parent epic"})"),
                  Json::parse(R"({"id":"n-b2","title":"Child one","parent":"n-a1","blocked_by":["n-c3"]})"),
                  Json::parse(R"({"id":"n-c3","title":"Blocker","parent":"n-a1"})")};
    gs::apply_defaults(fresh, false);
    for (auto& r : fresh) rows.push_back(std::move(r));
    return gs::StepAnswer::write;
  };
  auto out = gs::mutate_rows(jiv::graph_test::graph(), std::chrono::seconds(5), std::nullopt, nullptr, step);
  ASSERT_OK(out);
}

}  // namespace

TEST(GraphGet, UsageErrors) {
  struct Case {
    std::vector<std::string> words;
    int code;
    const char* err;
  } cases[] = {
      {{}, 2, "jiv-agents graph-get: needs at least one <id>\n"},
      {{"--json"}, 2, "jiv-agents graph-get: needs at least one <id>\n"},
      {{"n-1", "--graph"}, 2, "jiv-agents graph-get: --graph needs a path\n"},
      {{"-"}, 2, "jiv-agents graph-get: unknown flag -\n"},
      {{"n-1", "--strict"}, 2, "jiv-agents graph-get: unknown flag --strict\n"},
  };
  for (const auto& c : cases) {
    auto r = graph_get(c.words);
    EXPECT_EQ(r.exit_code, c.code) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// With no node id, a request piped on stdin that names the draft-to-ready door
// is answered by it in one line; one that also names the tracker goes to the
// tracker's door, and one that names no door is dropped and the verb asks for an id.
TEST(GraphGet, TheDraftReadyRequestOnStdinIsAnsweredByItsDoor) {
  struct Case {
    std::string input;
    std::vector<std::string> words;
    int code;
    std::string out, err;
  } cases[] = {
      {R"({"pr_draft_ready":{"check":["pr","create"]}})", {}, 0, "{\"admitted\":true}\n", ""},
      {R"({"pr_draft_ready":{"check":["pr","create","--draft"]}})", {"--json"}, 0, "", ""},
      {R"({"pr_draft_ready":{"check":"pr create"}})", {}, 0,
       "{\"error\":\"pr_draft_ready needs a check or flip op\"}\n", ""},
      {R"({"pr_draft_ready":{"check":["pr","create"]},"tracker":{}})", {}, 0,
       "{\"error\":\"unknown tracker op \"}\n", ""},
      {R"({"other":1})", {}, 2, "", "jiv-agents graph-get: needs at least one <id>\n"},
  };
  for (const auto& c : cases) {
    jiv::testing::RunOptions o;
    o.input = c.input;
    auto r = graph_get(c.words, o);
    EXPECT_EQ(r.exit_code, c.code) << c.input << r.err;
    EXPECT_EQ(r.err, c.err) << c.input;
    if (c.out.empty() && c.code == 0) {
      auto answer = Json::parse(r.out);
      EXPECT_EQ(answer["admitted"], false) << r.out;
      EXPECT_TRUE(answer["refusal"].get<std::string>().starts_with("gh proxy: --draft refused")) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out) << c.input;
    }
  }
  // A flip turns a draft of the GitHub model ready; a second finds it ready already.
  const fs::path fake = jiv::testing::tree() / "fake";
  const fs::path co = jiv::testing::tree() / "co";
  {
    jiv::testing::EnvScope model(jiv::testing::github_model_env(fake));
    auto made = jiv::testing::github_model_checkout("o/r", co);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    ASSERT_EQ(jiv::testing::github_model({"pr", "open", "o/r", "--head", "b", "--draft"}).out, "1\n");
    jiv::testing::RunOptions f;
    f.env = jiv::testing::github_model_env(fake);
    f.input = R"({"pr_draft_ready":{"flip":{"pr":1,"repo":"o/r","node":"ab-1","cwd":")" + co.string() + R"("}}})";
    auto flipped = graph_get({}, f);
    EXPECT_EQ(flipped.exit_code, 0) << flipped.err;
    EXPECT_EQ(flipped.out, "{\"outcome\":\"flipped\",\"receipt\":\"flipped\",\"journaled\":true}\n");
    auto view = jiv::testing::run({jiv::testing::fake_bin("gh").string(), "pr", "view", "1", "--repo", "o/r", "--json",
                                   "isDraft"});
    EXPECT_EQ(view.out, "{\"isDraft\":false}\n") << view.err;
    f.input = R"({"pr_draft_ready":{"flip":{"pr":5,"repo":"o/r"}}})";
    EXPECT_EQ(graph_get({}, f).out, "{\"outcome\":\"error\",\"receipt\":\"flip refused: no PR\",\"journaled\":true}\n");
  }

  // With an id the graph is read and stdin is left alone.
  seed();
  jiv::testing::RunOptions o;
  o.input = R"({"pr_draft_ready":{"check":["pr","create"]}})";
  auto r = graph_get({"n-a1"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out)[0]["id"], "n-a1");
}

// A merge-provenance request on stdin is answered by the hook door, which
// records a succeeded merge command in its repository's journal; the tracker
// and draft-ready keys take the request first.
TEST(GraphGet, TheMergeProvenanceRequestOnStdinIsAnsweredByTheHookDoor) {
  const fs::path repo = fs::canonical(jiv::testing::tree()) / "repo";
  fs::create_directories(repo);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"init", "-q", "-b", "main"},
                                               {"remote", "add", "origin", "https://github.com/acme/tools.git"}}) {
    std::vector<std::string> argv{"/usr/bin/git", "-C", repo.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(run(argv).exit_code, 0);
  }
  const std::string hook = R"({"hook":{"tool_input":{"command":"gh pr merge 12 --squash"},"tool_response":{"exit_code":0},"cwd":")" +
                           repo.string() + R"("}})";
  struct Case {
    std::string input;
    int code;
    std::string out;
  } cases[] = {
      {R"({"merge_provenance":)" + hook + "}", 0, "{\"recorded\":true}\n"},
      {R"({"merge_provenance":{"hook":{"tool_input":{"command":"gh pr view 12"}}}})", 0, "{\"recorded\":false}\n"},
      {R"({"merge_provenance":)" + hook + R"(,"tracker":{}})", 0, "{\"error\":\"unknown tracker op \"}\n"},
      {R"({"merge_provenance":)" + hook + R"(,"pr_draft_ready":{"check":["pr","create"]}})", 0, "{\"admitted\":true}\n"},
  };
  for (const auto& c : cases) {
    jiv::testing::RunOptions o;
    o.input = c.input;
    auto r = graph_get({}, o);
    EXPECT_EQ(r.exit_code, c.code) << c.input << r.err;
    EXPECT_EQ(r.out, c.out) << c.input;
  }
  // One span: the first request's; the others recorded nothing.
  const std::string journal = jiv::event_store::journal_text(repo / ".jiv" / "events.jsonl", {"decision_span"});
  std::size_t spans = 0;
  for (std::size_t at = 0; (at = journal.find("\"merge_requested\"", at)) != std::string::npos; ++at) ++spans;
  EXPECT_EQ(spans, 1u) << journal;
  EXPECT_NE(journal.find(R"("pr":12,"repo":"acme/tools","path":"hook")"), std::string::npos) << journal;
}

// A tracker request on stdin is answered by the tracker door in one compact
// line with exit 0, an error answer too; empty input still asks for an id.
TEST(GraphGet, TheTrackerRequestOnStdinIsAnsweredByItsDoor) {
  seed();
  struct Case {
    std::string input;
    int code;
    std::string out, err;
  } cases[] = {
      {R"({"tracker":"read","id":"n-c3"})", 0,
       R"({"node":{"id":"n-c3","title":"Blocker","state":"open","parent":"n-a1","blocked_by":[],"details":null,"url":null,"size":null}})"
       "\n",
       ""},
      {R"({"tracker":"read","id":"n-zz"})", 0, "{\"not_found\":true}\n", ""},
      {R"({"tracker":"close","id":"n-c3"})", 0, "{\"error\":\"the graph backend closes through jiv backlog done\"}\n", ""},
      {R"({"tracker":"read","backend":"jira","id":"X-1"})", 0,
       "{\"error\":\"unknown tracker backend: jira. Available: graph, github, linear\"}\n", ""},
      {"", 2, "", "jiv-agents graph-get: needs at least one <id>\n"},
  };
  for (const auto& c : cases) {
    jiv::testing::RunOptions o;
    o.input = c.input;
    o.env["JIV_TRACKER_BACKEND"] = std::nullopt;
    auto r = graph_get({}, o);
    EXPECT_EQ(r.exit_code, c.code) << c.input << r.err;
    EXPECT_EQ(r.out, c.out) << c.input;
    EXPECT_EQ(r.err, c.err) << c.input;
  }
  jiv::testing::RunOptions o;
  o.input = R"({"tracker":"snapshot"})";
  o.env["JIV_TRACKER_BACKEND"] = std::nullopt;
  auto snap = graph_get({}, o);
  ASSERT_EQ(snap.exit_code, 0) << snap.err;
  ASSERT_EQ(snap.out.find('\n'), snap.out.size() - 1);
  auto answer = Json::parse(snap.out);
  EXPECT_EQ(answer["backend"], "graph");
  EXPECT_EQ(answer["entries"].size(), 3u);
}

// A terminal on stdin is a person, not a request: it is never read, so the
// verb asks for an id at once instead of waiting on the keyboard, even with a
// tracker request typed there.
TEST(GraphGet, ATerminalOnStdinIsNotRead) {
  int leader = -1, follower = -1;
  ASSERT_EQ(::openpty(&leader, &follower, nullptr, nullptr, nullptr), 0);
  char name[256] = {};
  ASSERT_EQ(::ttyname_r(follower, name, sizeof name), 0);
  // A tracker request typed there stays unread.
  const std::string typed = R"({"tracker":"read","id":"n-a1"})" "\n";
  ASSERT_EQ(::write(leader, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  jiv::testing::RunOptions o;
  o.stdin_file = fs::path(name);
  o.timeout_ms = 20000;
  auto r = graph_get({}, o);
  ::close(follower);
  ::close(leader);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "jiv-agents graph-get: needs at least one <id>\n");
}

TEST(GraphGet, ExternalTrackerRefusedUnlessGraphGiven) {
  seed();
  jiv::testing::RunOptions opts;
  opts.env["JIV_TRACKER_BACKEND"] = "Graph";
  auto r = graph_get({"n-a1"}, opts);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "jiv-agents graph-get: the graph store is not the authoritative backend under the selected external "
            "tracker. Pass one id at a time to `jiv backlog get` instead.\n");
  auto explicit_graph = graph_get({"--graph", jiv::graph_test::graph().string(), "n-a1"}, opts);
  EXPECT_EQ(explicit_graph.exit_code, 0) << explicit_graph.err;
  // The backend is the value as set: a blank one is the graph, a padded one names another tracker.
  opts.env["JIV_TRACKER_BACKEND"] = " \t ";
  EXPECT_EQ(graph_get({"n-a1"}, opts).exit_code, 0);
  opts.env["JIV_TRACKER_BACKEND"] = " graph ";
  EXPECT_EQ(graph_get({"n-a1"}, opts).exit_code, 1);
}

TEST(GraphGet, PrintsRowsWithDefaultsChildrenAndBlockedReasons) {
  seed();
  auto r = graph_get({"n-b2", "PARENT-EPIC", "n-zz", "n-b2"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  auto arr = jiv::json_text::parse(r.out);
  ASSERT_TRUE(arr && arr->is_array()) << r.out;
  ASSERT_EQ(arr->size(), 4u);
  const Json& child = (*arr)[0];
  EXPECT_EQ(child["id"], "n-b2");
  EXPECT_EQ(child["status"], "blocked");
  EXPECT_EQ(child["blocked_reason"], "blocked-by:n-c3");
  EXPECT_EQ(child["priority"], "p2");
  const Json& parent = (*arr)[1];
  EXPECT_EQ(parent["id"], "n-a1");  // found by its slug, letter case aside
  ASSERT_EQ(parent["children"].size(), 2u);
  EXPECT_EQ(parent["children"][0]["id"], "n-b2");
  EXPECT_EQ(parent["children"][0]["status"], "blocked");
  EXPECT_EQ(parent["children"][1]["status"], "ready");
  EXPECT_EQ((*arr)[2], Json::parse(R"({"id":"n-zz","error":"not found"})"));
  EXPECT_EQ((*arr)[3], child);
  EXPECT_EQ(graph_get({"n-a1"}).exit_code, 0);
}

// A stored row nested tens of thousands deep is one unreadable row: asked for,
// it is reported in its place as unreadable and the other rows are printed; met
// only as another row's child it is named on stderr. Nothing crashes and
// nothing is rewritten.
TEST(GraphGet, ARowNestedPastTheLimitIsReportedAndTheOthersRead) {
  seed();
  auto before = graph_get({"n-a1", "n-b2", "n-c3"});
  ASSERT_EQ(before.exit_code, 0) << before.err;
  auto whole = jiv::json_text::parse(before.out);
  ASSERT_TRUE(whole && whole->size() == 3u) << before.out;
  auto db = jiv::store_conn::open_write(jiv::backlog::database_path(jiv::graph_test::graph()));
  ASSERT_OK(db);
  std::string deep = std::string(50000, '[') + std::string(50000, ']');
  ASSERT_OK(db->exec("UPDATE nodes SET extras = '{\"x\":" + deep + "}' WHERE id = 'n-b2'"));
  const std::string reason = "recursion limit exceeded at line 1 column 132";
  const Json unreadable = Json{{"id", "n-b2"}, {"error", "row unreadable: " + reason}};
  struct Case {
    std::vector<std::string> refs;
    int code;
    std::vector<Json> out;  // null: the row as printed before, less its unreadable child
    std::string err;
  } cases[] = {
      {{"n-a1", "n-b2", "n-c3"}, 1, {nullptr, unreadable, nullptr}, ""},
      {{"N-B2"}, 1, {unreadable}, ""},
      {{"n-a1"}, 0, {nullptr}, "jiv-agents graph-get: row n-b2 is unreadable: " + reason + "\n"},
  };
  for (const auto& c : cases) {
    auto r = graph_get(c.refs);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_EQ(r.err, c.err);
    auto arr = jiv::json_text::parse(r.out);
    ASSERT_TRUE(arr && arr->is_array()) << r.out;
    ASSERT_EQ(arr->size(), c.out.size()) << r.out;
    for (size_t i = 0; i < c.out.size(); ++i) {
      if (!c.out[i].is_null()) {
        EXPECT_EQ((*arr)[i], c.out[i]);
        continue;
      }
      const Json& row = (*arr)[i];
      const Json* was = nullptr;
      for (const auto& w : *whole)
        if (w["id"] == row["id"]) was = &w;
      ASSERT_NE(was, nullptr) << row.dump();
      Json expected = *was;
      if (expected["id"] == "n-a1") {
        ASSERT_EQ(expected["children"].size(), 2u);
        expected["children"].erase(0);  // n-b2, the unreadable one
      }
      EXPECT_EQ(row, expected);
    }
  }
  auto stored = db->query_text("SELECT extras FROM nodes WHERE id = 'n-b2'");
  ASSERT_OK(stored);
  ASSERT_TRUE(*stored);
  EXPECT_EQ(**stored, "{\"x\":" + deep + "}");
  ASSERT_OK(db->exec("UPDATE nodes SET extras = '{}' WHERE id = 'n-b2'"));
  EXPECT_EQ(graph_get({"n-a1", "n-b2", "n-c3"}).out, before.out);
}

// A read verb pointed at something that is not a graph of the state root
// refuses with one line and leaves it where it was, with its mode: a directory
// or FIFO in the state root, a shared directory outside it, and links that lead
// out (to a legacy graph file, to a device-like file, nowhere yet).
TEST(GraphGet, AGraphPathThatIsNotAGraphOfTheStateRootIsRefusedAndLeftAsItIs) {
  seed();
  const fs::path root = jiv::env::var("JIV_STATE_DIR").value_or("");
  const fs::path outside = jiv::testing::tree() / "outside";
  fs::create_directories(outside / "shared");
  jiv::testing::write_file(outside / "legacy.json", R"({"entries":[]})");
  ASSERT_TRUE(jiv::testing::make_device_like(outside / "device"));
  fs::create_directories(root / "somedir");
  jiv::testing::write_file(root / "somedir" / "kept", "x");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0646), 0);
  fs::create_symlink(outside / "legacy.json", root / "to-file");
  fs::create_symlink(outside / "device", root / "to-device");
  fs::create_symlink(outside / "never-made", root / "dangling");
  fs::create_symlink(root / "never-made", root / "dangling-inside");
  fs::create_symlink(root / "never-made.db", root / "store-link.db");
  for (const fs::path& p : {outside, outside / "shared", root / "somedir"}) ::chmod(p.c_str(), 0755);
  for (const fs::path& p : {outside / "legacy.json", outside / "device"}) ::chmod(p.c_str(), 0646);
  auto outside_of = [&](const fs::path& p) {
    return "graph path " + p.string() + " lies outside the state root " + root.string();
  };
  auto not_a_graph = [](const fs::path& p, const char* kind) {
    return "sqlite: " + p.string() + " is " + kind + ", not a legacy graph file; refusing to retire it";
  };
  struct Case {
    fs::path path;
    std::string err;
  } cases[] = {
      {outside / "shared", outside_of(outside / "shared")},
      {root / "to-file", outside_of(root / "to-file")},
      {root / "to-device", outside_of(root / "to-device")},
      {root / "dangling", outside_of(root / "dangling")},
      {root / ".." / ".." / "outside" / "shared", outside_of(root / ".." / ".." / "outside" / "shared")},
      {root / "somedir", not_a_graph(root / "somedir", "a directory")},
      {root / "fifo", not_a_graph(root / "fifo", "a FIFO")},
      {root / "dangling-inside", not_a_graph(root / "dangling-inside", "a symbolic link")},
      {root / "store-link.db",
       "sqlite: " + (root / "store-link.db").string() + ": is a symbolic link, not a store; a store is a regular file"},
  };
  std::vector<std::optional<std::pair<unsigned, unsigned>>> before;
  for (const auto& c : cases) before.push_back(jiv::testing::entry_of(c.path));
  const fs::path watched[] = {outside, outside / "shared", outside / "legacy.json", outside / "device"};
  std::vector<std::optional<std::pair<unsigned, unsigned>>> watched_before;
  for (const auto& p : watched) watched_before.push_back(jiv::testing::entry_of(p));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.path.string());
    auto r = graph_get({"--graph", c.path.string(), "n-a1"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "jiv-agents graph-get: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(jiv::testing::entry_of(c.path), before[i]);
  }
  for (size_t i = 0; i < std::size(watched); ++i)
    EXPECT_EQ(jiv::testing::entry_of(watched[i]), watched_before[i]) << watched[i];
  EXPECT_EQ(jiv::testing::read_file(outside / "legacy.json"), R"({"entries":[]})");
  EXPECT_EQ(jiv::testing::read_file(root / "somedir" / "kept"), "x");
  for (const fs::path& p :
       {outside / "never-made", root / "never-made", root / "never-made.db", root / "backups", outside / "backups"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  EXPECT_EQ(graph_get({"--graph", jiv::graph_test::graph().string(), "n-a1"}).exit_code, 0);
}

TEST(GraphGet, DefaultGraphPathRules) {
  struct Case {
    std::optional<std::string> state, jiv_home, home;
    std::string want;
  } cases[] = {
      {"~/st", std::nullopt, "/h", "/h/st/graph.json"},
      {"/s", "/j", "/h", "/s/graph.json"},
      {"", "/j", "/h", "/j/graph.json"},
      {"~", std::nullopt, "/h", "~/graph.json"},
      {std::nullopt, std::nullopt, "/h", "/h/.jiv/graph.json"},
      {"~/st", std::nullopt, std::nullopt, "./st/graph.json"},
  };
  for (const auto& c : cases) {
    auto set = [](const char* k, const std::optional<std::string>& v) {
      if (v)
        setenv(k, v->c_str(), 1);
      else
        unsetenv(k);
    };
    set("JIV_STATE_DIR", c.state);
    set("JIV_HOME", c.jiv_home);
    set("HOME", c.home);
    EXPECT_EQ(jiv::graph_get::default_graph_path().string(), c.want);
  }
}
