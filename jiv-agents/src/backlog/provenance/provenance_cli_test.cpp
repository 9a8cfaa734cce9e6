// The provenance verb: the launch map's rows and order, the session prefix
// matcher, the backfill log's lines, the stamp road's outcomes, and the
// backfill's dry run, apply, kept lines and fatal stop.

#include "backlog/provenance/provenance_cli.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "graph/model/settings.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"
#include "home/paths/paths.h"
#include "store/store_conn/store_conn.h"

namespace jiv::backlog::provenance_cli {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

// One finished run of the verb. The order of the fields matters, because `prov` fills them by
// position.
struct Ran {
  int code;
  std::string out, err;
};

// Calls `run` in this process and collects both streams. Each capture must be fetched before the
// next call starts one, since gtest allows one active capture per stream.
Ran prov(const std::vector<std::string>& words) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = run(words);
  std::string out = ::testing::internal::GetCapturedStdout();
  return {code, out, ::testing::internal::GetCapturedStderr()};
}

// A closing bar leaves an empty fourth cell, so "three-cells" is a row with no sessions, while
// "three-no-close" has three cells and is dropped. The header, the dashes, "x2026" and "not a row"
// fail on the digit rule, and the carriage return after the last bar does no harm.
TEST(LaunchMap, RowsCellsAndOrder) {
  const std::string map =
      "# Launches\n"
      "| when | lead | worker | sessions |\n"
      "|------|------|--------|----------|\n"
      "| 2026-01-02 10:00 | aa11 | w-late | bb22,,  cc33 |\r\n"
      "\t  |2026-01-02|dd44| w-date |ee55|\n"
      "| 2026-01-02 10:00 | ff66 | w-tie | 1234 |\n"
      "| 2026-01-01 | a | three-cells |\n"
      "| 2026-01-01 | a | three-no-close\n"
      "| x2026 | a | b | c |\n"
      "| 9 header | a | b | c |\n"
      "not a row | 1 | 2 | 3 | 4\n";
  auto rows = parse_map(map);
  // Byte order puts "2026-01-02" before "2026-01-02 10:00", since it is a prefix of it, and "9
  // header" last, since '9' sorts after '2'. The two rows with equal times keep their order in the
  // text. The empty item in "bb22,,  cc33" gives no session.
  std::vector<MapRow> want = {
      {"2026-01-01", "a", "three-cells", {}},
      {"2026-01-02", "dd44", "w-date", {"ee55"}},
      {"2026-01-02 10:00", "aa11", "w-late", {"bb22", "cc33"}},
      {"2026-01-02 10:00", "ff66", "w-tie", {"1234"}},
      {"9 header", "a", "b", {"c"}},
  };
  EXPECT_EQ(rows, want);
  EXPECT_TRUE(parse_map("").empty());
  EXPECT_TRUE(parse_map("| when | lead | worker | sessions |\n").empty());
}

// Builds one session entry for a node row. The start time is the same for every entry, so no
// expectation here can rest on which session began first.
Json sess(const char* node_phase, const char* harness, const char* sid) {
  return Json{{"phase", node_phase}, {"harness", harness}, {"session_id", sid}, {"started_at", "2026-01-02T03:04:05Z"}};
}

class Db : public ::testing::Test {
 protected:
  // Three work nodes, and "ab-9" whose rows stand for the lead sessions; the
  // store's own tables then hold every session named.
  void seed(std::map<std::string, std::vector<Json>> sessions) {
    // The rows are built outside the store and appended in one mutation, so the tests start from a
    // single finished write.
    graph_store::Rows fresh;
    for (const char* id : {"ab-1", "ab-2", "ab-3", "ab-9"}) {
      Json row = {{"id", id}, {"title", std::string("Node ") + id}};
      // The `count` check keeps the key off nodes that have no sessions; `sessions[id]` alone
      // would insert an empty list and hand that over.
      if (sessions.count(id)) row["sessions"] = sessions[id];
      fresh.push_back(row);
    }
    graph_store::apply_defaults(fresh, false);
    // Appends to whatever rows the store passes in, and answers `write` so that the change is
    // kept.
    graph_store::MutationStep step = [&](graph_store::Rows& rows) -> Result<graph_store::StepAnswer, graph_store::StoreError> {
      for (auto& r : fresh) rows.push_back(r);
      return graph_store::StepAnswer::write;
    };
    ASSERT_OK(graph_store::mutate_rows(settings::graph_path(), std::chrono::seconds(10), std::nullopt, nullptr, step));
    // Opened after the mutation, so the database is already there. `run` gets only words, so this
    // connection serves the test's own queries and not the verb's.
    auto c = backlog::open(settings::graph_path());
    ASSERT_OK(c);
    conn.emplace(std::move(*c));
  }
  // Empty until `seed` has run, so every test of this fixture calls `seed` before it uses the
  // connection.
  std::optional<store_conn::Conn> conn;
};

// Three ids share "abc" and one starts with "def". "ABC1" finds a lower-case id because LIKE
// ignores ASCII case here, and "0" finds none although all four ids contain a zero, because the
// pattern is tied to the start of the id.
TEST_F(Db, PrefixMatching) {
  seed({{"ab-9", {sess("execute", "codex", "abc11111-0000"), sess("execute", "codex", "abc22222-0000"),
                  sess("execute", "codex", "abc33333-0000"), sess("execute", "codex", "def00000-0000")}}});
  const char* lead = "SELECT id FROM agent_sessions WHERE id LIKE ?1";
  struct Case {
    std::string prefix;
    // An empty prefix would turn into the pattern "%" and match every id, and '%' or '_' inside a
    // prefix would act as a wildcard, so these are turned away with a reason. "abg" fails because
    // g is no hex digit. The last case shows that a quote in the prefix is escaped in the reason.
    PrefixMatch want;
  } cases[] = {
      {"ABC1", Single{"abc11111-0000"}},
      {"def", Single{"def00000-0000"}},
      {"abc", Skip{"ambiguous (3 matches)"}},
      {"0", Skip{"none"}},
      {"", Skip{"\"\" is not a session id prefix"}},
      {"ab%", Skip{"\"ab%\" is not a session id prefix"}},
      {"ab_", Skip{"\"ab_\" is not a session id prefix"}},
      {"ab c", Skip{"\"ab c\" is not a session id prefix"}},
      {"abg", Skip{"\"abg\" is not a session id prefix"}},
      {"a\"b", Skip{"\"a\\\"b\" is not a session id prefix"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    PrefixMatch got = one_match(*conn, lead, c.prefix);
    // The alternatives must agree before the values are compared: `std::get` on the wrong
    // alternative would throw instead of giving a readable failure.
    ASSERT_EQ(got.index(), c.want.index());
    if (auto* s = std::get_if<Single>(&got)) {
      EXPECT_EQ(s->value, std::get<Single>(c.want).value);
    }
    if (auto* s = std::get_if<Skip>(&got)) {
      EXPECT_EQ(s->reason, std::get<Skip>(c.want).reason);
    }
  }
  // The prefix "ab" is a valid one, so the error can come only from the broken query and not from
  // the prefix check.
  EXPECT_TRUE(std::holds_alternative<MatchError>(one_match(*conn, "SELECT nope FROM nowhere WHERE x LIKE ?1", "ab")));
}

// The whole text is compared, which pins the key order and the compact form. An absent harness is
// written as null and not left out, the slash stays bare, and the two bytes of the accented letter
// pass through unescaped.
TEST(BackfillLog, FieldsInOrderAndEscaping) {
  LogLine l{"ab-1", "abc-1", std::nullopt, "w \"q\"/x", "abc", "2026-01-02\t10:00", "maps/l\xc3\xa9.md"};
  EXPECT_EQ(log_text(l, 1700000000123),
            R"({"node":"ab-1","spawned_by_session":"abc-1","spawned_by_harness":null,"worker":"w \"q\"/x",)"
            R"("worker_session":"abc","launched":"2026-01-02\t10:00","source":"maps/l)"
            "\xc3\xa9"
            R"(.md","written_at_ms":1700000000123})");
  l.spawned_by_harness = "codex";
  EXPECT_NE(log_text(l, 0).find(R"("spawned_by_harness":"codex")"), std::string::npos);
}

// The 3000-character session id makes every line long, so a line written in several pieces could
// be mixed with another process's. The test does not create the log's directory itself, so the
// writers may also meet while creating it.
TEST(BackfillLog, EightWritersGiveEightWholeLinesOwnerOnly) {
  fs::path log = testing::tree() / "agents-home/launches/backfill.jsonl";
  std::vector<pid_t> kids;
  for (int i = 0; i < 8; ++i) {
    pid_t k = fork();
    if (k == 0) {
      LogLine l{"ab-" + std::to_string(i), std::string(3000, 'a'), std::nullopt, "w", "p", "1", "m"};
      // The child reports through its exit code, since a failed assertion in it would not reach
      // the parent. `_exit` skips the exit handlers and stdio buffers copied from the parent.
      _exit(append_log(log, l) ? 0 : 1);
    }
    kids.push_back(k);
  }
  for (pid_t k : kids) {
    int status = 0;
    waitpid(k, &status, 0);
    // All children must have ended well before the log is read; otherwise a missing line could
    // just be one not yet written.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string text = testing::read_file(log);
  std::set<std::string> nodes;
  // Takes only text that ends in a line feed. A torn line fails to parse, and a lost or unfinished
  // one leaves fewer than eight node names in the set.
  for (std::size_t at = 0, lf; (lf = text.find('\n', at)) != std::string::npos; at = lf + 1) {
    auto j = json_text::parse(text.substr(at, lf - at));
    ASSERT_TRUE(j) << text.substr(at, lf - at);
    nodes.insert((*j)["node"].get<std::string>());
  }
  EXPECT_EQ(nodes.size(), 8u);
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The mask 077 covers the group and other bits: mode 0600 gives 0, while 0644 would give 044 and
  // fail. The directory is held to the same rule below.
  EXPECT_EQ(st.st_mode & 077, 0u);
  ASSERT_EQ(::stat(log.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

// "--backfill=" is owned even with nothing after the sign, while the near miss "--backfil=x" and a
// lone "--apply" are not.
TEST(ProvenanceVerb, OwnsAndTheBackendGuard) {
  EXPECT_TRUE(owns({"ab-1", "--stamp-launch"}));
  EXPECT_TRUE(owns({"--backfill"}));
  EXPECT_TRUE(owns({"--backfill="}));
  EXPECT_FALSE(owns({"ab-1"}));
  EXPECT_FALSE(owns({"--apply", "--backfil=x"}));
  // The backend name is compared exactly: a leading space or a capital letter already makes it
  // another backend. No graph is seeded here, since the refusal needs none.
  for (std::string backend : {" graph", "linear", "Graph"}) {
    testing::EnvScope b("JIV_TRACKER_BACKEND", backend);
    Ran r = prov({"ab-1", "--stamp-launch", "--session", "s"});
    EXPECT_EQ(r.code, 1) << backend;
    EXPECT_EQ(r.err,
              "jiv backlog provenance: the launch edge lives in the graph store; refused under another tracker "
              "backend.\n");
  }
}

// Reads the recorded launching session straight from the table. A query that fails also comes back
// as nullopt, the same as a node without an edge.
std::optional<std::string> edge_of(store_conn::Conn& conn, const std::string& node) {
  auto v = conn.query_text("SELECT spawned_by_session FROM node_provenance WHERE node_id = ?1", node);
  return v ? *v : std::nullopt;
}

// The cases share one database and their order matters: the third writes the edge on ab-1, and the
// fourth then finds it and keeps it, still with exit code 0. A flag in first place means no node
// was given, which is a usage error with code 2.
TEST_F(Db, TheStampRoad) {
  testing::EnvScope b("JIV_TRACKER_BACKEND", std::nullopt);
  seed({{"ab-9", {sess("execute", "codex", "lead-1")}}});
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err;
  } cases[] = {
      {{"--stamp-launch", "--cwd", "/w"}, 2,
       "usage: jiv backlog provenance <node> --stamp-launch [--session <id> --harness <h> --cwd <dir>]\n"},
      {{"--session=lead-1", "--stamp-launch"}, 2,
       "usage: jiv backlog provenance <node> --stamp-launch [--session <id> --harness <h> --cwd <dir>]\n"},
      {{"ab-1", "--stamp-launch", "--session", "lead-1", "--cwd", "/w", "--cwd"}, 0, ""},
      {{"ab-1", "--stamp-launch", "--session", "other"}, 0, "spawn: launch edge on ab-1 already names lead-1; kept.\n"},
      // An empty first word is the node.
      {{"", "--stamp-launch", "--session", "lead-1"}, 1,
       "spawn: launch edge not recorded on  (node not in graph); the edge was not written.\n"},
      {{"zz-9", "--stamp-launch", "--session", "lead-1"}, 1,
       "spawn: launch edge not recorded on zz-9 (node not in graph); the edge was not written.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Ran r = prov(c.words);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(edge_of(*conn, "ab-1"), std::optional<std::string>("lead-1"));
  auto cwd = conn->query_text("SELECT spawned_by_cwd FROM node_provenance WHERE node_id = 'ab-1'");
  ASSERT_OK(cwd);
  EXPECT_EQ(*cwd, std::nullopt);  // the trailing --cwd unset it
  // With no --session the ambient session decides, and --harness and --cwd are not used.
  std::map<std::string, std::optional<std::string>> vars;
  // Clears each session variable listed, so that a session in which the tests themselves are run
  // cannot pass for the parent.
  for (const char* k : {"JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID",
                        "CODEX_SESSION_ID", "GEMINI_SESSION_ID", "OPENCODE_SESSION_ID", "CLAUDE_SESSION_ID"})
    vars[k] = std::nullopt;
  {
    testing::EnvScope none(vars);
    // A harness without a session is not enough: with no ambient session either, the run ends with
    // code 1 and writes no edge.
    Ran r = prov({"ab-2", "--stamp-launch", "--harness", "codex"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "spawn: launch edge not recorded on ab-2: no parent session in this environment.\n");
    EXPECT_EQ(edge_of(*conn, "ab-2"), std::nullopt);
  }
  // The same map is used again with two names set, so the other six stay cleared for the rest of
  // the test.
  vars["JIV_HARNESS_NAME"] = "codex";
  vars["JIV_HARNESS_SESSION_ID"] = "lead-1";
  testing::EnvScope ambient(vars);
  // The words say claude and the environment says codex. The codex recorded below shows that
  // without --session the harness comes from the environment too.
  Ran r = prov({"ab-2", "--stamp-launch", "--harness", "claude"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(edge_of(*conn, "ab-2"), std::optional<std::string>("lead-1"));
  auto harness = conn->query_text("SELECT spawned_by_harness FROM node_provenance WHERE node_id = 'ab-2'");
  ASSERT_OK(harness);
  EXPECT_EQ(*harness, std::optional<std::string>("codex"));
}

// The prefix "aaaa" fits one lead session and "bbbb" fits two. The worker session c0c00001-w is on
// ab-1 alone, in two phases, while d0d00001-w is on both ab-2 and ab-3.
TEST_F(Db, TheBackfillDryRunApplyAndKeptLines) {
  testing::EnvScope b("JIV_TRACKER_BACKEND", std::nullopt);
  // One session twice on one node counts once; one session on two nodes is ambiguous.
  seed({{"ab-9", {sess("execute", "claude", "aaaa0001-lead"), sess("execute", "codex", "bbbb0001-x"),
                  sess("execute", "codex", "bbbb0002-y")}},
        {"ab-1", {sess("execute", "codex", "c0c00001-w"), sess("review", "codex", "c0c00001-w")}},
        {"ab-2", {sess("execute", "codex", "c0c00002-w"), sess("execute", "codex", "d0d00001-w")}},
        {"ab-3", {sess("execute", "codex", "d0d00001-w")}}});
  fs::path map = testing::tree() / "launches.md";
  // The rows are written out of time order on purpose. "first" (01-02) must be handled before
  // "later" (01-03), so it wins ab-1 although it stands second in the file.
  testing::write_file(map,
                      "| when | lead | worker | sessions |\n|---|---|---|---|\n"
                      "| 2026-01-03 | aaaa | later | c0c00001 |\n"
                      "| 2026-01-02 | aaaa | first | c0c00001, c0c00002, d0d0, ffff |\n"
                      "| 2026-01-04 | bbbb | amb | c0c00002 |\n");
  // The columns are verdict, worker, session prefix, node and detail, split by tabs. A row whose
  // lead is unclear gets one line with dashes, and its worker sessions get no lines of their own.
  const std::string dry =
      "would-write\tfirst\tc0c00001\tab-1\tlead aaaa0001-lead\n"
      "would-write\tfirst\tc0c00002\tab-2\tlead aaaa0001-lead\n"
      "skip\tfirst\td0d0\t-\tworker worked no single node: ambiguous (2 matches)\n"
      "skip\tfirst\tffff\t-\tworker worked no single node: none\n"
      "kept\tlater\tc0c00001\tab-1\tan earlier launch in this map wins\n"
      "skip\tamb\t-\t-\tlead bbbb: ambiguous (2 matches)\n";
  Ran r = prov({"--backfill", map.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, dry);
  fs::path log = paths::AgentsHome::from_env().path() / "launches/backfill.jsonl";
  // A dry run leaves neither a log nor an edge behind, although it reports what it would write.
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(edge_of(*conn, "ab-1"), std::nullopt);

  // The flags also work in the other order and with the map joined by '='.
  r = prov({"--apply", "--backfill=" + map.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string applied = dry;
  // The 11 characters replaced are exactly "would-write"; the rest of each line must be the same
  // in both modes.
  for (std::string from : {"would-write\tfirst\tc0c00001", "would-write\tfirst\tc0c00002"})
    applied.replace(applied.find(from), 11, "wrote");
  // Applied, the first row's edge is already there when the later row reads it.
  const std::string earlier = "an earlier launch in this map wins";
  applied.replace(applied.find(earlier), earlier.size(), "already names aaaa0001-lead");
  EXPECT_EQ(r.out, applied);
  EXPECT_EQ(edge_of(*conn, "ab-2"), std::optional<std::string>("aaaa0001-lead"));
  std::string text = testing::read_file(log);
  // The first log line belongs to worker "first" on ab-1. Its keys are compared in the order they
  // were written, which works because the parsed object keeps that order.
  auto first = json_text::parse(text.substr(0, text.find('\n')));
  ASSERT_TRUE(first);
  std::vector<std::string> keys;
  for (auto& [k, v] : first->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"node", "spawned_by_session", "spawned_by_harness", "worker",
                                            "worker_session", "launched", "source", "written_at_ms"}));
  // The harness is the lead session's (claude), not the worker's (codex).
  EXPECT_EQ((*first)["spawned_by_harness"], "claude");
  // The log keeps the session prefix as the map gives it, not the full id it matched.
  EXPECT_EQ((*first)["worker_session"], "c0c00001");
  EXPECT_EQ((*first)["source"], map.string());
  EXPECT_EQ((*first)["launched"], "2026-01-02");
  // Two edges were written, so there are two lines: kept and skipped entries are not logged.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);

  // A second run finds its own edges.
  r = prov({"--backfill", map.string(), "--apply"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "kept\tfirst\tc0c00001\tab-1\talready names aaaa0001-lead");
  text = testing::read_file(log);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

// With --apply each edge is written before its log line, and a failed append ends the run. So ab-1
// keeps its edge, ab-2 is never reached, and the exit code is 1.
TEST_F(Db, AFatalStopPrintsNoReportAndKeepsEarlierEdges) {
  testing::EnvScope b("JIV_TRACKER_BACKEND", std::nullopt);
  seed({{"ab-9", {sess("execute", "codex", "aaaa0001-lead")}},
        {"ab-1", {sess("execute", "codex", "c0c00001-w")}},
        {"ab-2", {sess("execute", "codex", "c0c00002-w")}}});
  fs::path map = testing::tree() / "launches.md";
  testing::write_file(map, "| 2026-01-02 | aaaa | w | c0c00001, c0c00002 |\n");
  // The log's place is taken by a directory: the first append fails after its edge.
  fs::path log = paths::AgentsHome::from_env().path() / "launches/backfill.jsonl";
  fs::create_directories(log);
  Ran r = prov({"--backfill", map.string(), "--apply"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("jiv backlog provenance --backfill: ")) << r.err;
  // The report is held back until the run has succeeded, so standard output stays empty even
  // though one edge was written.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(edge_of(*conn, "ab-1"), std::optional<std::string>("aaaa0001-lead"));
  EXPECT_EQ(edge_of(*conn, "ab-2"), std::nullopt);

  // A missing map argument is a usage error with code 2. An empty path after '=' counts as given
  // and fails later, at reading, with code 1.
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err;
  } cases[] = {
      {{"--backfill"}, 2, "usage: jiv backlog provenance --backfill <map.md> [--apply]\n"},
      {{"--apply"}, 2, "usage: jiv backlog provenance --backfill <map.md> [--apply]\n"},
      {{"--backfill="}, 1, "jiv backlog provenance --backfill: cannot read : "},
      {{"--backfill", (testing::tree() / "none.md").string()}, 1,
       "jiv backlog provenance --backfill: cannot read " + (testing::tree() / "none.md").string() + ": "},
  };
  testing::write_file(testing::tree() / "empty.md", "| when | lead |\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Ran k = prov(c.words);
    EXPECT_EQ(k.code, c.code);
    // Only the start is compared, because the text after a path that cannot be read gives the
    // system's reason.
    EXPECT_TRUE(k.err.starts_with(c.err)) << k.err;
  }
  Ran k = prov({"--backfill", (testing::tree() / "empty.md").string()});
  EXPECT_EQ(k.err, "jiv backlog provenance --backfill: " + (testing::tree() / "empty.md").string() +
                       " holds no table row whose first cell is a timestamp\n");
}

}  // namespace
}  // namespace jiv::backlog::provenance_cli
