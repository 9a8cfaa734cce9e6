/*
 * Drives the session-backfill verb end to end and checks its two pure helpers. The tests of the
 * verb seed a graph with session records, write harness transcripts or a git repository beside it,
 * run the verb in process, and then read its report or the graph back. Fixture points the
 * transcript directories into the test tree through the environment, so it has to exist before the
 * verb runs. A run without --apply must leave the graph as it was, which lets one test look at the
 * dry report first and the written stamps afterwards.
 */
#include "session/backfill/backfill.h"

#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "graph/api/typed_api.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::session_backfill {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using jiv::testing::write_file;

const std::string kSid = "11111111-2222-3333-4444-555555555555";
// Stands for a session with no transcript in one test, and for the lower-case form of an
// upper-case recorded id in the Codex one.
const std::string kSid2 = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

struct Ran {
  int code;
  std::string out, err;
};

// Uses the overload that takes streams, so the exit code, the report and the error text can be
// checked apart from each other.
Ran run_verb(std::vector<std::string> args) {
  std::ostringstream out, err;
  int code = run(args, out, err);
  return {code, out.str(), err.str()};
}

// Sets both access and modification time, in whole seconds. A failed ASSERT here returns from this
// helper only; the calling test goes on.
void age(const fs::path& p, std::int64_t secs_ago) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  struct timeval tv[2] = {{now - secs_ago, 0}, {now - secs_ago, 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

// The arguments are pasted into the JSON unescaped, so they must not hold quotes or backslashes.
// The line brings its own newline, which lets callers join lines with +.
std::string user_cmd(const std::string& ts, const std::string& verb, const std::string& args) {
  return R"({"type":"user","timestamp":")" + ts + R"(","message":{"content":"<command-name>/jiv:)" + verb +
         "</command-name><command-args>" + args + "</command-args>\"}}\n";
}
std::string plain(const std::string& ts) { return R"({"type":"assistant","timestamp":")" + ts + "\"}\n"; }

struct Fixture {
  // The order of these three members matters: env is initialised from the two paths, so they have
  // to be declared before it.
  fs::path projects = jiv::testing::tree() / "projects";
  fs::path codex_home = jiv::testing::tree() / "codex";
  jiv::testing::EnvScope env{{{"JIV_CLAUDE_PROJECTS_DIR", projects.string()}, {"CODEX_HOME", codex_home.string()}}};

  // The file is aged after it is written, since writing would set the time back to now. The
  // default of one hour is recent enough that the transcript's last line does not count as the end
  // of a phase.
  fs::path claude(const std::string& sid, const std::string& text, std::int64_t secs_ago = 3600) {
    fs::path p = projects / "-w-app" / (sid + ".jsonl");
    write_file(p, text);
    age(p, secs_ago);
    return p;
  }
  // Returns the whole report, so callers still index "phases" in it. It is a dry run unless
  // `extra` says otherwise.
  Json phases(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--graph", graph_test::graph().string(), "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = run_verb(args);
    EXPECT_EQ(r.code, 0) << r.err;
    auto j = Json::parse(r.out);
    return j;
  }
  // Reads the rows afresh on each call, so it sees what the last run wrote. An unknown node gives
  // null; the index must lie within the node's sessions.
  Json session(const std::string& node, std::size_t i) {
    auto rows = backlog::api::rows(graph_test::graph());
    for (const auto& r : *rows)
      if (r.value("id", "") == node) return r["sessions"][i];
    return nullptr;
  }
};

// `sessions` is a comma-joined list of records without brackets, and `more` is raw JSON that must
// begin with a comma, as in `,"pr_number":7`.
Json node(const std::string& id, const std::string& sessions, const std::string& more = "") {
  return Json::parse(R"({"id":")" + id + R"(","title":"T")" + more + R"(,"sessions":[)" + sessions + "]}");
}
// `stamps` also has to begin with a comma, because it follows the session id directly.
std::string rec(const std::string& phase, const std::string& harness, const std::string& sid,
                const std::string& stamps = "") {
  return R"({"phase":")" + phase + R"(","harness":")" + harness + R"(","session_id":")" + sid + "\"" + stamps + "}";
}

TEST(SessionBackfill, ArgumentErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const fs::path not_dir = jiv::testing::tree() / "file";
  write_file(not_dir, "x");
  // A trailing --graph without its value is a usage error even after an earlier complete one. An
  // unknown argument is reported ahead of the missing graph, and a quote inside it comes out
  // escaped.
  const std::vector<Case> cases = {
      {{}, 2, "session-backfill: --graph is required\n"},
      {{"--graph", "g", "--graph"}, 2, "session-backfill: --graph is required\n"},
      {{"--force"}, 2, "session-backfill: unknown argument \"--force\"\n"},
      {{"--graph", "g", "-x\"y"}, 2, "session-backfill: unknown argument \"-x\\\"y\"\n"},
  };
  for (const auto& c : cases) {
    auto r = run_verb(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // The parent of this path is a regular file, so no graph can be opened there. That is a failure
  // at run time, code 1, not a usage error.
  auto r = run_verb({"--graph", (not_dir / "g.db").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("session-backfill: graph unreadable: ")) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(SessionBackfill, Mentions) {
  EXPECT_TRUE(mentions("ship ab-12 now", "ab-12"));
  EXPECT_TRUE(mentions("(ab-12)", "ab-12"));
  // The search must go on after a rejected hit: at offset 0 the needle is followed by "3", and the
  // match that counts starts at offset 11.
  EXPECT_TRUE(mentions("ab-123 and ab-12", "ab-12"));
  EXPECT_FALSE(mentions("ab-123", "ab-12"));
  EXPECT_FALSE(mentions("xab-12", "ab-12"));
  EXPECT_FALSE(mentions("ab-12_", "ab-12"));
  EXPECT_FALSE(mentions("anything", ""));
}

TEST(SessionBackfill, Invocations) {
  struct Case {
    std::string line;
    std::optional<std::string> phase, args;
  };
  // Several command names share a phase: pr gives ship, while do and target give execute.
  // Arguments typed after the command keep their leading space, while those from a command-args
  // tag or a Skill call come as they are. Assistant text that merely spells a command is no
  // invocation, but an assistant's Skill call is, provided the skill has the jiv: prefix.
  const std::vector<Case> cases = {
      {user_cmd("t", "review", "n-1"), "review", "n-1"},
      {R"({"type":"user","message":{"content":"<command-name>/jiv:pr</command-name>"}})", "ship", ""},
      {R"({"type":"user","message":{"content":"  /jiv:do n-1 now"}})", "execute", " n-1 now"},
      {R"({"type":"user","message":{"content":"$jiv:think"}})", "think", ""},
      {R"({"type":"user","message":{"content":"/jiv:plan n-1"}})", std::nullopt, std::nullopt},
      {R"({"type":"user","message":{"content":"/jiv:"}})", std::nullopt, std::nullopt},
      {R"({"type":"response_item","payload":{"role":"user","content":[{"x":1},{"text":"/jiv:blueprint b"}]}})",
       "blueprint", " b"},
      {R"({"type":"response_item","payload":{"role":"assistant","content":[{"text":"/jiv:ship"}]}})", std::nullopt,
       std::nullopt},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Skill","input":{"skill":"jiv:target","args":"n-2"}}]}})",
       "execute", "n-2"},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Skill","input":{"skill":"other:ship"}}]}})",
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto inv = invocation(c.line);
    // Has to be an ASSERT: once both sides agree and inv is set, the expected phase can be
    // dereferenced below.
    ASSERT_EQ(inv.has_value(), c.phase.has_value()) << c.line;
    if (!inv) continue;
    EXPECT_EQ(inv->phase, *c.phase) << c.line;
    EXPECT_EQ(inv->args, *c.args) << c.line;
  }
}

TEST(SessionBackfill, ReviewStartAndEndFromTheTranscript) {
  Fixture f;
  graph_test::seed({node("n-1", rec("review", "claude", kSid))});
  // The review starts at its own command and ends at the last stamped line before the next
  // command, so 10:39 and not 10:40. The line that is not JSON is passed over without ending the
  // scan.
  f.claude(kSid, user_cmd("2025-03-01T10:00:00+00:00", "review", "n-1") + plain("2025-03-01T10:20:00.250Z") +
                     plain("2025-03-01T10:39:00Z") + "not json\n" + user_cmd("2025-03-01T10:40:00Z", "ship", "n-1"));
  auto dry = run_verb({"--graph", graph_test::graph().string()});
  EXPECT_EQ(dry.code, 0);
  // The figures are filled over missing, and a dry run already counts what it would fill.
  EXPECT_EQ(dry.out,
            "session backfill (dry run; --apply writes)\n"
            "  review    start 1/1 filled   end 1/1 filled   no transcript 0   unmatched 0\n");
  EXPECT_FALSE(f.session("n-1", 0).contains("started_at"));
  auto applied = run_verb({"--graph", graph_test::graph().string(), "--apply"});
  EXPECT_EQ(applied.code, 0) << applied.err;
  EXPECT_NE(applied.out.find("  written: 2 stamps, 0 ship ends\n"), std::string::npos) << applied.out;
  auto s = f.session("n-1", 0);
  // The transcript says "+00:00"; the stored stamp uses "Z".
  EXPECT_EQ(s["started_at"], "2025-03-01T10:00:00Z");
  EXPECT_EQ(s["ended_at"], "2025-03-01T10:39:00Z");
  EXPECT_EQ(s["ended_by"], "transcript");
  // Nothing is missing any more.
  EXPECT_EQ(f.phases()["phases"], Json::object());
}

// Another process holds the graph's write transaction for the whole run: the
// stamps' write waits out the store's busy retries and is reported refused.
TEST(SessionBackfill, ABusyStoreRefusesTheWrite) {
  Fixture f;
  graph_test::seed({node("n-1", rec("review", "claude", kSid))});
  f.claude(kSid, user_cmd("2025-03-01T10:00:00Z", "review", "n-1") + plain("2025-03-01T10:39:00Z"));
  // `ready` carries the child's answer to the test, and `stop` holds the child until the test
  // closes its end. Each process closes the ends it does not use, as otherwise the reads would
  // never see end of file.
  int ready[2], stop[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(stop), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(ready[0]);
    ::close(stop[1]);
    // Opened after the fork, so the transaction belongs to another process than the one running
    // the verb.
    auto conn = backlog::open(graph_test::graph());
    // BEGIN IMMEDIATE takes the write lock at once instead of at the first write. The verb can
    // still read the graph and gets as far as its own write.
    const char ok = conn && conn->exec("BEGIN IMMEDIATE") ? '1' : '0';
    if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
    char c;
    (void)!::read(stop[0], &c, 1);  // held until the test closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(stop[0]);
  char ok = 0;
  // If the child dies without answering, read returns 0 and `took` is false, so the test does not
  // hang.
  const bool took = ::read(ready[0], &ok, 1) == 1 && ok == '1';
  ::close(ready[0]);
  Ran r;
  if (took) r = run_verb({"--graph", graph_test::graph().string(), "--apply"});
  ::close(stop[1]);
  int status = 0;
  // The checks on the run wait until the child is released and reaped. An ASSERT that returned
  // earlier would leave `stop` open and the child blocked on it.
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ASSERT_TRUE(took) << "the holder could not take the write transaction";
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  // A refused write is part of the report on the output stream; only the exit code signals it
  // otherwise.
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("  written: 0 stamps, 0 ship ends\n"), std::string::npos) << r.out;
  // The text stops before the elapsed time, which differs from run to run.
  const std::string refused = "  refused {\"write\":\"stamps\",\"error\":\"graph write refused: the store was busy after 3 attempts over ";
  EXPECT_NE(r.out.find(refused), std::string::npos) << r.out;
  EXPECT_FALSE(f.session("n-1", 0).contains("started_at"));
  // Once the store is free the same run writes both stamps.
  auto again = run_verb({"--graph", graph_test::graph().string(), "--apply", "--json"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(Json::parse(again.out)["refused"], Json::array());
  EXPECT_EQ(f.session("n-1", 0)["started_at"], "2025-03-01T10:00:00Z");
}

TEST(SessionBackfill, TheLastLineEndsOnlyAStaleTranscript) {
  // One age on each side of a day: 3600 and 172800 seconds against the 86400 used below.
  for (std::int64_t ago : {3600, 2 * 86400}) {
    Fixture f;
    // A new Fixture does not clear the graph, so the second round removes the first round's store
    // before seeding n-1 again.
    fs::remove_all(graph_test::graph().parent_path());
    graph_test::seed({node("n-1", rec("think", "claude", kSid))});
    // The command names no node, yet its start is filled: here a single node records the session.
    f.claude(kSid, user_cmd("2025-03-01T10:00:00Z", "think", "") + plain("2025-03-01T11:00:00Z"), ago);
    auto p = f.phases()["phases"]["think"];
    EXPECT_EQ(p["start_filled"], 1);
    // Counts of zero are left out of the report, hence the default of 0.
    EXPECT_EQ(p.value("end_filled", 0), ago > 86400 ? 1 : 0);
  }
}

TEST(SessionBackfill, RecordsThatNeedNoTranscriptOrFindNone) {
  Fixture f;
  // With the start already present, the execute and ship records lack only their end. Neither is
  // counted under no_transcript, although kSid2 has no file.
  const std::string start = R"(,"started_at":"2025-01-01T00:00:00Z")";
  graph_test::seed({node("n-1", rec("execute", "claude", kSid2, start) + "," + rec("ship", "claude", kSid2, start) +
                                    "," + rec("plan", "claude", kSid) + "," + rec("review", "opencode", "ses_x") +
                                    "," + rec("review", "claude", "not-a-uuid"))});
  f.claude(kSid, user_cmd("2025-03-01T10:00:00Z", "review", "n-1"));
  auto j = f.phases();
  EXPECT_EQ(j["phases"]["execute"], (Json{{"end_missing", 1}}));
  EXPECT_EQ(j["phases"]["ship"], (Json{{"end_missing", 1}}));
  // The plan record falls under "other". Its session does have a transcript, but nothing is filled
  // from it or counted as unmatched.
  EXPECT_EQ(j["phases"]["other"], (Json{{"end_missing", 1}, {"start_missing", 1}}));
  // Two records add up here: one from another harness and one whose id is no UUID. Both count as
  // having no transcript, not as unmatched.
  EXPECT_EQ(j["phases"]["review"], (Json{{"end_missing", 2}, {"no_transcript", 2}, {"start_missing", 2}}));
  EXPECT_EQ(j["written"], (Json{{"stamps", 0}, {"ship_ends", 0}}));
  EXPECT_EQ(j["applied"], false);
  EXPECT_EQ(j["refused"], Json::array());
}

TEST(SessionBackfill, ASharedSessionFillsTheNodeItNames) {
  Fixture f;
  // Three nodes record the same session, so each needs a command that mentions it. "n-2x" does not
  // mention n-2, because a letter follows the id, and n-3 is reached through the file name of its
  // plan, p-7.md.
  graph_test::seed({node("n-1", rec("review", "claude", kSid)), node("n-2", rec("review", "claude", kSid)),
                    node("n-3", rec("think", "claude", kSid), R"(,"plan_path":"/plans/p-7.md")")});
  f.claude(kSid, user_cmd("2025-03-01T10:00:00Z", "review", "n-1") + user_cmd("2025-03-01T10:05:00Z", "review", "n-2x") +
                     user_cmd("2025-03-01T10:10:00Z", "think", "see p-7.md"));
  auto r = run_verb({"--graph", graph_test::graph().string(), "--apply", "-J"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = Json::parse(r.out);
  EXPECT_EQ(j["phases"]["review"]["start_filled"], 1);
  EXPECT_EQ(j["phases"]["review"]["unmatched"], 1);
  EXPECT_EQ(j["phases"]["think"]["start_filled"], 1);
  EXPECT_EQ(f.session("n-1", 0)["started_at"], "2025-03-01T10:00:00Z");
  // The shared record's scan stops at the other node's review: its end is the line before it.
  EXPECT_EQ(f.session("n-1", 0)["ended_at"], "2025-03-01T10:00:00Z");
  EXPECT_FALSE(f.session("n-2", 0).contains("started_at"));
  EXPECT_EQ(f.session("n-3", 0)["started_at"], "2025-03-01T10:10:00Z");
}

TEST(SessionBackfill, StampOrderChecks) {
  Fixture f;
  // Each record holds one stamp that contradicts the transcript. For n-1 the found start, 10:00,
  // is after the recorded end, 09:00; for n-2 the found end, 11:00, is before the recorded start,
  // 12:00. Neither is filled, and both stay counted as missing.
  graph_test::seed({node("n-1", rec("review", "claude", kSid, R"(,"ended_at":"2025-03-01T09:00:00Z")")),
                    node("n-2", rec("think", "claude", kSid, R"(,"started_at":"2025-03-01T12:00:00Z")"))});
  f.claude(kSid, user_cmd("2025-03-01T10:00:00Z", "review", "n-1") + user_cmd("2025-03-01T10:30:00Z", "think", "n-2") +
                     plain("2025-03-01T11:00:00Z") + user_cmd("2025-03-01T11:30:00Z", "ship", ""));
  auto j = f.phases()["phases"];
  EXPECT_EQ(j["review"], (Json{{"start_missing", 1}}));
  EXPECT_EQ(j["think"], (Json{{"end_missing", 1}}));
}

TEST(SessionBackfill, CodexIdsMatchInAnyCase) {
  Fixture f;
  graph_test::seed({node("n-1", rec("blueprint", "codex", "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"))});
  // Codex transcripts lie in year, month and day directories, with the session id at the end of
  // the file name. The id is lower case here and upper case in the record.
  const fs::path p = f.codex_home / "sessions" / "2025" / "03" / "01" / ("rollout-2025-03-01T10-00-00-" + kSid2 + ".jsonl");
  write_file(p, R"({"type":"response_item","timestamp":"2025-03-01T10:00:00.5Z","payload":{"role":"user","content":[{"text":"/jiv:blueprint n-1"}]}})"
                "\n");
  auto j = f.phases()["phases"]["blueprint"];
  EXPECT_EQ(j["start_filled"], 1);
  auto r = run_verb({"--graph", graph_test::graph().string(), "--apply"});
  // A fraction is kept and written with three digits, so .5 becomes .500; stamps without a
  // fraction stay without one.
  EXPECT_EQ(f.session("n-1", 0)["started_at"], "2025-03-01T10:00:00.500Z");
}

}  // namespace
}  // namespace jiv::session_backfill

namespace jiv::session_backfill {
namespace {

// Git is called by absolute path, so a changed PATH does not affect the setup.
void git(const fs::path& cwd, std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
  std::vector<std::string> argv = {"/usr/bin/git", "-C", cwd.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  jiv::testing::RunOptions o;
  o.env = std::move(env);
  auto r = jiv::testing::run(argv, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

TEST(SessionBackfill, ShipEndsFromTheMergeCommitAndTheClosedPullRequest) {
  Fixture f;
  const fs::path root = jiv::testing::tree() / "git";
  const fs::path origin = root / "origin.git", work = root / "work";
  fs::create_directories(origin);
  fs::create_directories(work);
  // A fixed identity and no global or system configuration, so the commits do not depend on the
  // machine's git settings.
  const std::map<std::string, std::optional<std::string>> who = {
      {"GIT_AUTHOR_NAME", "a"}, {"GIT_AUTHOR_EMAIL", "a@x"}, {"GIT_COMMITTER_NAME", "a"},
      {"GIT_COMMITTER_EMAIL", "a@x"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  git(origin, {"init", "-q", "--bare", "-b", "main"}, who);
  git(work, {"init", "-q", "-b", "main"}, who);
  git(work, {"commit", "-q", "--allow-empty", "-m", "first"}, who);
  auto at = who;
  // Only the committer date is set; the author date stays at the time of the run, so the expected
  // end can come only from the committer date. The +0100 offset does not move the instant.
  at["GIT_COMMITTER_DATE"] = "1740823200 +0100";  // 2025-03-01T10:00:00Z
  git(work, {"commit", "-q", "--allow-empty", "-m", "Merge pull request #7 from x/y"}, at);
  // A decoy: it is newer and contains "#7" as the beginning of "#70", and must not be taken for
  // pull request 7.
  git(work, {"commit", "-q", "--allow-empty", "-m", "later (#70)"}, who);
  git(work, {"remote", "add", "origin", origin.string()}, who);
  git(work, {"push", "-q", "origin", "main"}, who);
  git(work, {"fetch", "-q", "origin"}, who);
  // Comes after the push and the fetch, which need the local repository. From here on origin/main
  // stays as fetched, while the URL supplies acme/app as the repository to ask about.
  git(work, {"remote", "set-url", "origin", "https://github.com/acme/app.git"}, who);

  const fs::path fake = jiv::testing::tree() / "fake";
  // The file name spells the arguments of the call, with % for each slash. Only pull request 8 has
  // an answer.
  write_file(fake / "gh" / "api repos%acme%app%pulls%8.out", R"({"closed_at":"2025-03-02T08:00:00+02:00"})");
  jiv::testing::EnvScope env({{"PATH", jiv::testing::fake_bin("gh").parent_path().string() + ":/usr/bin:/bin"},
                              {"JIV_FAKE_DIR", fake.string()}});
  // The start is present, so these records lack only their end, which gives "0/0" for starts
  // below.
  const std::string open_ship = rec("ship", "claude", kSid, R"(,"started_at":"2025-01-01T00:00:00Z")");
  const std::string cwd = R"(,"cwd":")" + work.string() + "\"";
  graph_test::seed({node("n-7", open_ship, cwd + R"(,"pr_number":7,"merge_status":"merged")"),
                    node("n-8", open_ship, cwd + R"(,"pr_number":8,"merge_status":"closed")"),
                    node("n-9", open_ship, cwd + R"(,"pr_number":9,"merge_status":"closed")"),
                    node("n-10", open_ship, cwd + R"(,"pr_number":10,"merge_status":"open")")});
  auto r = run_verb({"--graph", graph_test::graph().string(), "--apply"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Of four missing ends, n-7 is filled from its merge commit and n-8 from the reply of gh. n-9
  // gets no reply and n-10 is still open; neither makes the run fail.
  EXPECT_NE(r.out.find("  ship      start 0/0 filled   end 2/4 filled"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  written: 0 stamps, 2 ship ends\n"), std::string::npos) << r.out;
  EXPECT_EQ(f.session("n-7", 0)["ended_at"], "2025-03-01T10:00:00Z");
  EXPECT_EQ(f.session("n-7", 0)["ended_by"], "merge-commit");
  // 08:00 at +02:00 is stored as 06:00 UTC.
  EXPECT_EQ(f.session("n-8", 0)["ended_at"], "2025-03-02T06:00:00Z");
  EXPECT_EQ(f.session("n-8", 0)["ended_by"], "pr-closed");
  EXPECT_FALSE(f.session("n-9", 0).contains("ended_at"));
  // gh is asked by argument vector, one call per closed node.
  const std::string calls = jiv::testing::read_file(fake / "calls.jsonl");
  EXPECT_NE(calls.find(R"("argv":["gh","api","repos/acme/app/pulls/8"])"), std::string::npos) << calls;
  EXPECT_NE(calls.find(R"("argv":["gh","api","repos/acme/app/pulls/9"])"), std::string::npos) << calls;
}

}  // namespace
}  // namespace jiv::session_backfill
