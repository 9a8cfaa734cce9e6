/*
 * Runs the built worker as a separate process for most checks and compares its exit status, stdout
 * and stderr word for word, so these tests fix the messages as well as the behaviour. Two helpers
 * set the scene: one gives a work directory inside the test's own tree, the other starts the
 * worker there with a controlled environment. The small naming functions are called directly.
 * Expected hashes, handles and script text come from the same library functions the worker uses,
 * while the script's length is written out as a number.
 */
#include "worker/paths_lane/paths_lane.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/digest/sha256.h"
#include "base/testkit/test_env.h"
#include "config/paths_cli/paths_sh.h"
#include "registry/identity/identity.h"

namespace fs = std::filesystem;
namespace pc = jiv::paths_cli;
using Args = std::vector<std::string>;

namespace {

// The real worker's paths lane, run from `cwd` with HANDOFFS_DIR pinned to `handoffs`.
jiv::testing::ProcResult paths_lane_run(const Args& verb_args, const fs::path& cwd,
                                        std::optional<fs::path> handoffs = std::nullopt,
                                        std::optional<fs::path> repo_root = std::nullopt) {
  // The flag that selects the lane comes first; the verb and its arguments follow, as `run`
  // expects them.
  Args argv = {jiv::testing::bin("jiv-agents-worker").string(), "--paths-exec"};
  argv.insert(argv.end(), verb_args.begin(), verb_args.end());
  jiv::testing::RunOptions opts;
  opts.cwd = cwd;
  // An empty optional removes the variable from the worker's environment, so settings of the
  // machine running the tests cannot change a result.
  opts.env["CI"] = std::nullopt;
  opts.env["JIV_REPO_ROOT"] = repo_root ? std::optional<std::string>(repo_root->string()) : std::nullopt;
  opts.env["HANDOFFS_DIR"] = handoffs ? std::optional<std::string>(handoffs->string()) : std::nullopt;
  return jiv::testing::run(argv, opts);
}

// The same directory on every call. Calling it again inside one test is harmless, since creating
// an existing directory is no error.
fs::path paths_lane_work() {
  const fs::path dir = jiv::testing::tree() / "work";
  fs::create_directories(dir);
  return dir;
}

}  // namespace

TEST(PathsLane, DispatchRefusesMissingAndUnknownVerbs) {
  const std::string usage =
      "usage: jiv-agents-worker --paths-exec <emit-shell|shell-stub|verify|handoff> [args...]\n";
  // Four ways to name no valid verb: none at all, wrong case, an unknown word, and a help flag,
  // which is accepted only after a verb. All give the same usage on stderr.
  for (const Args& args : {Args{}, Args{"Verify"}, Args{"list"}, Args{"--help"}}) {
    auto r = paths_lane_run(args, paths_lane_work());
    EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, usage);
    EXPECT_EQ(r.out, "");
  }
}

TEST(PathsLane, UsageAndArgumentErrorsTable) {
  // Many rows come in pairs that fix the order of checks. "-h --bogus" succeeds and "--bogus -h"
  // fails, because the first deciding word wins; "verify a b --help" fails because the third word
  // is never reached. A scope such as "/// !!" has no character that survives cleaning, so it
  // counts as no scope.
  struct Case {
    Args args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"emit-shell", "--help"}, 0, "usage: jiv config paths emit-shell [--output P]\n", ""},
      {{"emit-shell", "-h", "--bogus"}, 0, "usage: jiv config paths emit-shell [--output P]\n", ""},
      {{"emit-shell", "--bogus", "-h"}, 2, "", "jiv config paths emit-shell: unknown argument \"--bogus\"\n"},
      {{"emit-shell", "--output=x"}, 2, "", "jiv config paths emit-shell: unknown argument \"--output=x\"\n"},
      {{"emit-shell", "--output"}, 2, "", "jiv config paths emit-shell: --output needs a path\n"},
      {{"verify", "-h"}, 0, "usage: jiv config paths verify [PATH]\n", ""},
      {{"verify", "a", "--help"}, 0, "usage: jiv config paths verify [PATH]\n", ""},
      {{"verify", "-x"}, 2, "", "jiv config paths verify: unknown argument \"-x\"\n"},
      {{"verify", "a", "-q\t"}, 2, "", "jiv config paths verify: unknown argument \"-q\\t\"\n"},
      {{"verify", "a", "b"}, 2, "", "jiv config paths verify: takes at most one PATH\n"},
      {{"verify", "a", "b", "--help"}, 2, "", "jiv config paths verify: takes at most one PATH\n"},
      {{"shell-stub", "-h"}, 2, "", "jiv config paths shell-stub: takes no arguments\n"},
      {{"shell-stub", "x"}, 2, "", "jiv config paths shell-stub: takes no arguments\n"},
      {{"handoff", "--help"}, 0,
       "usage: jiv config paths handoff [--session-id S | --slug S | --scope S] [--name-only]\n", ""},
      {{"handoff", "--help=1"}, 2, "", "jiv config paths handoff: unknown argument \"--help=1\"\n"},
      {{"handoff", "--name-only=yes"}, 2, "", "jiv config paths handoff: unknown argument \"--name-only=yes\"\n"},
      {{"handoff", "--scope"}, 2, "", "jiv config paths handoff: --scope needs a value\n"},
      {{"handoff", "--session-id"}, 2, "", "jiv config paths handoff: --session-id needs a value\n"},
      {{"handoff", "--session-id", "  "}, 2, "", "jiv config paths handoff: --session-id needs a value\n"},
      {{"handoff", "--slug", "s"}, 2, "",
       "jiv config paths handoff: a session id is required (--session-id), or a role scope (--scope)\n"},
      {{"handoff", "--scope", "lead", "--slug", "s"}, 2, "",
       "jiv config paths handoff: --scope cannot be combined with --session-id/--slug\n"},
      {{"handoff", "--scope", "/// !!"}, 2, "", "jiv config paths handoff: a role scope is required (--scope)\n"},
  };
  for (const auto& c : cases) {
    // A handoffs directory is passed for each row, though the verbs other than handoff have no use
    // for it.
    auto r = paths_lane_run(c.args, paths_lane_work(), jiv::testing::tree() / "handoffs");
    EXPECT_EQ(r.exit_code, c.code) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
}

TEST(PathsLane, EmitShellWritesOnlyTheLastOutputAndVerifyChecksIt) {
  const fs::path work = paths_lane_work();
  // Both paths are relative, so they land under `work`, the worker's current directory.
  auto r = paths_lane_run({"emit-shell", "--output", "first/p.sh", "--output", "nested/dir/paths.sh"}, work);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The length is fixed in four places in these tests; a change to the generated script's size has
  // to be carried into each of them.
  EXPECT_EQ(r.out, "wrote 1980 bytes to nested/dir/paths.sh\n");
  // The replaced --output must leave no trace, not even its parent directory.
  EXPECT_FALSE(fs::exists(work / "first"));
  EXPECT_EQ(jiv::testing::read_file(work / "nested/dir/paths.sh"), pc::emit_paths_sh_defaults());
  EXPECT_EQ(jiv::testing::files_under(work / "nested").size(), 1u);  // the temporary file was renamed away

  const std::string hash = jiv::digest::hex(jiv::digest::sha256(pc::emit_paths_sh_defaults()));
  r = paths_lane_run({"verify", "nested/dir/paths.sh"}, work);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "paths.sh is in sync with schema (hash: " + hash.substr(0, 12) + "...)\n");

  std::string changed = pc::emit_paths_sh_defaults();
  // One changed byte keeps the length the same, so only the comparison of contents can notice it.
  changed[0] = '@';
  jiv::testing::write_file(work / "nested/dir/paths.sh", changed);
  r = paths_lane_run({"verify", "nested/dir/paths.sh"}, work);
  // A difference counts as failed work, status 1, with the whole report on stderr and nothing on
  // stdout.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "--- expected (from schema)\n+++ checked-in\nschema hash:  " + hash +
                       "\nfile hash:    " + jiv::digest::hex(jiv::digest::sha256(changed)) +
                       "\n\nHashes differ. Regenerate with:\n  jiv config paths emit-shell\n");
}

TEST(PathsLane, EmitShellOutputTakesTheNextWordWhateverItIs) {
  const fs::path work = paths_lane_work();
  // "-h" follows an option that needs a value, so it becomes a file name and no usage is printed.
  auto r = paths_lane_run({"emit-shell", "--output", "-h"}, work);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "wrote 1980 bytes to -h\n");
  EXPECT_EQ(jiv::testing::read_file(work / "-h"), pc::emit_paths_sh_defaults());
}

TEST(PathsLane, EmitShellReportsCreateAndRenameFailures) {
  const fs::path work = paths_lane_work();
  // A plain file where a directory is needed makes creating "blocker/sub" fail, before any
  // temporary file exists.
  jiv::testing::write_file(work / "blocker", "x");
  auto r = paths_lane_run({"emit-shell", "--output", "blocker/sub/paths.sh"}, work);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("jiv config paths emit-shell: cannot create blocker/sub: ")) << r.err;

  // A non-empty directory at the target cannot be renamed over: the target stays, the temporary goes.
  jiv::testing::write_file(work / "target/inside", "keep");
  r = paths_lane_run({"emit-shell", "--output", "target"}, work);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("jiv config paths emit-shell: cannot rename into place: ")) << r.err;
  EXPECT_EQ(jiv::testing::read_file(work / "target/inside"), "keep");
  // For "target" the temporary would be "target.sh.tmp.<pid>", so a leftover would show up
  // directly in `work`.
  for (const auto& e : fs::directory_iterator(work)) EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos);
}

TEST(PathsLane, EmitShellAndVerifyWithoutRepoRootFailWithStatusOne) {
  // The tree is no git checkout and JIV_REPO_ROOT is removed, so no default path exists.
  const fs::path work = paths_lane_work();
  // With no default path the command ends before writing; the message names the option that would
  // help.
  auto r = paths_lane_run({"emit-shell"}, work);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "jiv config paths emit-shell: no repo root; pass --output\n");
  r = paths_lane_run({"verify"}, work);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "jiv config paths verify: no repo root; pass PATH\n");
}

TEST(PathsLane, EmitShellAndVerifyDefaultToTheRepositoryScript) {
  const fs::path work = paths_lane_work();
  // The root is an ordinary directory with no checkout in it: naming it in JIV_REPO_ROOT is
  // enough, and the missing scripts/lib below it is created by emit-shell.
  const fs::path root = jiv::testing::tree() / "repo";
  fs::create_directories(root);
  auto r = paths_lane_run({"emit-shell"}, work, std::nullopt, root);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "wrote 1980 bytes to " + (root / "scripts/lib/paths.sh").string() + "\n");
  // Neither command is given a path, so success shows that both arrive at the same default.
  r = paths_lane_run({"verify"}, work, std::nullopt, root);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("paths.sh is in sync with schema")) << r.out;
}

TEST(PathsLane, VerifyMissingOrUnreadableFile) {
  const fs::path work = paths_lane_work();
  for (const std::string& p : {std::string("missing.sh"), std::string("")}) {
    auto r = paths_lane_run({"verify", p}, work);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "error: " + p + " does not exist. Generate it with: jiv config paths emit-shell\n");
  }
  // A directory exists, so it gets past the first check and fails as unreadable instead, with a
  // different message.
  fs::create_directories(work / "adir");
  auto r = paths_lane_run({"verify", "adir"}, work);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("jiv config paths verify: cannot read adir: ")) << r.err;
}

TEST(PathsLane, TemporaryFileNameReplacesTheExtension) {
  // The three cases are an extension that is already "sh", none at all, and a different one that
  // is replaced.
  EXPECT_EQ(pc::emit_temp_path("paths.sh", 4242), fs::path("paths.sh.tmp.4242"));
  EXPECT_EQ(pc::emit_temp_path("out", 4242), fs::path("out.sh.tmp.4242"));
  EXPECT_EQ(pc::emit_temp_path("a/b.txt", 7), fs::path("a/b.sh.tmp.7"));
}

TEST(PathsLane, RenderHandoffAndLocalDate) {
  EXPECT_EQ(pc::render_handoff("/h/d", "n.md", true), "n.md");
  EXPECT_EQ(pc::render_handoff("/h/d", "n.md", false), "/h/d/n.md");
  const std::string d = pc::local_date();
  // Four digits of year, two of month and two of day, with no separators.
  ASSERT_EQ(d.size(), 8u);
  for (char c : d) EXPECT_TRUE(c >= '0' && c <= '9') << d;
}

TEST(PathsLane, HandoffSessionNames) {
  const fs::path work = paths_lane_work();
  const fs::path dir = jiv::testing::tree() / "handoffs";
  // Computed from the trimmed id, so the rows with spaces around it also prove that the worker
  // trims before making the handle.
  const std::string handle = jiv::identity::canonical_handle("Sess-ABC");
  // `key` is the part between the date and ".md". A slug wins over the handle and keeps its
  // spaces, a blank one is ignored, and the last of two slugs counts.
  struct Case {
    Args args;
    std::string key;
    bool name_only;
  } cases[] = {
      {{"--session-id", "  Sess-ABC  "}, handle, false},
      {{"--session-id", "  Sess-ABC  ", "--name-only"}, handle, true},
      {{"--session-id=Sess-ABC", "--slug= My Slug "}, " My Slug ", false},
      {{"--session-id", "Sess-ABC", "--slug", "   "}, handle, false},
      {{"--slug", "first", "--slug", "second", "--session-id", "x", "--name-only"}, "second", true},
  };
  for (const auto& c : cases) {
    Args args = {"handoff"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = paths_lane_run(args, work, dir);
    // For the last case this gives today's date, then "-second.md".
    const std::string name = pc::local_date() + "-" + c.key + ".md";
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, (c.name_only ? name : (dir / name).string()) + "\n") << ::testing::PrintToString(c.args);
  }
  EXPECT_FALSE(fs::exists(dir));  // the verb only looks
}

TEST(PathsLane, HandoffScopePicksTheNewestRoleFile) {
  const fs::path work = paths_lane_work();
  const fs::path dir = jiv::testing::tree() / "handoffs";
  // Nothing has been written yet, so the name is made from today's date; the outer spaces go and
  // the inner one becomes a dash.
  auto r = paths_lane_run({"handoff", "--scope", " Lead Team ", "--name-only"}, work, dir);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, pc::local_date() + "-role-Lead-Team.md\n");

  jiv::testing::write_file(dir / "20990101-role-Lead-Team.md", "later date, older file");
  jiv::testing::write_file(dir / "20200101-role-Lead-Team.md", "earlier date, newer file");
  jiv::testing::write_file(dir / "20300101-role-Other.md", "another scope");
  // The times are set by hand because files written one right after another could carry the same
  // time.
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(dir / "20990101-role-Lead-Team.md", now - std::chrono::hours(2));
  // Changed one hour ago against two, so the file dated 2020 beats the one dated 2099: the
  // modification time decides, not the name. The file for the other scope is newer still and must
  // be passed over.
  fs::last_write_time(dir / "20200101-role-Lead-Team.md", now - std::chrono::hours(1));
  r = paths_lane_run({"handoff", "--scope", "Lead Team"}, work, dir);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, (dir / "20200101-role-Lead-Team.md").string() + "\n");

  // A scope option followed by a flag takes the flag as its value.
  r = paths_lane_run({"handoff", "--scope", "--name-only"}, work, dir);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, (dir / (pc::local_date() + "-role-name-only.md")).string() + "\n");
}

TEST(PathsLane, ShellStubWritesANewLiveScriptEachRun) {
  const fs::path work = paths_lane_work();
  const fs::path tmp = jiv::testing::tree() / "tmp";
  fs::create_directories(tmp);
  // Changes this process's environment, which the worker inherits because the helper leaves these
  // two variables alone.
  jiv::testing::EnvScope env({{"TMPDIR", tmp.string()}, {"JIV_STATE_DIR", std::nullopt}});
  auto first = paths_lane_run({"shell-stub"}, work);
  auto second = paths_lane_run({"shell-stub"}, work);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_EQ(second.exit_code, 0) << second.err;
  // Two runs must never share a file, so the printed paths differ.
  EXPECT_NE(first.out, second.out);
  for (const auto* r : {&first, &second}) {
    ASSERT_TRUE(r->out.ends_with("\n"));
    // The output is the path and a newline; the newline has to go before the path can be used.
    const fs::path stub = r->out.substr(0, r->out.size() - 1);
    EXPECT_EQ(stub.parent_path(), tmp);
    EXPECT_TRUE(stub.filename().string().starts_with("jiv-paths-")) << stub;
    EXPECT_EQ(stub.extension(), ".sh");
    // Sourced by bash, the stub exports the paths its configuration gives.
    jiv::testing::RunOptions bash_opts;
    // These two values are the roots of the expected output: the latches path starts from HOME and
    // the plans path from REPO_ROOT.
    bash_opts.env = {{"HOME", "/home/h"}, {"REPO_ROOT", "/r"}};
    bash_opts.cwd = work;
    // The word "bash" after the script fills $0, so the stub's path arrives as $1. With `set -u` a
    // variable the stub failed to set ends bash with an error, where it would otherwise print as
    // blank.
    auto sourced = jiv::testing::run(
        {"/bin/bash", "-c", "set -u; source \"$1\"; echo \"$LATCHES_DIR|$PLANS_DIR\"", "bash", stub.string()},
        bash_opts);
    EXPECT_EQ(sourced.exit_code, 0) << sourced.err;
    EXPECT_EQ(sourced.out, "/home/h/.jiv/latches|/r/.jiv/plans\n");
  }
  // One file for each run, and no temporary files beside them.
  EXPECT_EQ(jiv::testing::files_under(tmp).size(), 2u);
}

TEST(PathsLane, ShellStubReportsAWriteFailure) {
  // Never created, so the stub has no place to go; the worker must report that and not make the
  // directory itself.
  const fs::path missing = jiv::testing::tree() / "no-such-tmp";
  jiv::testing::EnvScope env("TMPDIR", missing.string());
  auto r = paths_lane_run({"shell-stub"}, paths_lane_work());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("jiv config paths shell-stub: cannot write " + (missing / "jiv-paths-").string()))
      << r.err;
  // Only the start and the end of the message are compared, since the name between them changes
  // from run to run.
  EXPECT_TRUE(r.err.ends_with(".sh: No such file or directory\n")) << r.err;
  EXPECT_FALSE(fs::exists(missing));
}

TEST(PathsLane, ShellStubReportsAConfigurationError) {
  const fs::path work = paths_lane_work();
  // Found through the worker's current directory. The space in the id is what makes it invalid,
  // and the error has to stop the command before any path is printed.
  jiv::testing::write_file(work / ".jiv/config.toml", "[project]\nid = \"a b\"\n");
  auto r = paths_lane_run({"shell-stub"}, work);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "jiv config paths shell-stub: project.id \"a b\" contains invalid characters; only [A-Za-z0-9._-] are "
            "allowed\n");
}

TEST(PathsLane, UmbrellaCommandReachesTheLane) {
  // Both spellings of the umbrella command run the real worker and pass its status through.
  const fs::path work = paths_lane_work();
  // JIV_AGENTS_WORKER points the umbrella command at the worker built with these tests.
  jiv::testing::RunOptions opts;
  opts.cwd = work;
  opts.env = {{"CI", std::nullopt},
              {"JIV_REPO_ROOT", std::nullopt},
              {"JIV_AGENTS_WORKER", jiv::testing::bin("jiv-agents-worker").string()}};
  const std::string jiv = jiv::testing::bin("jiv").string();
  auto r = jiv::testing::run({jiv, "config", "paths", "emit-shell", "--output", "s/paths.sh"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "wrote 1980 bytes to s/paths.sh\n");
  // The shorter spelling, without "config", reads the file the longer one has just written.
  r = jiv::testing::run({jiv, "paths", "verify", "s/paths.sh"}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("paths.sh is in sync with schema (hash: ")) << r.out;
  r = jiv::testing::run({jiv, "paths", "verify", "s/paths.sh", "extra"}, opts);
  // Status 2 here and 1 below come from the worker itself; an umbrella that turned every failure
  // into one code would fail this test.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "jiv config paths verify: takes at most one PATH\n");
  r = jiv::testing::run({jiv, "config", "paths", "verify", "missing"}, opts);
  EXPECT_EQ(r.exit_code, 1);
}
