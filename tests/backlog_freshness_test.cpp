// `backlog freshness` end to end through the built program, against real git
// repositories the test builds: a bare origin, a fetched origin/main with
// first-parent merges, renames and changes dated by hand, and plans recording
// their base commit.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "daemon_support.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"
#include "graph/store/testing/graph_test_util.h"
#include "journal/event_store/journal_text.h"

namespace jiv::testing {
namespace {

using namespace daemon_support;
using json_text::Json;

// Runs git in `dir` with a fixed identity and dates, failing the test when it fails.
std::string git(const fs::path& dir, const std::string& args, const std::string& date = "2024-01-01T00:00:00Z") {
  // Author and committer date are both set, because the verdicts weigh the time of a change
  // against a node's created_at; dates taken from the clock would change the outcome.
  RunOptions o;
  o.env["GIT_AUTHOR_DATE"] = date;
  o.env["GIT_COMMITTER_DATE"] = date;
  o.env["GIT_CONFIG_NOSYSTEM"] = "1";
  o.cwd = dir;
  // `args` is shell text and may chain commands with &&. The -c options reach only the first git,
  // which is why later commits in a chain repeat user.name and user.email.
  auto r = run({"/bin/sh", "-c",
                "git -c user.name=t -c user.email=t@e -c commit.gpgsign=false -c init.defaultBranch=main " + args},
               o);
  EXPECT_EQ(r.exit_code, 0) << args << "\n" << r.err;
  // Drops the trailing newlines so that a sha can be compared or joined. With no other character
  // in the output, find_last_not_of gives npos, npos + 1 is 0, and the result is empty.
  return std::string(r.out.substr(0, r.out.find_last_not_of('\n') + 1));
}

void seed(const std::vector<Json>& rows) { graph_test::seed_at(backlog::settings::graph_path(), rows); }

// The default status "ready" settles nothing by itself, so the premise has to be measured against
// git. Keys in `extra` replace the defaults, which is how a test sets "done" or "in_review".
Json node(const char* id, Json extra) {
  Json row = {{"id", id}, {"title", std::string("Node ") + id}, {"status", "ready"}};
  for (auto& [k, v] : extra.items()) row[k] = v;
  return row;
}

// The verdicts depend on the dated history that SetUp builds: base on 2024-01-01, the merge naming
// ab-1f2e on 02-02, the squash naming ab-2b2b on 02-03, the rename of docs/old.md on 03-01, and
// the edit of src/a.rs on 06-01. Changing a date or a subject there changes the results expected
// further down.
struct Freshness : ::testing::Test {
  fs::path origin = tree() / "origin.git";
  fs::path work = tree() / "work";
  fs::path journal = tree() / "journal" / "events.jsonl";
  std::string base;  // the commit plans record: before every change on main

  void SetUp() override {
    fs::create_directories(work);
    git(tree(), "init -q --bare origin.git");
    git(work, "init -q");
    write_file(work / "src/a.rs", "fn a() {}\n");
    write_file(work / "docs/b.md", "b\n");
    write_file(work / "docs/old.md", "old\n");
    git(work, "add -A && git -c user.name=t -c user.email=t@e commit -qm 'First'");
    // Taken before the later commits, so a plan recording this sha has the rename and the edit of
    // src/a.rs after it, while docs/b.md stays untouched.
    base = git(work, "rev-parse HEAD");
    // A merge that names a node in its branch, as GitHub words it.
    git(work, "checkout -qb someone/ab-1f2e-fix");
    write_file(work / "feat.txt", "f\n");
    git(work, "add -A && git -c user.name=t -c user.email=t@e commit -qm 'Feature'", "2024-02-01T00:00:00Z");
    // Main has not moved since the branch was made, so without --no-ff git would fast-forward and
    // there would be no merge commit to name the node.
    git(work, "checkout -q main && git -c user.name=t -c user.email=t@e merge -q --no-ff someone/ab-1f2e-fix -m "
              "'Merge pull request #12 from someone/ab-1f2e-fix'",
        "2024-02-02T00:00:00Z");
    // A squash subject naming another node: its "(#12)" is no reference.
    write_file(work / "feat2.txt", "g\n");
    git(work, "add -A && git -c user.name=t -c user.email=t@e commit -qm 'Fix it (#12) for someone/ab-2b2b-x'",
        "2024-02-03T00:00:00Z");
    // A commit of its own, so that docs/old.md is gone from main while its content lives on under
    // another name; the "void" plan verdict rests on this.
    git(work, "mv docs/old.md docs/new.md && git -c user.name=t -c user.email=t@e commit -qm 'Move old'",
        "2024-03-01T00:00:00Z");
    // The date splits the nodes: one created on 2024-05-01 sees this change as new, one created on
    // 2024-06-15 does not. The "#7" in the subject is the reference that the evidence quotes.
    write_file(work / "src/a.rs", "fn a() { 1 }\n");
    git(work, "add -A && git -c user.name=t -c user.email=t@e commit -qm 'Touch a #7'", "2024-06-01T00:00:00Z");
    // The verb measures against origin/main and not the local branch, so the history has to be
    // pushed and fetched before it counts.
    git(work, "remote add origin ../origin.git && git push -q origin main && git fetch -q origin");
  }

  RunOptions opts(const fs::path& cwd) const {
    RunOptions o;
    o.env["JIV_TRACKER_BACKEND"] = std::nullopt;
    o.env["JIV_EVENTS_PATH"] = journal.string();
    o.cwd = cwd;
    return o;
  }

  ProcResult freshness(std::vector<std::string> words, const fs::path& cwd, RunOptions o) const {
    words.insert(words.begin(), {bin("jiv-agents").string(), "backlog", "freshness"});
    o.cwd = cwd;
    return run(words, o);
  }
  ProcResult freshness(std::vector<std::string> words) const { return freshness(words, work, opts(work)); }

  // Runs with --json and returns the parsed document. If the output does not parse, a null value
  // comes back and the failure is recorded with the raw text.
  Json report(std::vector<std::string> words, const fs::path& cwd) const {
    words.push_back("--json");
    auto r = freshness(words, cwd, opts(cwd));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto doc = json_text::parse(r.out);
    EXPECT_TRUE(doc) << r.out;
    return doc ? *doc : Json();
  }
  Json report(std::vector<std::string> words) const { return report(words, work); }

  // Plans are written outside the checkout, so git has no history for them; the notes test depends
  // on that when it expects the basis "mtime".
  fs::path plan(const std::string& name, const std::string& text) const {
    fs::path p = tree() / "plans" / name;
    write_file(p, text);
    return p;
  }
};

TEST_F(Freshness, UsageErrorsComeBeforeAnyRead) {
  const std::string usage = "usage: jiv backlog freshness <node> [--plan <path>] [--json] [--graph <path>]\n";
  // Help and a bare "--" are misuse here like any unknown long flag: usage on stderr, status 2,
  // nothing on stdout.
  for (const auto& words : std::vector<std::vector<std::string>>{
           {}, {"ab-1", "ab-2"}, {"ab-1", "--plan"}, {"ab-1", "--graph"}, {"--help"}, {"ab-1", "--"}, {"ab-1", "--x"}}) {
    auto r = freshness(words);
    EXPECT_EQ(r.exit_code, 2) << words.size();
    EXPECT_EQ(r.err, usage);
    EXPECT_EQ(r.out, "");
  }
  // A word with one leading dash is the reference; the empty word is one too.
  EXPECT_EQ(report({"-x"})["node"], "-x");
  auto empty = freshness({""});
  // The empty word passes the parser as a reference and is turned down afterwards, so it gets its
  // own message in place of the usage line.
  EXPECT_EQ(empty.exit_code, 2);
  EXPECT_EQ(empty.err, "jiv-agents backlog freshness: needs <node>\n");
  EXPECT_FALSE(fs::exists(journal));
}

TEST_F(Freshness, AnExternalTrackerRefusesAndTheGraphBackendRuns) {
  // The padded " jira " must be refused like "jira": blanks around the name do not hide an
  // external tracker.
  for (const char* backend : {"linear", " jira "}) {
    auto o = opts(work);
    o.env["JIV_TRACKER_BACKEND"] = backend;
    auto r = freshness({"ab-1"}, work, o);
    EXPECT_EQ(r.exit_code, 2) << backend;
    EXPECT_EQ(r.err,
              "jiv-agents backlog freshness: the graph store is not the authoritative backend under the selected "
              "external tracker\n");
  }
  EXPECT_FALSE(fs::exists(journal));
  // An empty or blank value means the graph backend, the same as naming it.
  for (const char* backend : {"graph", "", "  "}) {
    auto o = opts(work);
    o.env["JIV_TRACKER_BACKEND"] = backend;
    auto r = freshness({"ab-1"}, work, o);
    // A node that is not found still gives a report with status 0. The verdict carries the result,
    // and the exit status only says whether a report could be made.
    EXPECT_EQ(r.exit_code, 0) << backend << r.err;
    EXPECT_EQ(r.out, "premise: unmeasured:node not found - no row in the graph\n");
  }
}

TEST_F(Freshness, PremiseVerdicts) {
  // ab-1f2e cites src/a.rs and predates its change, so it would also qualify as "changed"; the
  // merge that names it has to win. ab-2b2b has no created_at, and its verdict rests on the merge
  // alone.
  seed({node("ab-1f2e", {{"details", "fix src/a.rs"}, {"created_at", "2024-01-15T00:00:00Z"}}),
        node("ab-2b2b", {{"details", "see docs/b.md"}}),
        node("ab-3c3c", {{"details", "see nowhere/x.rs and README.md"}, {"created_at", "2024-01-15T00:00:00Z"}}),
        node("ab-4d4d", {{"details", "fix src/a.rs"}, {"created_at", "2024-05-01T10:00:00+00:00"}}),
        node("ab-6f6f", {{"title", "Docs docs/b.md and src/a.rs"}, {"created_at", "2025-01-01T00:00:00Z"}}),
        node("ab-7a7a", {{"details", "fix `src/a.rs`"}, {"dispatch_brief", "and docs/b.md"},
                         {"created_at", "2024-06-15T00:00:00Z"}})});
  // ab-4d4d was created in May 2024, before the edit of 06-01, hence "changed" with #7. ab-6f6f
  // and ab-7a7a cite the same file but were created after it, hence "holds". ab-6f6f also shows
  // that paths in the title count.
  struct Case {
    const char* ref;
    const char* verdict;
    const char* evidence;
  } cases[] = {
      {"ab-1f2e", "partly_shipped", "a merge on main names ab-1f2e- (#12)"},
      {"ab-2b2b", "partly_shipped", "a merge on main names ab-2b2b- ()"},
      {"ab-3c3c", "unmeasured:no cited repo path", "no cited path exists on main"},
      {"ab-4d4d", "changed", "changed since 2024-05-01T10:00:00+00:00: src/a.rs (#7)"},
      {"ab-6f6f", "holds", "2 cited path(s) exist, none changed since 2025-01-01T00:00:00Z"},
      // Paths from the details and the dispatch brief; the change came before the node.
      {"ab-7a7a", "holds", "2 cited path(s) exist, none changed since 2024-06-15T00:00:00Z"},
      {"ab-nope", "unmeasured:node not found", "no row in the graph"},
  };
  const std::string main = git(work, "rev-parse origin/main");
  for (const auto& c : cases) {
    Json r = report({c.ref});
    EXPECT_EQ(r["node"], c.ref);
    EXPECT_EQ(r["main_sha"], main);
    EXPECT_EQ(r["premise"], (Json{{"verdict", c.verdict}, {"evidence", c.evidence}})) << c.ref;
    // Without --plan the key is still present, holding null, so a reader can look it up without a
    // test for absence.
    EXPECT_TRUE(r["plan"].is_null());
  }
  // Another letter case finds the node; the report names it as stored.
  EXPECT_EQ(report({"AB-3C3C"})["node"], "ab-3c3c");
  // With no stored row to take the name from, the report repeats the reference as it was typed.
  EXPECT_EQ(report({"AB-NOPE"})["node"], "AB-NOPE");
}

TEST_F(Freshness, StatusDecidesWithoutGitAndNoOriginMainIsUnmeasured) {
  seed({node("ab-1111", {{"status", "done"}, {"completed_at", "2024-01-02T00:00:00Z"}}),
        node("ab-2222", {{"status", "in_review"}, {"pr_number", 5}}),
        node("ab-3333", {{"details", "fix src/a.rs"}, {"created_at", "2024-01-15T00:00:00Z"}})});
  // A directory that is no git repository. Getting "shipped" and "partly_shipped" here shows that
  // the node's status is enough, with main_sha left empty.
  const fs::path plain = tree() / "plain";
  fs::create_directories(plain);
  Json done = report({"ab-1111"}, plain);
  EXPECT_EQ(done["premise"], (Json{{"verdict", "shipped"}, {"evidence", "node status done"}})) << done;
  EXPECT_EQ(done["main_sha"], "");
  EXPECT_EQ(report({"ab-2222"}, plain)["premise"],
            (Json{{"verdict", "partly_shipped"}, {"evidence", "node status in_review"}}));

  // A checkout whose origin/main is not there: the premise cannot be measured,
  // and a plan on a local commit is fresh because the failed diff lists nothing.
  const fs::path lone = tree() / "lone";
  // This repository has a commit but no remote, so the plan's sha can be resolved locally while
  // origin/main cannot.
  fs::create_directories(lone);
  git(lone, "init -q");
  write_file(lone / "src/a.rs", "x\n");
  git(lone, "add -A && git -c user.name=t -c user.email=t@e commit -qm one");
  const std::string sha = git(lone, "rev-parse HEAD");
  Json r = report({"ab-3333", "--plan", plan("lone.md", "---\nmain_sha: " + sha + "\n---\nTouch `src/a.rs`.\n").string()},
                  lone);
  EXPECT_EQ(r["main_sha"], "");
  EXPECT_EQ(r["premise"], (Json{{"verdict", "unmeasured:no origin/main"}, {"evidence", "git could not resolve origin/main"}}));
  EXPECT_EQ(r["plan"]["verdict"], "fresh") << r;
  // `since` holds the first nine characters of the recorded sha.
  EXPECT_EQ(r["plan"]["since"], sha.substr(0, 9));
}

TEST_F(Freshness, PlanVerdicts) {
  const std::string s9 = base.substr(0, 9);
  const fs::path leak = tree() / "leak.txt";
  struct Case {
    const char* name;
    std::string text;
    std::string verdict;
    // A Json and not a string, because a plan with no recorded sha has null here. Otherwise it is
    // cut to nine characters: "abc1234def" gives "abc1234de", and "--output=/..." gives
    // "--output=".
    Json since;
    std::string evidence;
  } cases[] = {
      {"nofence.md", "main_sha: " + base + "\n`src/a.rs`\n", "unmeasured:no code_index.main_sha", nullptr,
       "the plan records no main sha"},
      {"emptysha.md", "---\nmain_sha: \"\"\n---\n`src/a.rs`\n", "unmeasured:no code_index.main_sha", nullptr,
       "the plan records no main sha"},
      {"quoted.md", "---\nmain_sha: \"'abc1234def'\"\n---\n", "unmeasured:sha not a local commit", "abc1234de",
       "abc1234def is not resolvable locally"},
      {"option.md", "---\nmain_sha: --output=" + leak.string() + "\n---\n`src/a.rs`\n",
       "unmeasured:sha not a local commit", "--output=", "--output=" + leak.string() + " is not resolvable locally"},
      {"uncited.md", "---\nmain_sha: " + base + "\n---\nSee `nowhere/x.rs` and src/a.rs outside ticks.\n",
       "unmeasured:no cited path exists at the sha", s9, "no backticked path matches the recorded tree"},
      {"renamed.md", "---\nmain_sha: " + base + "\n---\n`docs/old.md` and `src/a.rs`\n", "void", s9,
       "deleted or renamed on main: docs/old.md"},
      {"drifted.md", "---\nmain_sha: " + base + "\n---\n```\nsrc/a.rs\ndocs/b.md\n```\n", "drifted", s9,
       "changed since " + s9 + ": src/a.rs (#7)"},
      {"fresh.md", "---\nmain_sha: " + base + "\n---\nOnly `docs/b.md` and an open `tick docs/b.md", "fresh", s9,
       "no cited path changed since " + s9},
  };
  // The node is unknown in each case, so these runs also show that the plan is judged on its own
  // and does not need a measured premise. In renamed.md both paths have changed since the base,
  // yet the verdict is "void" and the evidence names only docs/old.md: a missing path outranks a
  // changed one. In uncited.md src/a.rs exists but stands outside backticks, so it does not count;
  // in drifted.md the lines of a fenced block do.
  for (const auto& c : cases) {
    Json r = report({"ab-zzzz", "--plan", plan(c.name, c.text).string()});
    EXPECT_EQ(r["premise"]["verdict"], "unmeasured:node not found");
    Json p = r["plan"];
    EXPECT_EQ(p["verdict"], c.verdict) << c.name << " " << p;
    EXPECT_EQ(p["since"], c.since) << c.name;
    EXPECT_EQ(p["evidence"], c.evidence) << c.name;
  }
  // The option-shaped sha never reached git: nothing was written where it pointed.
  EXPECT_FALSE(fs::exists(leak));
}

TEST_F(Freshness, NotesOnlyWhenTheStaleReportCanBeMade) {
  // The note is dated 2099, so it is newer than a plan file written during the test, whenever that
  // test runs.
  seed({node("ab-1f2e", {{"details", "fix src/a.rs"}, {"created_at", "2024-01-15T00:00:00Z"},
                         {"current_state", Json{{"body", "later"}, {"updated_at", "2099-01-01T00:00:00Z"}}}})});
  const fs::path p = plan("notes.md", "---\nmain_sha: " + base + "\n---\n`docs/b.md`\n");
  Json with = report({"AB-1F2E", "--plan", p.string()});
  // Fatal, because `notes` is read through a const reference below, where looking up a missing key
  // is undefined.
  ASSERT_TRUE(with["plan"].contains("notes")) << with;
  const Json& notes = with["plan"]["notes"];
  EXPECT_EQ(notes["node"], "ab-1f2e");
  EXPECT_EQ(notes["stale"], true);
  EXPECT_EQ(notes["basis"], "mtime");  // the plan is no file of the checkout
  EXPECT_EQ(notes["newer_notes"], 1);
  // The stored "Z" comes back as "+00:00": the time is normalised, not copied.
  EXPECT_EQ(notes["newest_note_at"], "2099-01-01T00:00:00+00:00");
  // The verdict stays first even when notes are added, so the key order is part of the output and
  // not left to sorting.
  EXPECT_EQ(with["plan"].begin().key(), "verdict");

  // A plan that cannot be read is its own verdict, without notes.
  Json dir = report({"ab-1f2e", "--plan", (tree() / "plans").string()});
  EXPECT_EQ(dir["plan"]["since"], nullptr);
  EXPECT_EQ(dir["plan"]["evidence"], "the plan file could not be read");
  // A directory is given as the plan, which makes the read fail. Only the start is compared, as
  // the parentheses go on with the reason.
  EXPECT_EQ(dir["plan"]["verdict"].get<std::string>().rfind("unmeasured:plan unreadable (", 0), 0u) << dir;
  EXPECT_FALSE(dir["plan"].contains("notes"));
}

TEST_F(Freshness, TextLinesEventAndAnUnwritableJournal) {
  seed({node("ab-6f6f", {{"title", "Docs docs/b.md"}, {"created_at", "2025-01-01T00:00:00Z"}})});
  const fs::path p = plan("fresh.md", "---\nmain_sha: " + base + "\n---\n`docs/b.md`\n");
  // Prints one line for the premise and a second for the plan; the run without --plan below prints
  // the first alone.
  auto two = freshness({"ab-6f6f", "--plan", p.string()});
  ASSERT_EQ(two.exit_code, 0) << two.err;
  EXPECT_EQ(two.out, "premise: holds - 1 cited path(s) exist, none changed since 2025-01-01T00:00:00Z\nplan: fresh - "
                     "no cited path changed since " +
                         base.substr(0, 9) + "\n");
  auto one = freshness({"ab-6f6f"});
  EXPECT_EQ(one.out, "premise: holds - 1 cited path(s) exist, none changed since 2025-01-01T00:00:00Z\n");
  auto compact = freshness({"ab-6f6f", "-J"});
  // Compared as one exact string: a single line, the keys in the order node, main_sha, premise,
  // plan, and one newline at the end.
  EXPECT_EQ(compact.out, "{\"node\":\"ab-6f6f\",\"main_sha\":\"" + git(work, "rev-parse origin/main") +
                             "\",\"premise\":{\"verdict\":\"holds\",\"evidence\":\"1 cited path(s) exist, none changed "
                             "since 2025-01-01T00:00:00Z\"},\"plan\":null}\n");

  const std::string events = event_store::journal_text(journal, {"backlog_freshness_verdict"});
  const std::string main = git(work, "rev-parse origin/main");
  EXPECT_NE(events.find("\"source\":\"backlog\""), std::string::npos) << events;
  // The event is smaller than the report: it keeps the two verdicts as plain strings and leaves
  // the evidence out. The check after this one expects a null plan for the runs without --plan.
  EXPECT_NE(events.find("\"data\":{\"node\":\"ab-6f6f\",\"main_sha\":\"" + main +
                        "\",\"premise\":\"holds\",\"plan\":\"fresh\"}"),
            std::string::npos)
      << events;
  EXPECT_NE(events.find("\"data\":{\"node\":\"ab-6f6f\",\"main_sha\":\"" + main + "\",\"premise\":\"holds\",\"plan\":null}"),
            std::string::npos)
      << events;

  // A journal that cannot be written warns; the report still comes, with status 0.
  const fs::path blocker = tree() / "blocker";
  // A regular file as the parent makes opening the journal fail for every user, root included,
  // which removing permissions would not.
  write_file(blocker, "a file where a directory must be\n");
  auto o = opts(work);
  o.env["JIV_EVENTS_PATH"] = (blocker / "events.jsonl").string();
  auto warned = freshness({"ab-6f6f"}, work, o);
  EXPECT_EQ(warned.exit_code, 0);
  // The report must equal that of the earlier run byte for byte, so the warning may appear on
  // stderr only.
  EXPECT_EQ(warned.out, one.out);
  EXPECT_NE(warned.err.find("jiv-agents backlog freshness: WARNING: event emit failed: "), std::string::npos)
      << warned.err;
}

// The event is in the journal before the report goes out: a reader that has
// already gone away kills the verb at its first byte of report, and the event
// is there all the same.
TEST_F(Freshness, TheEventIsWrittenBeforeTheReport) {
  int fds[2];
  // The read end is closed before the fork, so no process holds it and the child's first write to
  // the pipe has no reader.
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  const std::string program = bin("jiv-agents").string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child restores the default SIGPIPE action because an ignored signal stays ignored across
  // exec, and the write would then fail with an error in place of killing the program. Descriptor
  // 1 becomes the pipe, so the report is what meets the missing reader.
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(fds[1], 1);
    ::setenv("JIV_EVENTS_PATH", journal.c_str(), 1);
    ::unsetenv("JIV_TRACKER_BACKEND");
    // 120 marks a failed chdir and 121, below, a failed exec. Both are normal exits, so the
    // parent's check fails and prints the status.
    if (::chdir(work.c_str()) != 0) ::_exit(120);
    ::execl(program.c_str(), program.c_str(), "backlog", "freshness", "ab-gone", static_cast<char*>(nullptr));
    ::_exit(121);
  }
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Fatal, as WTERMSIG has a meaning only for a process that a signal ended. It also proves that
  // the program did try to write its report.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
  EXPECT_NE(event_store::journal_text(journal, {"backlog_freshness_verdict"}).find("\"node\":\"ab-gone\""),
            std::string::npos);
}

TEST_F(Freshness, ControlsInEvidenceAreShownNotSent) {
  write_file(work / "src/a.rs", "fn a() { 2 }\n");
  // The shell's printf turns \033 and \007 into real escape and bell bytes, so the commit subject
  // holds a terminal title sequence followed by "#9".
  git(work, "add -A && git -c user.name=t -c user.email=t@e commit -qm \"$(printf 'Bad \\033]0;title\\007 #9')\"",
      "2024-07-01T00:00:00Z");
  // Without this, origin/main would stay at the June commit, and the node, created on 06-15, would
  // get "holds".
  git(work, "push -q origin main && git fetch -q origin");
  seed({node("ab-8b8b", {{"details", "src/a.rs"}, {"created_at", "2024-06-15T00:00:00Z"}})});
  auto r = freshness({"ab-8b8b"});
  EXPECT_EQ(r.out.find('\033'), std::string::npos);
  // Only the reference "#9" is taken from the subject. "#7" is absent because that change came
  // before the node was created.
  EXPECT_EQ(r.out, "premise: changed - changed since 2024-06-15T00:00:00Z: src/a.rs (#9)\n");
}

TEST_F(Freshness, ViaTheFrontDoor) {
  // The same verb through `jiv` in place of `jiv-agents`: the words, the --json form and the exit
  // status have to pass through the outer program.
  auto r = run({bin("jiv").string(), "backlog", "freshness", "ab-zz", "--json"}, opts(work));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("{\"node\":\"ab-zz\",", 0), 0u) << r.out;
}

}  // namespace
}  // namespace jiv::testing
