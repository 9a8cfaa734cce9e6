// The `state` verb of jiv-agents, run as a program in a temporary tree: named
// per-project paths, the migration it routes to, and id minting.
#include <filesystem>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "os/env/env.h"
#include "store/store_conn/store_conn.h"

namespace fs = std::filesystem;
using jiv::testing::bin;
using jiv::testing::run;
using jiv::testing::RunOptions;
using jiv::testing::tree;
using jiv::testing::write_file;

namespace {

// Runs the built jiv-agents in a child process and compares its exit code, stdout and stderr with
// what the seeded tree should give. Each test makes a project directory holding .git, runs the
// verb from there through one helper, and works out the expected paths from JIV_SPACES_DIR,
// JIV_STATE_DIR or HOME. The answers depend on which files exist when the verb runs, so the order
// of writes and runs inside a test matters. The migration tests look at the state root both
// through the printed report and on disk.
fs::path jiv_agents() {
  if (jiv::env::is_set("JIV_BIN_DIR")) return bin("jiv-agents");
  // Without JIV_BIN_DIR the program is found from the running test binary: /b/tests/t leads to
  // /b/bin/jiv-agents.
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin" / "jiv-agents";
}

jiv::testing::ProcResult state(const fs::path& cwd, std::vector<std::string> args,
                               std::map<std::string, std::optional<std::string>> env = {}) {
  RunOptions o;
  o.cwd = cwd;
  o.env = std::move(env);
  std::vector<std::string> argv = {jiv_agents().string(), "state"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, o);
}

// The path is made canonical because its text becomes the slug. If the temporary directory were
// reached through a symlink, the child's resolved working directory would spell a different one.
fs::path project() {
  fs::path p = tree() / "proj";
  fs::create_directories(p / ".git");
  return fs::canonical(p);
}

}  // namespace

TEST(StateVerb, NamedPathsLiveInTheProjectsSpace) {
  fs::path p = project();
  auto spaces = fs::path(jiv::env::var("JIV_SPACES_DIR").value_or(""));
  // An unset variable reads as empty, and every expected path below would then be relative.
  ASSERT_FALSE(spaces.empty());
  std::string slug = p.string();
  // The leading slash is replaced too, so /tmp/x/proj becomes -tmp-x-proj.
  for (auto& c : slug)
    if (c == '/') c = '-';
  fs::path space = spaces / slug;
  const std::pair<std::string, fs::path> cases[] = {
      {"plans", space / "plans"},
      {"inbox", space / "inbox"},
      {"leads", space / "leads"},
      {"status-sinks", space / "status-sinks"},
      {"worktree-log", space / "worktree-log.jsonl"},
      {"run-log", space / "run-log.jsonl"},
      {"codemap", space / "codemap.md"},
      {"scratchpad", space / "scratchpad"},
      {"target-state", space / "target-state.md"},
      {"events", space / "events.jsonl"},
  };
  for (const auto& [name, want] : cases) {
    auto r = state(p, {"path", name});
    EXPECT_EQ(r.exit_code, 0) << name << r.err;
    EXPECT_EQ(r.out, want.string() + "\n") << name;
    EXPECT_EQ(state(p, {name}).out, r.out) << "the word path is optional";
  }
  // The checkout's own target state answers until the space holds one.
  write_file(p / ".jiv" / "target-state.md", "x");
  EXPECT_EQ(state(p, {"target-state"}).out, (p / ".jiv" / "target-state.md").string() + "\n");
  // The checkout's file stays where it is, so the next answer shows which of the two wins, not
  // just a fallback.
  write_file(space / "target-state.md", "y");
  EXPECT_EQ(state(p, {"target-state"}).out, (space / "target-state.md").string() + "\n");
  EXPECT_EQ(state(p, {"events"}, {{"JIV_EVENTS_PATH", "/tmp/e.jsonl"}}).out, "/tmp/e.jsonl\n");
  // An empty override counts as none, while the set one above is printed as given.
  EXPECT_EQ(state(p, {"events"}, {{"JIV_EVENTS_PATH", ""}}).out, (space / "events.jsonl").string() + "\n");
}

TEST(StateVerb, UsageUnknownNamesMigrateAndMintId) {
  fs::path p = project();
  // No words at all and a bare "path" both lack a name, and both get the usage text on stderr with
  // exit code 2.
  for (std::vector<std::string> args : {std::vector<std::string>{}, std::vector<std::string>{"path"}}) {
    auto r = state(p, args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.err.rfind("usage: jiv-agents state path <target-state|", 0), 0u) << r.err;
  }
  auto bad = state(p, {"path", "nope"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err,
            "error: unknown state path nope (known: codemap, escalations, events, inbox, leads, plan-dir, plan-path, "
            "plans, plans-dirs, questions, run-log, scratchpad, status-sinks, target-state, worktree-log)\n");
  // The word is echoed as typed, so its control characters are shown, not sent.
  auto hostile = state(p, {"path", "\x1b]0;owned\ax"});
  EXPECT_EQ(hostile.exit_code, 2);
  // The doubled backslashes stand for visible text: byte 0x1b must come out as the four characters
  // \x1b, and \a, which is byte 7, as \x07 before the typed x.
  EXPECT_EQ(hostile.err.rfind("error: unknown state path \\x1b]0;owned\\x07x (known: ", 0), 0u) << hostile.err;
  auto migrate = state(p, {"migrate", "--json"});
  EXPECT_EQ(migrate.exit_code, 0) << migrate.err;
  EXPECT_EQ(state(p, {"path", "migrate", "--json"}).out, migrate.out);
  EXPECT_EQ(migrate.out.rfind("{\"root\":\"", 0), 0u) << migrate.out;
  auto unknown = state(p, {"migrate", "--force"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.err, "jiv-agents state migrate: unknown arg: --force\n");
  auto id = state(p, {"mint-id"});
  EXPECT_EQ(id.exit_code, 0) << id.err;
  // The size covers the whole of stdout, any line end included.
  EXPECT_EQ(id.out.size(), 37u) << id.out;
}

TEST(StateVerb, AppliedMigrationReportsRefusalsWithExitOne) {
  fs::path p = project();
  // With an empty root the seeded files would land relative to the test's own working directory,
  // hence the fatal check.
  fs::path root = fs::path(jiv::env::var("JIV_STATE_DIR").value_or(""));
  ASSERT_FALSE(root.empty());
  write_file(root / "groom.out.log", "A\n");
  // A file where the new place's directory should be: the move is refused.
  write_file(root / "logs", "not a directory");
  auto r = state(p, {"migrate", "--apply"});
  // A refused move makes the run fail with 1, unlike a pending one, which the next test expects to
  // end with 0.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("  refused: groom.out.log (refused: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("state migrate (applied): "), std::string::npos);
}

TEST(StateVerb, AWriterHoldingALegacyStoreLeavesItPendingAndTheRunSucceeds) {
  fs::path p = project();
  fs::path root = fs::path(jiv::env::var("JIV_STATE_DIR").value_or(""));
  ASSERT_FALSE(root.empty());
  auto writer = jiv::store_conn::open_write(root / "questions.db");
  ASSERT_TRUE(writer) << writer.error().text;
  // The table is committed by itself before BEGIN IMMEDIATE takes SQLite's write lock. The row
  // stays uncommitted and the lock stays held while the child runs.
  ASSERT_TRUE(writer->exec("CREATE TABLE t (v TEXT); BEGIN IMMEDIATE; INSERT INTO t VALUES ('held');"));
  write_file(root / "pr-watcher-state.json.lock", "");
  write_file(root / "state" / "pr-watcher-state.json", "{}");
  auto r = state(p, {"migrate", "--apply"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  pending: questions.db (a writer holds the legacy store past the busy timeout (database is "
                       "locked))\n"),
            std::string::npos)
      << r.out;
  // One pending store does not hold up the other steps: the lock file goes in the same run.
  EXPECT_NE(r.out.find("  deleted: pr-watcher-state.json.lock\n"), std::string::npos) << r.out;
  // A store left pending must have no copy at the new place, and no .migrating entry may stay
  // behind.
  EXPECT_FALSE(fs::exists(root / "db" / "questions.db"));
  EXPECT_FALSE(fs::exists(root / "db" / ".migrating"));
  // Only the transaction ends here. The connection stays open through the second run, so it is the
  // lock that holds a move back and not the open handle.
  ASSERT_TRUE(writer->exec("COMMIT;"));
  // Once the writer is done the next run relocates the store with its row.
  auto again = state(p, {"migrate", "--apply", "-J"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out.find("{\"legacy\":\"questions.db\",\"status\":\"moved\"}"), std::string::npos) << again.out;
  auto moved = jiv::store_conn::open_read(root / "db" / "questions.db");
  ASSERT_TRUE(moved);
  // A missing value reads as 0, which fails the comparison just as a lost row would.
  EXPECT_EQ(moved->query_int("SELECT COUNT(*) FROM t")->value_or(0), 1);
}

TEST(StateVerb, QuestionsAndEscalationsLieInTheHomesVault) {
  fs::path p = project();
  auto spaces = fs::path(jiv::env::var("JIV_SPACES_DIR").value_or(""));
  std::string slug = p.string();
  for (auto& c : slug)
    if (c == '/') c = '-';
  // Without a vault, the project's space.
  for (const char* kind : {"questions", "escalations"})
    EXPECT_EQ(state(p, {"path", kind}).out, (spaces / slug / kind).string() + "\n") << kind;

  const fs::path home = fs::path(jiv::env::var("HOME").value_or(""));
  ASSERT_FALSE(home.empty());
  // The tilde stands for HOME and the project id becomes a directory, so questions go to
  // HOME/notes/internal/acme/questions.
  write_file(home / ".jiv" / "config.toml", "[obsidian]\nvault = \"~/notes\"\nenabled = true\n\n[project]\nid = \"acme\"\n");
  for (const char* kind : {"questions", "escalations"}) {
    auto r = state(p, {"path", kind});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, (home / "notes" / "internal" / "acme" / kind).string() + "\n") << kind;
  }
  // A repository's own configuration does not move them.
  write_file(p / ".jiv" / "config.toml", "[obsidian]\nvault = \"/elsewhere\"\nenabled = true\n");
  EXPECT_EQ(state(p, {"path", "questions"}).out, (home / "notes" / "internal" / "acme" / "questions").string() + "\n");
}
