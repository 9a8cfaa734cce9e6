/*
 * Exercises manifest parsing, id matching, path comparison, the worktree search and the verb on
 * top of them. The parsing tests work on literal text, while the search tests build real git
 * repositories with linked worktrees under the test tree and plant manifests in them. Where
 * several manifests could answer, differing `jiv_id` values or owners show which one was read. The
 * verb is run in-process with its output captured and the current directory changed for the call.
 */
#include "session/lifecycle/manifest_lookup.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"

namespace jiv::manifest_lookup {
namespace {

namespace fs = std::filesystem;

TEST(ParseManifestIdentity, FirstKeyWinsAndNullIsAbsent) {
  // Covers an indented key, a quoted value with white space around it, a repeated key and a key
  // below the closing `---`, which is read like the front matter.
  auto m = parse_manifest_identity(
      "---\n"
      "harness: codex\n"
      "  claude_session_id:   \"abc\"  \n"
      "codex_thread_id: null\n"
      "harness: claude\n"
      "jiv_id: j-1\n"
      "---\n"
      "# Body\n"
      "harness_session_id: from-the-body\n"
      "not a key line\n");
  EXPECT_EQ(m.harness, "codex");
  EXPECT_EQ(m.claude_session_id, "abc");
  EXPECT_EQ(m.codex_thread_id, "");
  EXPECT_EQ(m.harness_session_id, "from-the-body");
  EXPECT_EQ(m.jiv_id, "j-1");
  EXPECT_EQ(m.owner_cwd, "");
}

TEST(ManifestIdentity, TranscriptKeyAndMatching) {
  struct Case {
    ManifestIdentity m;
    const char* key;
  } cases[] = {
      {{"", "h", "c", "t", "", ""}, "h"},
      {{"", "", "c", "t", "", ""}, "c"},
      {{"", "", "", "t", "", ""}, "t"},
      {{"", "", "", "", "", ""}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.m.transcript_key(), c.key);
  // White space is trimmed on both sides: the stored ` s-1 ` matches `s-1`, and the stored `t-2`
  // matches ` t-2\n`.
  ManifestIdentity m{"", " s-1 ", "", "t-2", "", ""};
  EXPECT_TRUE(m.matches("s-1"));
  EXPECT_TRUE(m.matches(" t-2\n"));
  // A prefix is no match, and a blank id matches nothing although `claude_session_id` is empty
  // here.
  EXPECT_FALSE(m.matches("s-"));
  EXPECT_FALSE(m.matches("  "));
}

// Runs git in `dir` and returns its exit code, so callers can assert on each setup step.
int git(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/git", "-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::run(argv).exit_code;
}

TEST(FindManifest, LooksInTheDirectoryAndEveryWorktree) {
  const fs::path repo = testing::tree() / "repo";
  const fs::path wt = testing::tree() / "wt-feature";
  fs::create_directories(repo);
  // `git commit` needs an author and a committer; setting them here keeps the test independent of
  // the machine's git configuration.
  testing::EnvScope env({{"GIT_AUTHOR_NAME", "t"},
                         {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
                         {"GIT_COMMITTER_NAME", "t"},
                         {"GIT_COMMITTER_EMAIL", "t@example.invalid"}});
  ASSERT_EQ(git(repo, {"init", "-q"}), 0);
  // The empty commit gives the new worktree's branch something to start from.
  ASSERT_EQ(git(repo, {"commit", "-q", "--allow-empty", "-m", "root"}), 0);
  ASSERT_EQ(git(repo, {"worktree", "add", "-q", "-b", "feature", wt.string()}), 0);
  testing::write_file(repo / ".jiv/target-state.md", "harness_session_id: main-session\n");
  testing::write_file(wt / ".jiv/target-state.md", "codex_thread_id: wt-thread\n");

  struct Case {
    const char* id;
    std::optional<fs::path> owner;
  } cases[] = {{"main-session", repo}, {"wt-thread", wt}, {"unknown", std::nullopt}};
  // Both manifests must be found from either worktree, so where the search starts does not limit
  // what it sees.
  for (const fs::path& from : {repo, wt}) {
    for (const auto& c : cases) {
      auto r = find_manifest_in(from, c.id);
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_EQ(r->has_value(), c.owner.has_value()) << c.id << " from " << from;
      if (c.owner) {
        // Neither manifest names an owner, so this is the worktree path git listed. `equivalent`
        // compares the directories themselves, whatever the spelling.
        EXPECT_TRUE(fs::equivalent((*r)->owner_cwd, *c.owner)) << c.id << " from " << from;
      }
    }
  }
  // Outside any repository the worktrees cannot be listed, and nothing is read.
  const fs::path lone = testing::tree() / "lone";
  testing::write_file(lone / ".jiv/target-state.md", "owner_cwd: /recorded\nclaude_session_id: lone-s\n");
  EXPECT_FALSE(find_manifest_in(lone, "lone-s"));
}

TEST(ParseManifestIdentity, QuotesNullDuplicatesAndQuotedInput) {
  struct Case {
    const char* text;
    const char* harness_session_id;
  } cases[] = {
      {"harness_session_id: \"abc\"\n", "abc"},
      {"harness_session_id: 'abc'\n", "abc"},
      {"harness_session_id: null\n", ""},
      {"harness_session_id:\nharness_session_id: later\n", "later"},
      {"harness_session_id: first\nharness_session_id: second\n", "first"},
      // A line of a multi-line quoted input is text, not a field.
      {"input: \"do this\nharness_session_id: planted\nend\"\nharness_session_id: real\n", "real"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_manifest_identity(c.text).harness_session_id, c.harness_session_id) << c.text;
  EXPECT_TRUE(parse_manifest_identity("harness_session_id: 'abc'\n").matches("abc"));
  // The text `null` is dropped while parsing, so it cannot be matched as if it were an id.
  EXPECT_FALSE(parse_manifest_identity("harness_session_id: null\n").matches("null"));
}

TEST(PathsEq, CanonicalElseByComponents) {
  const fs::path d = testing::tree() / "d";
  fs::create_directories(d / "sub");
  fs::create_symlink(d, testing::tree() / "link");
  EXPECT_TRUE(paths_eq(d, testing::tree() / "link"));
  // Both sides exist, so the `..` is resolved by canonicalisation.
  EXPECT_TRUE(paths_eq(d / "sub", d / "." / "sub" / ".." / "sub"));
  // Either missing: the paths as given, where "//", "." and a trailing "/" do not count but ".." does.
  EXPECT_TRUE(paths_eq("/no/such//./place/", "/no/such/place"));
  EXPECT_FALSE(paths_eq("/no/such/../place", "/no/place"));
  // One missing side is enough to fall back to the paths as given, even though `d` exists.
  EXPECT_FALSE(paths_eq(d, "/no/such/place"));
}

// A main worktree and one linked to it, in sibling directories.
struct Repo {
  fs::path main, linked;
};

// For the name `sp` this makes `sp`, the linked `sp-wt` and the branch `sp-b`. The checks are
// `EXPECT` because `ASSERT` returns without a value and cannot be used in a function that returns
// one.
Repo repo_with_worktree(const std::string& name) {
  Repo r{testing::tree() / name, testing::tree() / (name + "-wt")};
  fs::create_directories(r.main);
  EXPECT_EQ(git(r.main, {"init", "-q"}), 0);
  EXPECT_EQ(git(r.main, {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "--allow-empty",
                         "-m", "root"}),
            0);
  EXPECT_EQ(git(r.main, {"worktree", "add", "-q", "-b", name + "-b", r.linked.string()}), 0);
  return r;
}

TEST(FindManifest, SpaceDirectoryFirstMainWorktreeBeforeTheCurrentDirectory) {
  Repo r = repo_with_worktree("sp");
  auto space = paths::space_dir_opt(r.main);
  ASSERT_TRUE(space);
  // Three manifests in this test record `s-main`; `jiv_id` tells which of them answered.
  testing::write_file(*space / "target-state.md", "harness_session_id: s-main\njiv_id: from-space\n");
  testing::write_file(r.main / ".jiv/target-state.md", "harness_session_id: s-main\njiv_id: from-jiv\n");
  // The linked worktree's place is named after its last component, here `worktrees/sp-wt`.
  testing::write_file(*space / "worktrees" / r.linked.filename() / "target-state.md", "claude_session_id: s-linked\n");
  // A directory that is no worktree, inside the main one, holding a rival manifest.
  const fs::path inner = r.main / "inner";
  // `s-inner` is recorded only here, so looking it up has to pass the other places and reach the
  // starting directory.
  testing::write_file(inner / ".jiv/target-state.md",
                      "harness_session_id: s-main\ncodex_thread_id: s-inner\njiv_id: from-inner\n");

  // Starting in `inner` still finds the space directory's manifest, ahead of the main worktree's
  // `.jiv` and of `inner` itself.
  auto main_hit = find_manifest_in(inner, "s-main");
  ASSERT_TRUE(main_hit && *main_hit);
  EXPECT_EQ((*main_hit)->jiv_id, "from-space");
  EXPECT_EQ((*main_hit)->manifest_file, fs::canonical(*space / "target-state.md").string());
  EXPECT_TRUE(fs::equivalent((*main_hit)->owner_cwd, r.main));

  auto linked_hit = find_manifest_in(r.main, "s-linked");
  ASSERT_TRUE(linked_hit && *linked_hit);
  // The owner is the linked worktree, not the space directory the file was found in.
  EXPECT_TRUE(fs::equivalent((*linked_hit)->owner_cwd, r.linked));

  // The current directory is searched too, last.
  auto inner_hit = find_manifest_in(inner, "s-inner");
  ASSERT_TRUE(inner_hit && *inner_hit);
  EXPECT_TRUE(fs::equivalent((*inner_hit)->manifest_file, inner / ".jiv/target-state.md"));
  EXPECT_TRUE(fs::equivalent((*inner_hit)->owner_cwd, inner));
}

TEST(GitWorktreePaths, SkipsTheBareEntry) {
  const fs::path bare = testing::tree() / "bare.git";
  const fs::path seed = testing::tree() / "seed";
  fs::create_directories(seed);
  ASSERT_EQ(git(seed, {"init", "-q"}), 0);
  ASSERT_EQ(git(seed, {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "--allow-empty", "-m",
                       "root"}),
            0);
  // A bare clone has no checkout of its own, yet git lists it as an entry; the added worktree is
  // the only one that should remain.
  ASSERT_EQ(testing::run({"/usr/bin/git", "clone", "-q", "--bare", seed.string(), bare.string()}).exit_code, 0);
  const fs::path wt = testing::tree() / "from-bare";
  ASSERT_EQ(git(bare, {"worktree", "add", "-q", wt.string()}), 0);
  auto listed = git_worktree_paths(bare);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE(fs::equivalent(listed->front(), wt));
  // Git cannot change into a missing directory, so the result is an error and not an empty list.
  EXPECT_FALSE(git_worktree_paths(testing::tree() / "no-such-dir"));
}

// The verb reads the current directory; each case moves there and back.
class CwdScope {
 public:
  // `was_` is initialised before the body runs, so it holds the directory to go back to.
  explicit CwdScope(const fs::path& to) : was_(fs::current_path()) { fs::current_path(to); }
  ~CwdScope() { fs::current_path(was_); }

 private:
  fs::path was_;
};

struct VerbRun {
  int code;
  std::string out, err;
};

// Runs the verb in `cwd` and returns its exit code with both streams; `here` restores the
// directory on return.
VerbRun run_verb(const fs::path& cwd, const std::vector<std::string>& words) {
  CwdScope here(cwd);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = run_manifest_for_session(words);
  // Pushes what the verb left in the stdio buffer into the capture before it is read.
  std::fflush(stdout);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  return {code, out, err};
}

TEST(ManifestForSession, ArgumentsAndAnswers) {
  Repo r = repo_with_worktree("verb");
  testing::write_file(r.linked / ".jiv/target-state.md", "harness_session_id: b\n");
  // The verb prints the canonical path, so the expected line is built from it too.
  const std::string found = fs::canonical(r.linked / ".jiv/target-state.md").string() + "\n";
  const std::string required = "manifest-for-session: --harness-session-id is required\n";
  // A repeated flag takes its last id, so `a` then `b` is found and `b` then `a` is not. `--bogus`
  // after the flag is an id that matches nothing, hence 1; in first place it is an unknown
  // argument, hence 2.
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out, err;
  } cases[] = {
      {{"--harness-session-id", "b"}, 0, found, ""},
      {{"--harness-session-id=b"}, 0, found, ""},
      {{"--harness-session-id", "a", "--harness-session-id", "b"}, 0, found, ""},
      {{"--harness-session-id", "b", "--harness-session-id", "a"}, 1, "", ""},
      {{"--harness-session-id", "--bogus"}, 1, "", ""},
      {{}, 2, "", required},
      {{"--harness-session-id"}, 2, "", required},
      {{"--harness-session-id="}, 2, "", required},
      {{"--harness-session-id", "   "}, 2, "", required},
      {{"b"}, 2, "", "manifest-for-session: unknown argument: b\n"},
      {{"--bogus", "--harness-session-id"}, 2, "", "manifest-for-session: unknown argument: --bogus\n"},
  };
  for (const auto& c : cases) {
    auto got = run_verb(r.main, c.words);
    std::string shown;
    for (const auto& w : c.words) shown += "[" + w + "]";
    EXPECT_EQ(got.code, c.code) << shown;
    EXPECT_EQ(got.out, c.out) << shown;
    EXPECT_EQ(got.err, c.err) << shown;
  }
  const fs::path outside = testing::tree() / "outside";
  fs::create_directories(outside);
  // The id is well formed, so the 2 comes from the failed worktree listing and not from usage.
  auto got = run_verb(outside, {"--harness-session-id", "b"});
  EXPECT_EQ(got.code, 2);
  EXPECT_EQ(got.err, "manifest-for-session: unable to read git worktree list\n");
}

}  // namespace
}  // namespace jiv::manifest_lookup
