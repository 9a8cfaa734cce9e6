// The note verb's graph door: its grammar and route order, every exit code,
// the thread note's result and stamps, the clear's revision guard, the writer's
// identity, and the claim-holder notice through a stand-in `mail-inject`.

#include "backlog/notes/note_cli.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "backlog/notes/internal/notice_program.h"
#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "claims/store/claim_db.h"
#include "claims/store/claims.h"
#include "graph/db/note_history.h"
#include "graph/store/graph_store.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::backlog::note_cli {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using graph_test::graph;

struct Ran {
  int code;
  std::string out, err;
};

Ran note(std::vector<std::string> words) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = run_note(words);
  std::string out = ::testing::internal::GetCapturedStdout();
  return {code, out, ::testing::internal::GetCapturedStderr()};
}

std::vector<std::string> at(std::vector<std::string> rest) {
  rest.insert(rest.begin(), {"--graph", graph().string()});
  return rest;
}

Json row(const std::string& id) {
  auto r = graph_store::read_one(graph(), id);
  EXPECT_TRUE(r && *r);
  return r && *r ? **r : Json();
}

Json thread(const std::string& id) {
  Json r = row(id);
  return r.contains("progress_notes") ? r["progress_notes"] : Json::array();
}

void seed_nodes() {
  graph_test::seed({Json::parse(R"({"id":"ab-1","title":"One"})"), Json::parse(R"({"id":"ab-2","title":"Two"})")});
}

constexpr const char* kPrefix = "jiv-agents backlog-note: ";

TEST(NoteGrammar, FaultsExitTwoWithOneLineAndWriteNothing) {
  seed_nodes();
  struct Case {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{"--graph"}, "--graph needs a path"},
      {at({"--node"}), "--node needs an id"},
      {at({"ab-1", "--body-file"}), "--body-file needs a path"},
      {at({"ab-1", "t", "--kind"}), "--kind needs a kind"},
      {at({"ab-1", "t", "--if-revision"}), "--if-revision needs a number"},
      {at({"ab-1", "t", "--self-session"}), "--self-session needs an id"},
      {at({"ab-1", "t", "--reads"}), "--reads needs JSON"},
      {at({"ab-1", "t", "--machine"}), "--machine needs a kind"},
      {at({"--resolve"}), "--resolve needs a finding id"},
      {at({"ab-1", "--block-cmd"}), "--block-cmd needs text"},
      {at({"ab-1", "--block-excerpt-file"}), "--block-excerpt-file needs a path or -"},
      {at({"--import-record"}), "--import-record needs a path or -"},
      {at({"ab-1", "t", "--if-revision", "-1"}), "bad revision: -1"},
      {at({"ab-1", "t", "--if-revision", "+"}), "bad revision: +"},
      {at({"ab-1", "t", "--if-revision", "-"}), "bad revision: -"},
      {at({"ab-1", "t", "--if-revision", ""}), "bad revision: "},
      {at({"ab-1", "t", "--if-revision", "++7"}), "bad revision: ++7"},
      {at({"ab-1", "t", "--if-revision", "18446744073709551616"}), "bad revision: 18446744073709551616"},
      {at({"ab-1", "t", "-x"}), "unknown flag -x"},
      {at({"ab-1", "t", "-"}), "unknown flag -"},
      {at({"ab-1", "t", "--kind=ruling"}), "unknown flag --kind=ruling"},
      {at({"ab-1", "t", "-JJ"}), "unknown flag -JJ"},
      // The first fault ends the parse, before any route.
      {at({"-x", "--resolve", "f-1", "--blocking"}), "unknown flag -x"},
      // Route and placement faults.
      {at({"--resolve", "f-1", "--blocking"}), "--blocking and --resolve are separate routes"},
      {at({"ab-1"}), "a note needs a body (positional, --body-file, or --stdin)"},
      {at({"ab-1", "--clear"}), "a note needs a body (positional, --body-file, or --stdin)"},
      {at({"ab-1", "--blocking"}), "a blocking finding needs a body (positional, --body-file, or --stdin)"},
      {at({"ab-1", "t", "--if-revision", "7"}),
       "--if-revision guards --clear only: a note appends to the thread and cannot conflict"},
      {at({"ab-1", "t", "--kind", "Finding"}),
       "--kind must be one of progress, finding, ruling, collision (default progress)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Ran r = note(c.words);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, kPrefix + c.message + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(thread("ab-1").size(), 0u);
  EXPECT_FALSE(fs::exists(note_history::history_path(graph())));
}

TEST(NoteGrammar, PositionalsRepeatsAndBodySources) {
  seed_nodes();
  // A third positional is ignored; --node takes the node, the first positional the body.
  ASSERT_EQ(note(at({"ab-1", "first", "ignored"})).code, 0);
  ASSERT_EQ(note(at({"--node", "ab-2", "body", "ignored"})).code, 0);
  // The last of a repeated option wins; +7 is a revision, though only --clear uses it.
  ASSERT_EQ(note(at({"ab-1", "second", "--kind", "collision", "--kind", "ruling"})).code, 0);
  testing::write_file(testing::tree() / "body.txt", "from the file\r\n");
  ASSERT_EQ(note(at({"ab-1", "--body-file", (testing::tree() / "body.txt").string(), "ignored positional"})).code, 0);
  Json one = thread("ab-1");
  ASSERT_EQ(one.size(), 3u);
  EXPECT_EQ(one[0]["text"], "first");
  EXPECT_EQ(one[1]["kind"], "ruling");
  EXPECT_EQ(one[2]["text"], "from the file");
  EXPECT_EQ(thread("ab-2")[0]["text"], "body");
  Ran missing = note(at({"ab-1", "--body-file", (testing::tree() / "none.txt").string()}));
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.err.starts_with(std::string(kPrefix) + "body file read failed: ")) << missing.err;
}

TEST(NoteRoutes, TheThreadNoteResultKeyForKeyAndItsExitCodes) {
  seed_nodes();
  Ran r = note(at({"ab-1", "  hello\r\nworld  ", "--json", "--kind", "finding", "--reads", R"({"f":1})", "--quiet",
                   "--read", "--refresh-marker"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            R"({"status":"ok","routed":"thread","node_id":"ab-1","id":"ab-1","kind":"finding","text":"hello\nworld",)"
            R"("line":"noted ab-1: finding appended to the thread; read the feed: jiv backlog note comment ab-1 --list"})"
            "\n");
  EXPECT_EQ(r.err, "");
  Json entry = thread("ab-1").back();
  EXPECT_EQ(entry["kind"], "finding");
  EXPECT_EQ(entry["reads"], Json::parse(R"({"f":1})"));
  // Reads that are not JSON are dropped; the note still lands. The plain form prints the line.
  r = note(at({"ab-1", "plain", "--reads", "{not json"}));
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "noted ab-1: progress appended to the thread; read the feed: jiv backlog note comment ab-1 --list\n");
  EXPECT_FALSE(thread("ab-1").back().contains("reads"));
  EXPECT_EQ(thread("ab-1").back()["kind"], "progress");

  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err;
  } cases[] = {
      {at({"zz-9", "t"}), 1, "Error: no node resolves to 'zz-9'\n"},
      {at({"ab-1", " \r\n "}), 1, "Error: note text is empty\n"},
      {at({"ab-1", "t", "--replace"}), 3,
       std::string(kPrefix) +
           "--replace is retired: a note appends to the thread and cannot clobber anything. Read the feed: jiv "
           "backlog note comment ab-1 --list\n"},
      // The routes not built here refuse once the route order reaches them, writing nothing.
      {at({"--resolve", "f-1", "--import-record", "-"}), 1,
       std::string(kPrefix) + "the --resolve route is not built into this jiv-agents yet\n"},
      {at({"--import-record", "rec.json"}), 1,
       std::string(kPrefix) + "the --import-record route is not built into this jiv-agents yet\n"},
      {at({"ab-1", "t", "--blocking", "--machine", "k"}), 1,
       std::string(kPrefix) + "the --blocking route is not built into this jiv-agents yet\n"},
      {at({"ab-1", "t", "--machine", "k", "--clear"}), 1,
       std::string(kPrefix) + "the --machine route is not built into this jiv-agents yet\n"},
      {at({"ab-1", "t", "--wave"}), 1, std::string(kPrefix) + "the --wave route is not built into this jiv-agents yet\n"},
      {at({"zz-9", "t", "--wave"}), 1, "Error: no node resolves to 'zz-9'\n"},
  };
  const std::size_t before = thread("ab-1").size();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Ran k = note(c.words);
    EXPECT_EQ(k.code, c.code);
    EXPECT_EQ(k.err, c.err);
    EXPECT_EQ(k.out, "");
  }
  EXPECT_EQ(thread("ab-1").size(), before);
}

TEST(NoteRoutes, AGraphThatCannotBeReadIsExitFive) {
  // A directory where the database file belongs.
  fs::path broken = testing::tree() / "broken/graph.json";
  fs::create_directories(broken.parent_path() / "graph.db");
  Ran r = note({"--graph", broken.string(), "ab-1", "t"});
  EXPECT_EQ(r.code, 5);
  EXPECT_TRUE(r.err.starts_with(std::string(kPrefix) + "graph read failed: ")) << r.err;
}

TEST(NoteRoutes, StdinWinsOverTheBodyFile) {
  seed_nodes();
  fs::path in = testing::tree() / "stdin.txt";
  testing::write_file(in, "from stdin\n");
  testing::write_file(testing::tree() / "body.txt", "from the file");
  int saved = dup(STDIN_FILENO);
  FILE* f = std::fopen(in.c_str(), "r");
  ASSERT_NE(f, nullptr);
  dup2(fileno(f), STDIN_FILENO);
  Ran r = note(at({"ab-1", "--body-file", (testing::tree() / "body.txt").string(), "--stdin"}));
  dup2(saved, STDIN_FILENO);
  close(saved);
  std::fclose(f);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(thread("ab-1").back()["text"], "from stdin");
}

TEST(NoteClear, TheGuardLetsTheWriterOrTheNamedRevisionClear) {
  graph_test::seed({
      Json::parse(R"({"id":"ab-1","title":"T","current_state":{"body":"mine","revision":4,"source_session_id":"s-A"}})"),
      Json::parse(R"({"id":"ab-2","title":"T","current_state":{"body":"anon","revision":2}})"),
      Json::parse(R"({"id":"ab-3","title":"T","current_state":{"body":"theirs","revision":6,"source_session_id":"s-B"}})"),
      Json::parse(R"({"id":"ab-4","title":"T"})"),
  });
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err;
    bool cleared;
  } cases[] = {
      // Another session, or the caller naming itself over a state written by none: refused.
      {at({"ab-1", "x", "--clear", "--self-session", "s-Z"}), 3,
       "Error: note --clear refused: current state on ab-1 is revision 4, written by session s-A. Nothing was "
       "cleared. Pass --if-revision 4 to clear it deliberately.\n",
       false},
      {at({"ab-1", "x", "--clear"}), 3,
       "Error: note --clear refused: current state on ab-1 is revision 4, written by session s-A. Nothing was "
       "cleared. Pass --if-revision 4 to clear it deliberately.\n",
       false},
      {at({"ab-2", "x", "--clear", "--self-session", "s-Z"}), 3,
       "Error: note --clear refused: current state on ab-2 is revision 2, written by session an unknown session. "
       "Nothing was cleared. Pass --if-revision 2 to clear it deliberately.\n",
       false},
      {at({"ab-1", "x", "--clear", "--self-session", "s-Z", "--if-revision", "3"}), 3,
       "Error: note --clear refused: current state on ab-1 is revision 4, written by session s-A. Nothing was "
       "cleared. Pass --if-revision 4 to clear it deliberately.\n",
       false},
      // The writer itself, but naming a revision that is not current: the conflict.
      {at({"ab-1", "x", "--clear", "--self-session", "s-A", "--if-revision", "9"}), 3,
       std::string(kPrefix) +
           "state conflict: current revision 4 != submitted 9; re-read with `jiv backlog get <node>` and resubmit\n",
       false},
      {at({"ab-1", "x", "--clear", "--self-session", "s-A"}), 0, "", true},
      {at({"ab-2", "x", "--clear"}), 0, "", true},
      {at({"ab-3", "x", "--clear", "--if-revision", "+6"}), 0, "", true},
      {at({"ab-4", "x", "--clear"}), 0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    bool had = row(c.words[2]).contains("current_state");
    Ran r = note(c.words);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(row(c.words[2]).contains("current_state"), had && !c.cleared);
    if (c.code == 0) {
      EXPECT_EQ(r.out, "cleared " + c.words[2] + ": current state cleared\n");
    }
  }
  // Each cleared state went to the journal; the node's thread got nothing.
  auto journal = note_history::read(graph(), std::nullopt, 0, 100);
  ASSERT_OK(journal);
  EXPECT_EQ(journal->total, 3u);
  EXPECT_EQ(journal->records[0]["reason"], "state_cleared");
  EXPECT_EQ(thread("ab-1").size(), 0u);
}

TEST(NoteClear, TheJsonFormNamesTheRevision) {
  graph_test::seed({Json::parse(R"({"id":"ab-1","title":"T","current_state":{"body":"b","revision":5}})")});
  Ran r = note(at({"ab-1", "x", "--clear", "-J"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"status":"ok","routed":"clear","node_id":"ab-1","revision":5})"
                   "\n");
}

// ---- identity and notice ----------------------------------------------------------

constexpr const char* kSession = "0199aaaa-bbbb-7ccc-8ddd-eeeeffff0001";

void hold(const std::string& key, const std::string& holder, std::optional<std::string> harness,
          const std::string& session) {
  claims::AcquireOpts opts;
  opts.identity = claims::Identity{session, std::move(harness)};
  opts.pid = getpid();
  opts.host = "h";
  ASSERT_TRUE(claims::acquire(key, holder, opts).acquired());
}

TEST(NoteIdentity, SessionHarnessAgentNameAndWorkingNode) {
  testing::EnvScope name("JIV_AGENT_NAME", std::string("   "));
  hold("node:ab-7", "spawn-handover:", std::string("codex"), kSession);
  hold("node:ab-8", "spawn-handover:scout-3", std::string("codex"), "another-session-aaaaaaaaaaaaaaaaaaaa");
  const std::optional<std::string> resolved(kSession), codex("codex");
  // An empty --self-session leaves the resolved session; a blank agent name keeps the claim's.
  CommentIdentity id = comment_identity_from(std::string(""), resolved, codex);
  EXPECT_EQ(id.session_id, resolved);
  EXPECT_EQ(id.harness, codex);
  EXPECT_EQ(id.working_node, std::optional<std::string>("ab-7"));
  EXPECT_EQ(id.agent_name, std::optional<std::string>(""));
  EXPECT_EQ(id.model, std::nullopt);
  // --self-session names the session the claims are searched for; the harness stays the resolved one.
  id = comment_identity_from(std::string("another-session-aaaaaaaaaaaaaaaaaaaa"), resolved, codex);
  EXPECT_EQ(id.working_node, std::optional<std::string>("ab-8"));
  EXPECT_EQ(id.agent_name, std::optional<std::string>("scout-3"));
  EXPECT_EQ(id.harness, codex);
  {
    testing::EnvScope named("JIV_AGENT_NAME", std::string(" lead-1 "));
    EXPECT_EQ(comment_identity_from(std::nullopt, resolved, codex).agent_name, std::optional<std::string>("lead-1"));
  }
  id = comment_identity_from(std::string("holds-nothing-aaaaaaaaaaaaaaaaaaaaaa"), std::nullopt, std::string(""));
  EXPECT_EQ(id.working_node, std::nullopt);
  EXPECT_EQ(id.agent_name, std::nullopt);
  EXPECT_EQ(id.harness, std::nullopt);
  // No session at all: no claim is looked at.
  id = comment_identity_from(std::nullopt, std::string(""), codex);
  EXPECT_EQ(id.session_id, std::nullopt);
  EXPECT_EQ(id.working_node, std::nullopt);
}

TEST(NoteIdentity, TheThreadNoteCarriesTheWriter) {
  seed_nodes();
  testing::EnvScope name("JIV_AGENT_NAME", std::string("scribe"));
  hold("node:ab-2", "worker", std::string("codex"), kSession);
  ASSERT_EQ(note(at({"ab-1", "stamped", "--self-session", kSession})).code, 0);
  Json entry = thread("ab-1").back();
  EXPECT_EQ(entry["source_session_id"], kSession);
  EXPECT_EQ(entry["agent_name"], "scribe");
  EXPECT_EQ(entry["working_node"], "ab-2");
}

struct StandIn {
  fs::path dir = testing::tree() / "notice";
  StandIn() {
    fs::create_directories(dir);
    fs::path prog = dir / "jiv-agents";
    testing::write_file(prog, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (dir / "argv.tmp").string() + "\"\ncat > \"" +
                                  (dir / "stdin.tmp").string() + "\"\nmv \"" + (dir / "argv.tmp").string() + "\" \"" +
                                  (dir / "argv").string() + "\"\nmv \"" + (dir / "stdin.tmp").string() + "\" \"" +
                                  (dir / "stdin").string() + "\"\n");
    fs::permissions(prog, fs::perms::owner_all);
    internal::set_notice_program(prog);
  }
  ~StandIn() { internal::set_notice_program(std::nullopt); }
  bool delivered() { return testing::eventually([&] { return fs::exists(dir / "stdin"); }); }
};

TEST(NoteNotice, TheLiveHolderIsSentThePointer) {
  StandIn s;
  hold("node:ab-1", "spawn-handover:lead:" + std::string(kSession), std::nullopt, kSession);
  auto sent = notice_holder("ab-1", "look at ab-1");
  EXPECT_EQ(sent, std::optional<std::string>("pointer sent to spawn-handover:lead:" + std::string(kSession)));
  ASSERT_TRUE(s.delivered());
  // The recipient is the holder after its last ":"; a claim without a harness goes to claude.
  EXPECT_EQ(testing::read_file(s.dir / "argv"),
            "mail-inject\n--session\n" + std::string(kSession) + "\n--harness\nclaude\n--sender\nnote\n");
  EXPECT_EQ(testing::read_file(s.dir / "stdin"), "look at ab-1");
}

TEST(NoteNotice, NoLiveHolderNoNotice) {
  StandIn s;
  EXPECT_EQ(notice_holder("ab-1", "p"), std::nullopt);
  hold("node:ab-2", "worker", std::string("codex"), kSession);
  {
    // A lease that lapsed: the claim is stale.
    auto db = claim_store::database_path(std::nullopt);
    ASSERT_TRUE(db);
    auto conn = store_conn::open_write(*db);
    ASSERT_OK(conn);
    ASSERT_OK(conn->run("UPDATE claims SET expires_at = ?1 WHERE key = 'node:ab-2'",
                        static_cast<std::int64_t>(time_text::now_epoch_ms()) - 1));
  }
  EXPECT_EQ(notice_holder("ab-2", "p"), std::nullopt);
  EXPECT_FALSE(fs::exists(s.dir / "argv"));
}

TEST(NoteNotice, TheHoldersHarnessIsUsed) {
  StandIn s;
  hold("node:ab-3", "builder", std::string("codex"), kSession);
  EXPECT_EQ(notice_holder("ab-3", "p"), std::optional<std::string>("pointer sent to builder"));
  ASSERT_TRUE(s.delivered());
  EXPECT_EQ(testing::read_file(s.dir / "argv"), "mail-inject\n--session\nbuilder\n--harness\ncodex\n--sender\nnote\n");
}

}  // namespace
}  // namespace jiv::backlog::note_cli
