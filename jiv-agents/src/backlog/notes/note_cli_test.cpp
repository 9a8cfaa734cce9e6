// The note verb's graph door: its grammar and route order, every exit code,
// the thread note's result and stamps, the clear's revision guard, the writer's
// identity, and the claim-holder notice through a stand-in `mail-inject`.

#include "backlog/notes/note_cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "backlog/notes/internal/notice_program.h"
#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "claims/store/claim_db.h"
#include "claims/store/claims.h"
#include "graph/api/typed_api.h"
#include "graph/db/graph_meta.h"
#include "graph/db/note_history.h"
#include "graph/store/graph_db.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "loopcheck/reads/bounded_run.h"
#include "os/safe_read/safe_read.h"
#include "graph/store/graph_store.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::backlog::note_cli {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using graph_test::graph;

// The outcome of one in-process call of a verb: its exit code and what it wrote to each stream.
// The streams stay apart so a test can demand that a refusal leaves standard output empty.
struct Ran {
  int code;
  std::string out, err;
};

// Runs the verb in this process with both streams redirected by googletest's capture. A capture
// must be ended before the next one starts, so the two getters run on every call, whatever the
// exit code; stdout is taken first and stderr last.
Ran note(std::vector<std::string> words) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = run_note(words);
  std::string out = ::testing::internal::GetCapturedStdout();
  return {code, out, ::testing::internal::GetCapturedStderr()};
}

// Puts the test graph in front of a case's words. Since this adds exactly two words, a node id
// given first ends up at index 2, which the clear test relies on when it reads `c.words[2]`.
std::vector<std::string> at(std::vector<std::string> rest) {
  rest.insert(rest.begin(), {"--graph", graph().string()});
  return rest;
}

// Reads one stored node straight from the store, not through the verb. The outer result says
// whether the read worked, the inner one whether the node exists; if either fails, the test is
// marked failed and a null value comes back instead of a bad dereference.
Json row(const std::string& id) {
  auto r = graph_store::read_one(graph(), id);
  EXPECT_TRUE(r && *r);
  return r && *r ? **r : Json();
}

// A node that has had no note may lack `progress_notes` altogether. Returning an empty array for
// it lets callers compare `size()` with 0 without asking whether the key exists.
Json thread(const std::string& id) {
  Json r = row(id);
  return r.contains("progress_notes") ? r["progress_notes"] : Json::array();
}

// Both nodes start with no thread and no current state, so any entry, state or marker a test finds
// later came from its own calls.
void seed_nodes() {
  graph_test::seed({Json::parse(R"({"id":"ab-1","title":"One"})"), Json::parse(R"({"id":"ab-2","title":"Two"})")});
}

// Starts the faults the verb words itself. Other refusals in these tables begin with "Error: "
// instead, so each expected text spells out which form it has. As a plain `const char*` it needs a
// `std::string` on one side before it can be joined to a literal.
constexpr const char* kPrefix = "jiv-agents backlog-note: ";

// The table runs from options without their value, through bad revisions and unknown flags, to
// faults of route and placement. 18446744073709551616 is 2^64, one more than an unsigned 64-bit
// number holds, so it is refused rather than wrapped to 0. `--clear` on its own still asks for a
// body, which is why the clear tests pass a dummy "x". Kinds are case-sensitive: "Finding" is
// refused.
TEST(NoteGrammar, FaultsExitTwoWithOneLineAndWriteNothing) {
  seed_nodes();
  struct Case {
    std::vector<std::string> words;
    // Holds the bare message. The loop adds the prefix and one line feed and compares for
    // equality, so a second line or a usage text on stderr would fail the case.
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
  // One check after the loop covers the whole table: the cases share the graph, so a note written
  // by a case on ab-1 would still be there. The history journal must not even have been created.
  EXPECT_EQ(thread("ab-1").size(), 0u);
  EXPECT_FALSE(fs::exists(note_history::history_path(graph())));
}

TEST(NoteGrammar, PositionalsRepeatsAndBodySources) {
  seed_nodes();
  // A third positional is ignored; --node takes the node, the first positional the body.
  ASSERT_EQ(note(at({"ab-1", "first", "ignored"})).code, 0);
  // With `--node` given, the positionals shift by one: "body" is the text here, whereas in the
  // call before it the first positional was the node and the second the text.
  ASSERT_EQ(note(at({"--node", "ab-2", "body", "ignored"})).code, 0);
  // The last of a repeated option wins; +7 is a revision, though only --clear uses it.
  ASSERT_EQ(note(at({"ab-1", "second", "--kind", "collision", "--kind", "ruling"})).code, 0);
  // The file ends in CR LF while the stored text is expected without it, so this also pins that
  // the line ending is stripped from a body read from a file.
  testing::write_file(testing::tree() / "body.txt", "from the file\r\n");
  ASSERT_EQ(note(at({"ab-1", "--body-file", (testing::tree() / "body.txt").string(), "ignored positional"})).code, 0);
  Json one = thread("ab-1");
  // Three notes went to ab-1 in this order: "first", "second", and the file's text. Index 1
  // therefore carries the last `--kind` given, "ruling", and index 2 shows that `--body-file` beat
  // the spare positional.
  ASSERT_EQ(one.size(), 3u);
  EXPECT_EQ(one[0]["text"], "first");
  EXPECT_EQ(one[1]["kind"], "ruling");
  EXPECT_EQ(one[2]["text"], "from the file");
  EXPECT_EQ(thread("ab-2")[0]["text"], "body");
  // A body file that cannot be read exits 1, not 2: the words were well formed and the failure
  // came while carrying them out. The text after the prefix is left open, as it describes the
  // failed read.
  Ran missing = note(at({"ab-1", "--body-file", (testing::tree() / "none.txt").string()}));
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.err.starts_with(std::string(kPrefix) + "body file read failed: ")) << missing.err;
}

TEST(NoteRoutes, TheThreadNoteResultKeyForKeyAndItsExitCodes) {
  seed_nodes();
  // The body has outer blanks and a CR LF inside; the result shows it trimmed and with a plain LF,
  // "hello\nworld". `--quiet`, `--read` and `--refresh-marker` are accepted and leave no trace in
  // the output or on stderr.
  Ran r = note(at({"ab-1", "  hello\r\nworld  ", "--json", "--kind", "finding", "--reads", R"({"f":1})", "--quiet",
                   "--read", "--refresh-marker"}));
  ASSERT_EQ(r.code, 0) << r.err;
  // Compared as text rather than parsed, so the order of the keys and the compact spacing are part
  // of what is checked. Inside the raw string `\n` is the two-character JSON escape, while the
  // last literal adds the real line feed.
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

  // Exit 1 stands here for an unknown node or finding or an empty text, 2 for words that do not
  // fit the route, and 3 for the retired `--replace`. Where two routes are named at once, the
  // expected message tells which one was taken: "unknown finding nope" shows `--resolve` ran and
  // the record on standard input was not asked for.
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
      // The route order: --resolve before --import-record, --blocking before --machine, body checks before writes.
      {at({"--resolve", "nope", "--import-record", "-"}), 1, std::string(kPrefix) + "unknown finding nope\n"},
      {at({"ab-1", "--machine", "k"}), 2, std::string(kPrefix) + "machine/wave records need a body\n"},
      {at({"ab-1", "--wave"}), 2, std::string(kPrefix) + "machine/wave records need a body\n"},
      {at({"ab-1", "--blocking", "--machine", "k"}), 2,
       std::string(kPrefix) + "a blocking finding needs a body (positional, --body-file, or --stdin)\n"},
      {at({"zz-9", "t", "--wave"}), 1, "Error: no node resolves to 'zz-9'\n"},
  };
  // Taken after the two successful notes above, so it is 2 and not 0; the refusals must leave it
  // there.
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
  // The store lives in `graph.db` beside the named `graph.json`. Creating a directory under that
  // name makes opening the database fail, which is a different case from a graph that does not
  // exist yet.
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
  // Keeps a duplicate of the real standard input, because `dup2` below closes descriptor 0 before
  // reusing it.
  int saved = dup(STDIN_FILENO);
  FILE* f = std::fopen(in.c_str(), "r");
  ASSERT_NE(f, nullptr);
  dup2(fileno(f), STDIN_FILENO);
  Ran r = note(at({"ab-1", "--body-file", (testing::tree() / "body.txt").string(), "--stdin"}));
  // Put back before the first assertion on the result. A failing `ASSERT` returns from the test at
  // once and would otherwise leave the file as standard input for the tests that follow in this
  // process.
  dup2(saved, STDIN_FILENO);
  close(saved);
  std::fclose(f);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(thread("ab-1").back()["text"], "from stdin");
}

// Two checks stand in a row. The guard lets a clear through when the caller's session equals the
// state's writer, no session on both sides counting as equal, or when `--if-revision` names the
// current revision. A caller past the guard as the writer may still name a wrong revision, and
// then gets the state conflict. Both refusals exit 3 but with different texts: s-Z with 3 against
// revision 4 is stopped by the guard, s-A with 9 by the conflict.
TEST(NoteClear, TheGuardLetsTheWriterOrTheNamedRevisionClear) {
  // The four nodes cover the writers the guard can meet: session s-A at revision 4, no recorded
  // writer at revision 2, session s-B at revision 6, and no current state at all.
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
    // Whether this call removes a state, which is not the same as exit 0: ab-4 has nothing to
    // clear, succeeds, and keeps this false.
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
  // The cases depend on their order. The refused calls on ab-1 and ab-2 come before the ones that
  // clear them, so each refusal meets a state still in place at its first revision.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    // Read before the call so the check after it can be worked out: a state should remain if there
    // was one and this case does not clear it. For ab-4 that gives false before and after.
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
  // Three states were cleared, on ab-1, ab-2 and ab-3. The refusals and the clear of the stateless
  // ab-4 add no record.
  EXPECT_EQ(journal->total, 3u);
  EXPECT_EQ(journal->records[0]["reason"], "state_cleared");
  EXPECT_EQ(thread("ab-1").size(), 0u);
}

TEST(NoteClear, TheJsonFormNamesTheRevision) {
  graph_test::seed({Json::parse(R"({"id":"ab-1","title":"T","current_state":{"body":"b","revision":5}})")});
  // `-J` is the short form of `--json`. The state has no recorded writer and the call names no
  // session, so the guard lets it pass, and the result reports 5, the revision the cleared state
  // had.
  Ran r = note(at({"ab-1", "x", "--clear", "-J"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"status":"ok","routed":"clear","node_id":"ab-1","revision":5})"
                   "\n");
}

// ---- identity and notice ----------------------------------------------------------

constexpr const char* kSession = "0199aaaa-bbbb-7ccc-8ddd-eeeeffff0001";

// Takes a claim the way a running agent would. The pid is this test process, which is alive for as
// long as the test runs. `holder` is the label on the claim and `session` the identity behind it;
// the tests set them apart to show which of the two a rule reads. A failed `ASSERT` here leaves
// this helper but not the calling test.
void hold(const std::string& key, const std::string& holder, std::optional<std::string> harness,
          const std::string& session) {
  claims::AcquireOpts opts;
  opts.identity = claims::Identity{session, std::move(harness)};
  opts.pid = getpid();
  opts.host = "h";
  ASSERT_TRUE(claims::acquire(key, holder, opts).acquired());
}

TEST(NoteIdentity, SessionHarnessAgentNameAndWorkingNode) {
  // Pins the variable for the whole test, so a name set in the developer's own environment cannot
  // leak in, and its blank value exercises the fallback to the claim's name.
  testing::EnvScope name("JIV_AGENT_NAME", std::string("   "));
  // Nothing follows the colon, so the name taken from this claim is an empty string, which is a
  // value and not the same as no name; the check on `agent_name` below tells the two apart. The
  // second claim yields "scout-3".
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
    // A name with real characters outranks the claim's and is trimmed: " lead-1 " becomes
    // "lead-1". The inner scope ends with the block, so the calls after it see the blank value
    // again.
    testing::EnvScope named("JIV_AGENT_NAME", std::string(" lead-1 "));
    EXPECT_EQ(comment_identity_from(std::nullopt, resolved, codex).agent_name, std::optional<std::string>("lead-1"));
  }
  // A session that holds no claim gives neither a working node nor a name, and an empty resolved
  // harness is treated as none rather than stored as "".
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
  // The session holds ab-2 while the note goes to ab-1, so the stamped `working_node` can be told
  // from the note's own target. The holder "worker" carries no spawn-handover name, which leaves
  // the environment's "scribe" to be used.
  hold("node:ab-2", "worker", std::string("codex"), kSession);
  ASSERT_EQ(note(at({"ab-1", "stamped", "--self-session", kSession})).code, 0);
  Json entry = thread("ab-1").back();
  EXPECT_EQ(entry["source_session_id"], kSession);
  EXPECT_EQ(entry["agent_name"], "scribe");
  EXPECT_EQ(entry["working_node"], "ab-2");
}

// Replaces the program that carries a notice with a shell script that records how it was called:
// its arguments, one a line, in `argv`, and its standard input in `stdin`. The override is
// process-wide, so an object of this type must outlive the calls it is meant to catch.
struct StandIn {
  fs::path dir = testing::tree() / "notice";
  StandIn() {
    fs::create_directories(dir);
    fs::path prog = dir / "jiv-agents";
    // Both records are written under temporary names and then renamed, so a reader does not see a
    // half-written file. `stdin` is renamed last, hence once it exists `argv` is complete as well;
    // swapping the two `mv` commands would break the tests that wait on `stdin` and then read
    // `argv`.
    testing::write_file(prog, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (dir / "argv.tmp").string() + "\"\ncat > \"" +
                                  (dir / "stdin.tmp").string() + "\"\nmv \"" + (dir / "argv.tmp").string() + "\" \"" +
                                  (dir / "argv").string() + "\"\nmv \"" + (dir / "stdin.tmp").string() + "\" \"" +
                                  (dir / "stdin").string() + "\"\n");
    fs::permissions(prog, fs::perms::owner_all);
    internal::set_notice_program(prog);
  }
  // Takes the override away again, so that a later test does not start a script belonging to this
  // one.
  ~StandIn() { internal::set_notice_program(std::nullopt); }
  // Polls, since `notice_holder` returns without waiting for the program it started. Reading the
  // recorded files before this is true would race with the script.
  bool delivered() { return testing::eventually([&] { return fs::exists(dir / "stdin"); }); }
};

TEST(NoteNotice, TheLiveHolderIsSentThePointer) {
  StandIn s;
  // The label has two colons, and the part after the last is the session id, so that part becomes
  // `--session`. The returned sentence still names the whole label.
  hold("node:ab-1", "spawn-handover:lead:" + std::string(kSession), std::nullopt, kSession);
  auto sent = notice_holder("ab-1", "look at ab-1");
  EXPECT_EQ(sent, std::optional<std::string>("pointer sent to spawn-handover:lead:" + std::string(kSession)));
  ASSERT_TRUE(s.delivered());
  // The recipient is the holder after its last ":"; a claim without a harness goes to claude.
  EXPECT_EQ(testing::read_file(s.dir / "argv"),
            "mail-inject\n--session\n" + std::string(kSession) + "\n--harness\nclaude\n--sender\nnote\n");
  // The pointer travels on standard input, not among the arguments, and arrives without an added
  // line feed.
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
    // Moves the lease's end to one millisecond before now, which makes the claim stale at once
    // without waiting for a real lease to run out.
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
  // A label without a colon is the recipient as a whole: "builder" is passed, not `kSession`,
  // although the claim records that session too.
  EXPECT_EQ(testing::read_file(s.dir / "argv"), "mail-inject\n--session\nbuilder\n--harness\ncodex\n--sender\nnote\n");
}

// Standard input for the verb for one call.
struct Stdin {
  // Initialised before the constructor's body runs, so it duplicates the real standard input
  // before `dup2` replaces it.
  int saved = dup(STDIN_FILENO);
  explicit Stdin(const std::string& text) {
    fs::path in = testing::tree() / "stdin.feed";
    testing::write_file(in, text);
    int fd = ::open(in.c_str(), O_RDONLY);
    dup2(fd, STDIN_FILENO);
    ::close(fd);
  }
  // Restoring in the destructor holds even when an assertion leaves the scope early. Callers put
  // the object in a block of its own, so the swap ends right after the one call.
  ~Stdin() {
    dup2(saved, STDIN_FILENO);
    ::close(saved);
  }
};

// Counts matches of the needle in the journal text for the two finding events. The search resumes
// one character after each match begins, so a needle appearing twice in a line counts twice.
// "review_finding" is also a part of "review_finding_resolved"; callers that want one event quote
// the full name.
std::size_t lines_with(const fs::path& journal, const std::string& needle) {
  std::size_t n = 0, at = 0;
  std::string text = event_store::journal_text(journal, {"review_finding", "review_finding_resolved"});
  while ((at = text.find(needle, at)) != std::string::npos) ++n, ++at;
  return n;
}

fs::path project_journal() { return paths::events_path(fs::current_path()); }
fs::path global_journal() { return *loopcheck::default_global_events_path(); }

TEST(NoteFindings, RaisedWithOrWithoutAnExcerptJournaledTwiceAndPointed) {
  seed_nodes();
  fs::path excerpt = testing::tree() / "excerpt.txt";
  testing::write_file(excerpt, "build log tail");
  // No claim exists on ab-1 yet, so there is no reader to notify: `delivery` is null and the line
  // says the finding gates the next worker.
  Ran r = note(at({"ab-1", "tests fail", "--blocking", "--block-cmd", "make test", "--block-excerpt-file",
                   excerpt.string(), "--self-session", "ses-a", "--json"}));
  ASSERT_EQ(r.code, 0) << r.err;
  Json out = Json::parse(r.out);
  std::string id = out["finding_id"].get<std::string>();
  // Collects the keys in the order the parsed object yields them, so the comparison pins the order
  // of the result's fields as well as their names.
  std::vector<std::string> keys;
  for (auto& [k, v] : out.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "routed", "finding_id", "node_id", "version", "delivery",
                                            "pointer", "line"}));
  EXPECT_EQ(out["routed"], "finding");
  EXPECT_EQ(out["delivery"], nullptr);
  EXPECT_EQ(out["pointer"], "finding " + id + " on ab-1: blocking. Read: jiv backlog notes findings ab-1. Clear: jiv "
                                              "backlog note --resolve " + id);
  EXPECT_EQ(out["line"], "recorded " + id + " on ab-1; no live reader, it gates the next worker");
  auto found = api::findings(graph(), std::string("ab-1"), true);
  ASSERT_OK(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().block_excerpt, std::optional<std::string>("build log tail"));
  EXPECT_EQ(found->front().block_cmd, std::optional<std::string>("make test"));
  EXPECT_EQ(found->front().source_session_id, std::optional<std::string>("ses-a"));
  // Guards the two counts that follow. If both paths led to one file, a count of 1 in each would
  // not show that the event had been written to both journals.
  ASSERT_FALSE(paths::components_equal(project_journal(), global_journal()));
  EXPECT_EQ(lines_with(project_journal(), "\"finding_id\":\"" + id + "\",\"node_id\":\"ab-1\""), 1u);
  EXPECT_EQ(lines_with(global_journal(), "\"finding_id\":\"" + id + "\",\"node_id\":\"ab-1\""), 1u);

  // The body from standard input consumes it: an excerpt of "-" is then empty.
  {
    Stdin in("from stdin");
    r = note(at({"ab-2", "--blocking", "--stdin", "--block-excerpt-file", "-"}));
  }
  ASSERT_EQ(r.code, 0) << r.err;
  found = api::findings(graph(), std::string("ab-2"), true);
  ASSERT_OK(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().body, "from stdin");
  // Accepts an excerpt that is absent as well as one that is empty, as either means that nothing
  // was left on standard input to read.
  EXPECT_EQ(found->front().block_excerpt.value_or(""), "");
  EXPECT_TRUE(r.out.starts_with("recorded ")) << r.out;

  // A live holder is sent the pointer, and the line says so.
  StandIn s;
  // The first finding on ab-1 was raised before this claim and found nobody; the same node now has
  // a holder, so the two outputs differ by the claim alone.
  hold("node:ab-1", "worker", std::string("codex"), kSession);
  r = note(at({"ab-1", "second", "--blocking"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("; pointer sent to worker\n")) << r.out;
  ASSERT_TRUE(s.delivered());
  EXPECT_TRUE(testing::read_file(s.dir / "stdin").starts_with("finding "));
}

TEST(NoteFindings, AJournalThatCannotBeWrittenLeavesTheFindingAndExitZero) {
  seed_nodes();
  // Directories where both journals belong: neither append can land.
  fs::create_directories(global_journal());
  fs::create_directories(project_journal());
  // The finding in the graph store is what counts, and the journals are told of it afterwards.
  // Their failure therefore changes neither the exit code nor the printed line.
  Ran r = note(at({"ab-1", "gate", "--blocking"}));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("recorded ")) << r.out;
  auto found = api::findings(graph(), std::string("ab-1"), true);
  ASSERT_OK(found);
  EXPECT_EQ(found->size(), 1u);
}

TEST(NoteFindings, RefusalsWriteNothing) {
  seed_nodes();
  struct Case {
    std::vector<std::string> words;
    std::string err_start;
  } cases[] = {
      {at({"ab-1", "b", "--blocking", "--block-excerpt-file", (testing::tree() / "missing").string()}),
       std::string(kPrefix) + "excerpt file read failed: "},
      // A directory is no regular file.
      {at({"ab-1", "b", "--blocking", "--block-excerpt-file", testing::tree().string()}),
       std::string(kPrefix) + "excerpt file read failed: "},
      {at({"ab-1", "   ", "--blocking"}), std::string(kPrefix) + "finding body is empty"},
  };
  fs::path big = testing::tree() / "big.txt";
  // One byte past `kMiB`, the smallest size that must be refused. The case is kept out of the
  // table because the file is created after the table has been built.
  testing::write_file(big, std::string(safe_read::kMiB + 1, 'x'));
  for (const auto& c : cases) {
    Ran r = note(c.words);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
  }
  Ran r = note(at({"ab-1", "b", "--blocking", "--block-excerpt-file", big.string()}));
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with(std::string(kPrefix) + "excerpt file read failed: ")) << r.err;
  // Asked with no node named, so a finding that landed on a node other than ab-1 would show up
  // here too.
  auto found = api::findings(graph(), std::nullopt, false);
  ASSERT_OK(found);
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(lines_with(global_journal(), "review_finding"), 0u);
}

TEST(NoteFindings, ResolveTwiceThenUnknown) {
  seed_nodes();
  Ran r = note(at({"ab-1", "gate", "--blocking", "--json"}));
  ASSERT_EQ(r.code, 0) << r.err;
  std::string id = Json::parse(r.out)["finding_id"].get<std::string>();
  // A node and a body given with --resolve are ignored.
  r = note(at({"ab-2", "ignored", "--resolve", id, "--self-session", "ses-b", "--json"}));
  ASSERT_EQ(r.code, 0) << r.err;
  Json out = Json::parse(r.out);
  EXPECT_EQ(out["routed"], "resolve");
  EXPECT_EQ(out["resolve_status"], "resolved");
  // Kept from the first resolve. The second one must print this same time, which shows that it
  // reports the stored moment and does not stamp a new one.
  std::string at_time = out["resolved_at"].get<std::string>();
  EXPECT_EQ(out["line"], "resolved " + id + ": resolved (at " + at_time + ")");
  r = note(at({"--resolve", id}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "resolved " + id + ": already_resolved (at " + at_time + ")\n");
  EXPECT_EQ(thread("ab-2").size(), 0u);
  // Both calls leave an event, the repeat included; the next check tells them apart, with one of
  // the two carrying "already_resolved".
  EXPECT_EQ(lines_with(global_journal(), "\"review_finding_resolved\""), 2u);
  EXPECT_EQ(lines_with(global_journal(), "\"status\":\"already_resolved\""), 1u);
}

TEST(NoteHistory, TheRecordItsCapAndTheRefreshMarker) {
  seed_nodes();
  // 5000 characters of two bytes each are within the cap; 5001 of one byte are not.
  std::string wide;
  // The cap counts characters and not bytes: this text takes 10000 bytes in UTF-8 and passes,
  // while 5001 ASCII characters, about half as many bytes, are refused.
  for (int i = 0; i < 5000; ++i) wide += "é";
  Ran r = note(at({"ab-1", wide, "--machine", "probe", "--self-session", "ses-h", "--json"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"status":"ok","routed":"history","node_id":"ab-1","revision":0})"
                   "\n");
  r = note(at({"ab-1", std::string(5001, 'x'), "--machine", "probe"}));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, std::string(kPrefix) + "history-only prose is capped at 5000 characters\n");
  // Whitespace only is accepted and records an empty body; --wave alone records a null kind and marks the row.
  r = note(at({"ab-2", "  \n ", "--wave"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "recorded ab-2: history\n");
  // The marker belongs to `--wave`. The machine record on ab-1 went through the same history route
  // and leaves its row unmarked.
  EXPECT_EQ(row("ab-2").value("state_needs_refresh", false), true);
  EXPECT_FALSE(row("ab-1").contains("state_needs_refresh"));
  auto page = note_history::read(graph(), std::nullopt, 0, 10);
  ASSERT_OK(page);
  // Three calls were made, but the one over the cap left no record. The prior revision of 0 below
  // fits a node that has no current state.
  ASSERT_EQ(page->records.size(), 2u);
  const auto& first = page->records[0];
  EXPECT_EQ(first["node_id"], "ab-1");
  EXPECT_EQ(first["reason"], "machine_record");
  EXPECT_EQ(first["prior_revision"], 0);
  EXPECT_EQ(first["position"], nullptr);
  EXPECT_EQ(first["original"]["kind"], "probe");
  EXPECT_EQ(first["original"]["body"], wide);
  EXPECT_EQ(first["source_session_id"], "ses-h");
  EXPECT_EQ(page->records[1]["original"]["kind"], nullptr);
  EXPECT_EQ(page->records[1]["original"]["body"], "");
  // Nothing reaches the thread.
  EXPECT_EQ(thread("ab-1").size(), 0u);
}

TEST(NoteHistory, AFailedMarkerKeepsTheRecordAndExitsOne) {
  seed_nodes();
  // The journal writes beside the graph; the marker's store write cannot, as
  // the store refuses every node update for this one call (a trigger, so the
  // refusal holds for root too, which a read-only file would not).
  fs::path db = backlog::anchor_path(graph());
  db.replace_extension("db");
  // Switches the refusal on and off in the same database file the verb opens. The nodes were
  // seeded first, so the table the trigger attaches to exists. An `ASSERT` that fails in here
  // returns from the lambda, not from the test.
  auto refuse = [&](bool on) {
    auto conn = store_conn::open_write(db);
    ASSERT_OK(conn);
    ASSERT_OK(conn->exec(on ? "CREATE TRIGGER refuse_updates BEFORE UPDATE ON nodes BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                            : "DROP TRIGGER refuse_updates;"));
  };
  refuse(true);
  Ran r = note(at({"ab-1", "wave text", "--wave"}));
  refuse(false);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with(std::string(kPrefix) + "refresh marker write failed: ")) << r.err;
  // The record is written before the marker, so a marker that fails leaves the row unmarked but
  // the history entry in place. Exit 1 here does not mean that nothing was written.
  EXPECT_FALSE(row("ab-1").contains("state_needs_refresh"));
  auto page = note_history::read(graph(), std::string_view("ab-1"), 0, 10);
  ASSERT_OK(page);
  EXPECT_EQ(page->records.size(), 1u);
}

TEST(NoteImport, PutsBackALostRecordAndNeverOverwrites) {
  seed_nodes();
  // A captured record: a whole stored row as the reader gives it.
  auto captured = [&](const std::string& id, const std::string& slug, const std::string& title) {
    // Starts from a real row so the record has the shape the store itself produces, then replaces
    // the id, slug and title. Callers choose the id and slug to collide or not with what the store
    // already holds.
    Json r = row("ab-1");
    r["id"] = id;
    r["slug"] = slug;
    r["title"] = title;
    return json_text::compact_dumps(r, false);
  };
  fs::path rec = testing::tree() / "rec.json";
  testing::write_file(rec, captured("ab-9", "restored", "Back"));
  Ran r = note(at({"--import-record", rec.string(), "--json"}));
  ASSERT_EQ(r.code, 0) << r.err;
  Json out = Json::parse(r.out);
  EXPECT_EQ(out["routed"], "import");
  EXPECT_EQ(out["id"], "ab-9");
  EXPECT_EQ(out["slug"], "restored");
  EXPECT_TRUE(out["version"].is_number_integer());
  EXPECT_EQ(out["line"], "imported ab-9 (slug restored)");
  EXPECT_EQ(row("ab-9")["title"], "Back");
  const std::string prefix(kPrefix);
  fs::path slug_clash = testing::tree() / "slug.json";
  // The id ab-10 is new and only the slug is taken, so this reaches the slug refusal; a record
  // with a live id would be stopped by the id check instead.
  testing::write_file(slug_clash, captured("ab-10", "restored", "Other"));
  fs::path bad = testing::tree() / "bad.json";
  testing::write_file(bad, "{nope");
  fs::path absent_store = testing::tree() / "nostore/graph.json";
  struct Case {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {at({"--import-record", rec.string()}),
       prefix + "refusing: node ab-9 is already live in the store; nothing was written. Read it: jiv backlog get "
                "ab-9. An import restores a lost record, it never overwrites\n"},
      {at({"--import-record", slug_clash.string()}),
       prefix + "refusing: slug restored is already held by another node; nothing was written. Slugs are unique in "
                "the store\n"},
      {{"--graph", absent_store.string(), "--import-record", rec.string()},
       prefix + "no store at " + fs::path(backlog::anchor_path(absent_store)).replace_extension("db").string() +
           "; nothing was written. An import repairs an existing store, it never creates one\n"},
  };
  // Read after the successful import, so it already includes that write. The refusals that follow
  // must leave it where it is.
  auto version = backlog::api_version(graph());
  for (const auto& c : cases) {
    Ran k = note(c.words);
    EXPECT_EQ(k.code, 1);
    EXPECT_EQ(k.err, c.err);
  }
  Ran k = note(at({"--import-record", bad.string()}));
  EXPECT_EQ(k.code, 1);
  EXPECT_TRUE(k.err.starts_with(prefix + "record is not valid JSON: ")) << k.err;
  k = note(at({"--import-record", (testing::tree() / "none.json").string()}));
  EXPECT_TRUE(k.err.starts_with(prefix + "record file read failed: ")) << k.err;
  EXPECT_FALSE(fs::exists(fs::path(backlog::anchor_path(absent_store)).replace_extension("db")));
  // The two fallbacks differ on purpose: if both reads of the version failed, -1 would be compared
  // with -2 and the check would fail, instead of two errors passing as an unchanged version.
  EXPECT_EQ(backlog::api_version(graph()).value_or(-1), version.value_or(-2));
  EXPECT_FALSE(graph_store::read_one(graph(), "ab-10").value_or(std::nullopt));
  // "-" reads the record from standard input.
  {
    Stdin in(captured("ab-11", "piped", "Piped"));
    k = note(at({"--import-record", "-"}));
  }
  ASSERT_EQ(k.code, 0) << k.err;
  EXPECT_EQ(k.out, "imported ab-11 (slug piped)\n");
}


// The counterpart of `note` for the comment verb. It adds the graph itself, so the cases list just
// the words that follow it, and an empty list still reaches the verb with a graph.
Ran comment(std::vector<std::string> words) {
  words.insert(words.begin(), {"--graph", graph().string()});
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = run_comment(words);
  std::string out = ::testing::internal::GetCapturedStdout();
  return {code, out, ::testing::internal::GetCapturedStderr()};
}

constexpr const char* kCommentPrefix = "jiv-agents backlog-note comment: ";

TEST(Comment, PostsReplyAndThePointerFromTheTextAsTyped) {
  seed_nodes();
  StandIn s;
  hold("node:ab-1", "worker", std::string("codex"), kSession);
  // Dashed words that are no option are text; a trailing --reply is dropped.
  Ran r = comment({"ab-1", "first line", "-x", "more\nsecond", "--json", "--reply"});
  ASSERT_EQ(r.code, 0) << r.err;
  Json out = Json::parse(r.out);
  Json head = thread("ab-1").back();
  EXPECT_EQ(head["text"], "first line -x more\nsecond");
  EXPECT_EQ(head["kind"], "comment");
  EXPECT_EQ(head["state"], "open");
  std::string cid = head["comment_id"].get<std::string>();
  EXPECT_EQ(out, Json::parse(R"({"success":true,"node":"ab-1","comment_id":")" + cid +
                             R"(","holder":"pointer sent to worker"})"));
  ASSERT_TRUE(s.delivered());
  // The pointer quotes the text up to its first line feed, so "second" is not sent, although the
  // thread keeps it. The comment's id appears twice, the second time inside a reply command that
  // is ready to run.
  EXPECT_EQ(testing::read_file(s.dir / "stdin"),
            "comment " + cid + " on ab-1: first line -x more\nReply: jiv backlog note comment ab-1 --reply " + cid +
                " --state accepted|done|declined");
  // A reply moves the head's state; its pointer is the reply form. No holder on ab-2's key, so none is told.
  r = comment({"ab-1", "landed", "--reply", cid, "--state", "done", "--ref", "abc123", "--author", "user"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "comment posted on ab-1\npointer sent to worker\n");
  // The reply is a new entry at the end of the thread, while its `--state` changes the entry it
  // answers, at the front.
  EXPECT_EQ(thread("ab-1").front()["state"], "done");
  Json reply = thread("ab-1").back();
  EXPECT_EQ(reply["kind"], "reply");
  // The author "user" drops the agent identity.
  EXPECT_FALSE(reply.contains("source_session_id") && reply["source_session_id"].is_string());
  EXPECT_FALSE(reply.contains("working_node"));
  r = comment({"ab-2", "nobody holds this"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "comment posted on ab-2\nno live reader: the comment waits on the node\n");
}

// Exit 2 covers words that leave nothing to do: no node, no text, or text made of blanks alone.
// Exit 1 covers requests that were understood and refused, such as a state without a reply or a
// node that does not exist.
TEST(Comment, RefusalsAndExitCodes) {
  seed_nodes();
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err;
  } cases[] = {
      {{}, 2, std::string(kCommentPrefix) + "a node id (or --open) is required\n"},
      {{"ab-1"}, 2,
       std::string(kCommentPrefix) +
           "nothing to post; pass the text as the second argument: comment <id> \"<text>\" appends to the node thread "
           "(older comments stay); read the thread with comment <id> --list\n"},
      {{"ab-1", "  ", " "}, 2,
       std::string(kCommentPrefix) +
           "nothing to post; pass the text as the second argument: comment <id> \"<text>\" appends to the node thread "
           "(older comments stay); read the thread with comment <id> --list\n"},
      // The store's combination refusals come through as they are.
      {{"ab-1", "t", "--state", "done"}, 1,
       std::string(kCommentPrefix) + "state moves a thread head: answer with reply_to (the CLI --reply <cid>)\n"},
      {{"zz-9", "--list"}, 1, std::string(kCommentPrefix) + "no node zz-9\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Ran r = comment(c.words);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(thread("ab-1").size(), 0u);
}

TEST(Comment, TheThreadAndTheOpenAsks) {
  seed_nodes();
  EXPECT_EQ(comment({"--open"}).out, "no open asks\n");
  ASSERT_EQ(comment({"ab-1", "ask one", "--author", "user"}).code, 0);
  ASSERT_EQ(comment({"ab-2", "ask two", "--author", "user"}).code, 0);
  std::string cid = thread("ab-1").back()["comment_id"].get<std::string>();
  // Moves "ask one" from open to accepted, which matters twice below: the listing shows the ◐ mark
  // on it, and `--open` no longer counts it. The line feed in the text sets up the listing's
  // continuation line.
  ASSERT_EQ(comment({"ab-1", "on it\nsoon", "--reply", cid, "--state", "accepted", "--self-session", "ses-r"}).code, 0);
  // --list with text lists and posts nothing.
  Ran r = comment({"ab-1", "ignored text", "--list"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> lines;
  // Cuts the output at each line feed; text after the last one would be dropped, which loses
  // nothing when the output ends in a line feed.
  for (std::size_t at = 0, lf; (lf = r.out.find('\n', at)) != std::string::npos; at = lf + 1)
    lines.push_back(r.out.substr(at, lf - at));
  // An `ASSERT`, because the indexed reads below would run past the end of a shorter list.
  ASSERT_GE(lines.size(), 3u) << r.out;
  EXPECT_TRUE(lines[0].starts_with("◐ ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("  ask one")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("  ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("  on it")) << lines[1];
  // Only the first line of a reply shares the row with its head data. The rest of "on it\nsoon"
  // follows as it was typed, without an indent, and the session stamp closes the entry.
  EXPECT_EQ(lines[2], "soon");
  EXPECT_EQ(lines.back(), "        · session ses-r") << r.out;
  EXPECT_EQ(thread("ab-1").size(), 2u);
  // --open wins over a node and --list; only open comments are asks.
  r = comment({"ab-1", "--list", "--open"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string cid2 = thread("ab-2").back()["comment_id"].get<std::string>();
  EXPECT_TRUE(r.out.starts_with("ab-2  " + cid2 + "  ")) << r.out;
  EXPECT_TRUE(r.out.ends_with(" user  ask two\n")) << r.out;
  EXPECT_EQ(r.out.find("ab-1"), std::string::npos) << r.out;
}

TEST(Comment, AgeLabelsAndTheFirstLine) {
  auto ago = [](std::int64_t secs) {
    // Negative seconds give a time in the future, used below to show that an age is held at "0s".
    return time_text::rfc3339_seconds(time_text::now() - std::chrono::seconds(secs));
  };
  // Only the unit is checked, as the clock may move on between making the time and measuring it.
  // The other ages leave room for that: 3590 seconds is 59 minutes 50 seconds, rounded down to
  // "59m", and 86390 is 23 hours 59 minutes 50 seconds, giving "23h".
  EXPECT_EQ(comment_age(ago(30)).back(), 's');
  EXPECT_EQ(comment_age(ago(3590)), "59m");
  EXPECT_EQ(comment_age(ago(86390)), "23h");
  EXPECT_EQ(comment_age(ago(2 * 86400 + 5)), "2d");
  EXPECT_EQ(comment_age(ago(-3600)), "0s");
  EXPECT_EQ(comment_age("yesterday"), "yesterday");
  EXPECT_EQ(comment_age(""), "");
  EXPECT_EQ(first_line("one\r\ntwo"), "one");
  // A carriage return is dropped when it stands right before the line feed that ends the line; one
  // in the middle of the text is ordinary content and does not end the line.
  EXPECT_EQ(first_line("one\rtwo"), "one\rtwo");
  EXPECT_EQ(first_line("only"), "only");
  EXPECT_EQ(first_line("\nrest"), "");
}

}  // namespace
}  // namespace jiv::backlog::note_cli
