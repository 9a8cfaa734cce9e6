/*
 * Tests home and state-root derivation, path comparison, lock parsing, repository discovery, space
 * naming and legacy moves on real files under the testkit's tree, with environment variables set
 * through scoped guards. Repository tests lay out `.git` by hand and put a scripted git first on
 * PATH; its log shows how often the code fell back to running git. Canonical roots are remembered
 * per process, so a call count also depends on what that memo holds, and some tests reset it or
 * step its clock.
 */
#include "home/paths/paths.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "os/env/env.h"

namespace fs = std::filesystem;
using namespace jiv::paths;
using jiv::testing::EnvScope;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

namespace {

// A stand-in for git on PATH: logs each call, optionally sleeps, prints a
// fixture when one is given and otherwise fails like git outside a repository.
struct FakeGit {
  fs::path dir = tree() / "fakebin";
  fs::path log = tree() / "git.log";
  // Its presence switches the script from failing to printing this file and exiting 0, so a test
  // chooses the outcome by writing it or not.
  fs::path out = tree() / "git.out";
  // Filled last in the constructor, once the script exists and is executable.
  std::optional<EnvScope> path_env;

  explicit FakeGit(double sleep_secs = 0) {
    // The call is logged before the sleep, so a run still in progress is already counted. Exit
    // status 128 with the "fatal" text is how git reports a directory outside any repository.
    write_file(dir / "git", "#!/bin/sh\necho \"$@\" >> '" + log.string() + "'\nsleep " + std::to_string(sleep_secs) +
                                "\nif [ -f '" + out.string() + "' ]; then cat '" + out.string() +
                                "'; exit 0; fi\necho 'fatal: not a git repository' >&2\nexit 128\n");
    fs::permissions(dir / "git", fs::perms::owner_all);
    // The old PATH stays behind the fake directory because the script itself needs `sleep` and
    // `cat`.
    path_env.emplace("PATH", dir.string() + ":" + jiv::env::var("PATH").value_or("/usr/bin:/bin"));
  }
  size_t calls() const {
    std::string text = read_file(log);
    // The script appends one line per run, so newlines equal calls as long as no argument contains
    // a newline.
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
};

// A main checkout at `root`: `.git` directory with a HEAD file.
void make_main_checkout(const fs::path& root) { write_file(root / ".git" / "HEAD", "ref: refs/heads/main\n"); }

// A linked worktree of `repo` at `wt`, the way git lays one out.
void make_linked_worktree(const fs::path& repo, const fs::path& wt) {
  fs::path gitdir = repo / ".git" / "worktrees" / wt.filename();
  // Git reads this path relative to the worktree's git directory: from `r/.git/worktrees/w`,
  // "../.." leads to `r/.git`, the common directory.
  write_file(gitdir / "commondir", "../..\n");
  write_file(gitdir / "HEAD", "ref: refs/heads/feature\n");
  write_file(wt / ".git", "gitdir: " + gitdir.string() + "\n");
}

}  // namespace

TEST(AgentsHome, FollowsAgentsHomeVariableOnly) {
  // JIV_STATE_DIR is a decoy: it points elsewhere, and none of the paths below may follow it.
  EnvScope env({{"JIV_AGENTS_HOME", "/tmp/h"}, {"JIV_STATE_DIR", "/elsewhere/state"}});
  auto h = AgentsHome::from_env();
  EXPECT_EQ(h.path(), fs::path("/tmp/h"));
  EXPECT_EQ(h.supervisor_sock(), fs::path("/tmp/h/supervisor.sock"));
  EXPECT_EQ(h.agent_hooks_spool(), fs::path("/tmp/h/agent-hooks/spool.jsonl"));
  EXPECT_EQ(h.registry_json(), fs::path("/tmp/h/registry.json"));
  EXPECT_EQ(h.events_jsonl(), fs::path("/tmp/h/events.jsonl"));
  EXPECT_EQ(AgentsHome::from_env_opt()->path(), h.path());
}

TEST(AgentsHome, DefaultsTable) {
  struct Case {
    std::optional<std::string> agents_home, home;
    std::string want_home, want_sock, want_shared_registry, want_dirs_home;
  };
  // An empty JIV_AGENTS_HOME is still present, so the home is the empty path and its files become
  // bare relative names. An unset HOME gives "./.jiv/agents" while an empty one gives
  // ".jiv/agents"; the two spellings are kept apart on purpose in the table.
  const Case cases[] = {
      {"", "/u", "", "supervisor.sock", "registry.json", "/u"},
      {std::nullopt, std::nullopt, "./.jiv/agents", "./.jiv/agents/supervisor.sock", "./.jiv/agents/registry.json",
       "/"},
      {std::nullopt, "", ".jiv/agents", ".jiv/agents/supervisor.sock", ".jiv/agents/registry.json", ""},
      {std::nullopt, "/u", "/u/.jiv/agents", "/u/.jiv/agents/supervisor.sock", "/u/.jiv/agents/registry.json", "/u"},
      {"/x", "/u", "/x", "/x/supervisor.sock", "/x/registry.json", "/u"},
  };
  for (const auto& c : cases) {
    EnvScope env({{"JIV_AGENTS_HOME", c.agents_home}, {"HOME", c.home}});
    auto h = AgentsHome::from_env();
    // Compared as text because path equality ignores doubled separators, which would hide a change
    // in the exact spelling.
    EXPECT_EQ(h.path().string(), c.want_home);
    EXPECT_EQ(h.supervisor_sock().string(), c.want_sock);
    EXPECT_EQ(AgentsHome::shared_registry_json().string(), c.want_shared_registry);
    EXPECT_EQ(dirs_home().string(), c.want_dirs_home);
    // Neither side looks at JIV_AGENTS_HOME, so they agree even in the row where it is "/x".
    EXPECT_EQ(AgentsHome::home_fallback().path(), AgentsHome::ambient_shared_root().path());
  }
}

// The per-user state root under every HOME the callers meet: unset and empty are
// where they used to disagree, so each option must keep its own answer there.
TEST(UserStateRoot, HomeTable) {
  struct Case {
    std::optional<std::string> home;
    // `counted` is the answer when an empty HOME is taken as a home, which is also the default
    // argument; `unset_if_empty` is the answer when it is not. Only the row with the empty HOME
    // tells them apart.
    std::optional<std::string> counted, unset_if_empty;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"", ".jiv", std::nullopt},
      {"/u", "/u/.jiv", "/u/.jiv"},
      {"/u/", "/u/.jiv", "/u/.jiv"},
      {"rel/h", "rel/h/.jiv", "rel/h/.jiv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home.value_or("<unset>"));
    EnvScope env("HOME", c.home);
    auto as_text = [](const std::optional<fs::path>& p) -> std::optional<std::string> {
      if (!p) return std::nullopt;
      return p->string();
    };
    EXPECT_EQ(as_text(user_state_root()), c.counted);
    EXPECT_EQ(as_text(user_state_root(EmptyHome::IsHome)), c.counted);
    EXPECT_EQ(as_text(user_state_root(EmptyHome::IsUnset)), c.unset_if_empty);
  }
  EXPECT_EQ(state_root_in("/u").string(), "/u/.jiv");
  // A "." home keeps its "./" prefix, while the empty home in the next check adds no separator at
  // all.
  EXPECT_EQ(state_root_in(".").string(), "./.jiv");
  EXPECT_EQ(state_root_in("").string(), ".jiv");
}

TEST(PathHelpers, ResolveLooseThroughLinkWithMissingTail) {
  fs::path real = tree() / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, tree() / "link");
  // The link is followed although `new/file.txt` does not exist: the existing prefix is
  // canonicalised and the missing rest appended.
  EXPECT_EQ(resolve_loose(tree() / "link" / "new" / "file.txt"), real / "new" / "file.txt");
  EXPECT_EQ(resolve_loose(tree() / "link"), real);
  // With no existing prefix the relative path comes back as given and is not made absolute.
  EXPECT_EQ(resolve_loose("no-such-dir-jiv/a/b"), fs::path("no-such-dir-jiv/a/b"));
}

TEST(PathHelpers, CanonicalBestEffortKeepsLastComponent) {
  fs::path real = tree() / "real";
  write_file(real / "f.txt", "x");
  fs::create_directory_symlink(real, tree() / "link");
  fs::create_symlink(real / "f.txt", real / "alias");
  EXPECT_EQ(canonical_best_effort(tree() / "link" / "f.txt"), real / "f.txt");
  EXPECT_EQ(canonical_best_effort(tree() / "link" / "alias"), real / "alias");  // the link itself stays
  // Here the parent `m1` is missing too, so resolution stops at the link and both missing
  // components are carried over.
  EXPECT_EQ(canonical_best_effort(tree() / "link" / "m1" / "m2"), real / "m1" / "m2");
  EXPECT_EQ(canonical_best_effort("no-such-dir-jiv/x"), fs::path("no-such-dir-jiv/x"));
}

TEST(PathHelpers, SamePathAndComponents) {
  write_file(tree() / "a" / "b", "");
  EXPECT_TRUE(same_path(tree() / "a" / "." / "b", tree() / "a" / "b"));
  // By components these differ; they match only because both exist and can be canonicalised.
  EXPECT_TRUE(same_path(tree() / "a" / "..", tree()));
  // Nothing exists here, so the comparison falls back to components, where the trailing separator
  // and the "." drop out.
  EXPECT_TRUE(same_path("/missing/x/", "/missing/./x"));
  EXPECT_FALSE(same_path(tree() / "a", tree() / "a" / "b"));
  EXPECT_TRUE(starts_with("/a/b/c", "/a/b/"));
  // "/a/b" is a textual prefix of "/a/bc", but the component "bc" is not "b".
  EXPECT_FALSE(starts_with("/a/bc", "/a/b"));
}

TEST(PathHelpers, UnderTempDirEitherSpelling) {
  fs::path real = tree() / "realtmp";
  fs::create_directories(real / "sub");
  fs::create_directory_symlink(real, tree() / "tmplink");
  // The temporary directory is named through a link, so a path spelled through the real directory
  // matches only if both sides are resolved.
  EnvScope env("TMPDIR", (tree() / "tmplink").string());
  EXPECT_TRUE(under_temp_dir(tree() / "tmplink" / "sub"));
  EXPECT_TRUE(under_temp_dir(real / "sub"));
  // A path not yet created must count as well, which needs its existing prefix resolved.
  EXPECT_TRUE(under_temp_dir(tree() / "tmplink" / "missing" / "x"));
  EXPECT_FALSE(under_temp_dir(tree() / "home"));
}

// The registry guard stands down for a temporary home; a path that only starts in
// the temporary directory and climbs out of it must not count as one.
TEST(PathHelpers, UnderTempDirFollowsWhereThePathLeads) {
  fs::path tmp = tree() / "tmp";
  fs::create_directories(tmp);
  fs::create_directories(tree() / "home/.jiv/agents");
  fs::create_directory_symlink(tree() / "home", tmp / "link-home");
  EnvScope env("TMPDIR", tmp.string());
  // The text starts with the temporary directory, yet the first ".." only cancels `missing` and
  // the second leaves `tmp`, ending in `home`.
  EXPECT_FALSE(under_temp_dir(tmp / "missing" / ".." / ".." / "home/.jiv/agents/registry.json"));
  EXPECT_FALSE(under_temp_dir(tmp / ".." / "home/.jiv/agents/registry.json"));
  // No ".." is involved here: the link inside `tmp` leads out to `home`, so the links must be
  // followed as well.
  EXPECT_FALSE(under_temp_dir(tmp / "link-home/.jiv/agents/registry.json"));
  // The single ".." cancels `missing` and the path stays inside `tmp`.
  EXPECT_TRUE(under_temp_dir(tmp / "missing" / ".." / "x/registry.json"));
}

TEST(PathHelpers, LockHolderTable) {
  struct Case {
    std::optional<std::string> text;
    std::optional<uint32_t> pid;
    std::optional<uint64_t> start;
  };
  // A record is one or two numbers separated by any whitespace, and one bad or extra field voids
  // it all: "123 word" does not give pid 123. 4294967296 is 2^32, one more than a 32-bit pid can
  // hold, while 18446744073709551615 is 2^64-1, the largest start time that fits. A leading "+" is
  // accepted, a "-" is not.
  const Case cases[] = {
      {"123", 123, std::nullopt},
      {"123 456\n", 123, 456},
      {"123 word", std::nullopt, std::nullopt},
      {"word", std::nullopt, {}},
      {"-5", std::nullopt, {}},
      {"1 2 3", std::nullopt, {}},
      {"", std::nullopt, {}},
      {std::nullopt, std::nullopt, {}},
      {"+7", 7, std::nullopt},
      {"4294967296", std::nullopt, {}},
      {"\t99\n 18446744073709551615 ", 99, 18446744073709551615ull},
  };
  for (const auto& c : cases) {
    fs::path home = tree() / "agents";
    // Clears the previous row's lock, without which the row with no text would read an old file
    // instead of a missing one.
    fs::remove_all(home);
    if (c.text) write_file(home / "supervisor.sock.lock", *c.text);
    auto got = supervisor_lock_holder(AgentsHome::at(home));
    // Stops on a mismatch, since the checks below read the expected pid and that may be absent.
    ASSERT_EQ(got.has_value(), c.pid.has_value()) << (c.text ? *c.text : "<missing>");
    if (got) {
      EXPECT_EQ(got->pid, *c.pid);
      EXPECT_EQ(got->start_time, c.start);
    }
  }
}

// A lock file that is not a regular file records no holder: a FIFO must not hang
// the reader, a link to /dev/zero must not be read without end.
TEST(PathHelpers, LockHolderOfAFileThatIsNotRegularIsNothing) {
  fs::path home = tree() / "agents";
  fs::create_directories(home);
  fs::path lock = home / "supervisor.sock.lock";
  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  EXPECT_FALSE(supervisor_lock_holder(AgentsHome::at(home)).has_value());
  // The reader must also leave the FIFO as it was, neither consumed nor replaced.
  EXPECT_EQ(fs::status(lock).type(), fs::file_type::fifo);
  fs::remove(lock);
  fs::create_symlink("/dev/zero", lock);
  EXPECT_FALSE(supervisor_lock_holder(AgentsHome::at(home)).has_value());
}

TEST(PathHelpers, TestRootDeclaredTable) {
  const std::pair<std::optional<std::string>, bool> cases[] = {{"0", true},     {"1", true}, {"01", false},
                                                               {"true", false}, {"", false}, {std::nullopt, false}};
  for (const auto& [v, want] : cases) {
    EnvScope env("JIV_TEST_HERMETIC", v);
    EXPECT_EQ(test_root_declared(), want) << (v ? *v : "<unset>");
  }
}

TEST(Spaces, RootsTable) {
  struct Case {
    std::optional<std::string> spaces, agents, home;
    std::string durable, root;
    std::optional<std::string> opt_base;
  };
  // The durable root is the sibling `spaces` of the agents home: "/tmp/a/agents" gives
  // "/tmp/a/spaces". Empty variables count as missing here, so the third row falls through to
  // HOME, unlike the agents home itself, which takes an empty value verbatim. In the last row no
  // base is known: the plain form still gives a relative path, while the optional form gives
  // nothing.
  const Case cases[] = {
      {"/tmp/s", "/tmp/a/agents", "/u", "/tmp/a/spaces", "/tmp/s", "/tmp/s"},
      {std::nullopt, "/tmp/a/agents", "/u", "/tmp/a/spaces", "/tmp/a/spaces", "/tmp/a/spaces"},
      {"", "", "/u", "/u/.jiv/spaces", "/u/.jiv/spaces", "/u/.jiv/spaces"},
      {std::nullopt, std::nullopt, std::nullopt, ".jiv/spaces", ".jiv/spaces", std::nullopt},
  };
  fs::path outside = tree() / "plain";
  // The directory lies outside a repository, so the space is named for the path asked and the
  // table tests the base alone.
  fs::create_directories(outside);
  for (const auto& c : cases) {
    EnvScope env({{"JIV_SPACES_DIR", c.spaces}, {"JIV_AGENTS_HOME", c.agents}, {"HOME", c.home}});
    EXPECT_EQ(durable_spaces_root().string(), c.durable);
    EXPECT_EQ(spaces_root_dir().string(), c.root);
    auto opt = space_dir_opt(outside);
    ASSERT_EQ(opt.has_value(), c.opt_base.has_value());
    if (opt) {
      EXPECT_EQ(*opt, fs::path(*c.opt_base) / space_slug(outside));
    }
    EXPECT_EQ(space_dir(outside), fs::path(c.root) / space_slug(outside));
  }
  EXPECT_EQ(space_slug("/Users/ann/src/app"), "-Users-ann-src-app");
  // The byte 0xFF is not valid UTF-8 and becomes U+FFFD, the bytes EF BF BD. The "b" is kept in a
  // separate literal because it is a hex digit and would otherwise be read as part of the escape
  // before it.
  EXPECT_EQ(space_slug(fs::path(std::string("/a\xff") + "b")),
            "-a\xEF\xBF\xBD"
            "b");
}

TEST(RepoRoots, MainCheckoutResolvesWithoutGit) {
  FakeGit git;
  fs::path r = tree() / "r";
  make_main_checkout(r);
  fs::create_directories(r / "src" / "deep");
  EXPECT_EQ(canonical_repo_root(r / "src" / "deep"), r);
  EXPECT_EQ(worktree_toplevel(r / "src" / "deep"), r);
  EXPECT_EQ(worktree_repo_root(r / "src" / "deep"), r);
  EXPECT_EQ(space_dir(r / "src" / "deep"), spaces_root_dir() / space_slug(r));
  // A `.git` directory holding a HEAD file settles every lookup above on disk, without starting a
  // process.
  EXPECT_EQ(git.calls(), 0u);
  auto probe = probe_repo(r / "src");
  EXPECT_EQ(probe.kind, RepoProbe::Kind::Found);
  EXPECT_EQ(probe.root, r);
  EXPECT_FALSE(probe.gitdir.has_value());
}

TEST(RepoRoots, LinkedWorktreeSharesTheRepositorySpace) {
  FakeGit git;
  fs::path r = tree() / "r", w = tree() / "w";
  make_main_checkout(r);
  make_linked_worktree(r, w);
  EXPECT_EQ(canonical_repo_root(w), r);
  EXPECT_EQ(worktree_repo_root(w), w);
  EXPECT_EQ(space_dir(w), space_dir(r));
  // Both checkouts share the repository's space; state that belongs to one linked worktree goes
  // below it in `worktrees/w`. The main checkout has no such level, as the next check shows.
  EXPECT_EQ(worktree_space_dir(w), space_dir(r) / "worktrees" / "w");
  EXPECT_EQ(worktree_space_dir(r), space_dir(r));
  EXPECT_EQ(worktree_space_dir_opt(w), space_dir(r) / "worktrees" / "w");
  EXPECT_EQ(git.calls(), 0u);
}

TEST(RepoRoots, ProbeUndecidedCases) {
  fs::path r = tree() / "r";
  fs::create_directories(r / ".git");  // no HEAD
  EXPECT_EQ(probe_repo(r).kind, RepoProbe::Kind::Undecided);
  EXPECT_EQ(probe_repo("relative/path").kind, RepoProbe::Kind::Undecided);
  fs::path w = tree() / "w";
  write_file(w / ".git", "not a pointer\n");
  EXPECT_EQ(probe_repo(w).kind, RepoProbe::Kind::Undecided);
  // A pointer with only blanks after "gitdir:" names no directory, so the probe leaves the
  // question open and does not report a repository.
  write_file(w / ".git", "gitdir:   \n");
  EXPECT_EQ(probe_repo(w).kind, RepoProbe::Kind::Undecided);
  // Only the first line counts and its carriage return is dropped. The relative target is taken
  // from the directory that holds the `.git` file, not from the working directory.
  write_file(w / ".git", "gitdir: rel/dir\r\nmore\n");
  auto p = probe_repo(w);
  EXPECT_EQ(p.kind, RepoProbe::Kind::Found);
  EXPECT_EQ(p.gitdir, w / "rel/dir");
}

TEST(RepoRoots, RedirectedDiscoveryAsksGit) {
  FakeGit git;
  fs::path r = tree() / "r";
  make_main_checkout(r);
  // The variable's presence is what counts, so even an empty value makes the code distrust its own
  // walk.
  EnvScope env("GIT_DIR", "");
  EXPECT_TRUE(git_discovery_redirected());
  EXPECT_EQ(canonical_repo_root(r), std::nullopt);  // the fake git says: not a repository
  EXPECT_EQ(worktree_toplevel(r), std::nullopt);
  // One run for each of the two lookups. The checkout on disk is valid, yet git's refusal wins
  // over it.
  EXPECT_EQ(git.calls(), 2u);
  EXPECT_NE(read_file(git.log).find("worktree list --porcelain"), std::string::npos);
  EXPECT_NE(read_file(git.log).find("rev-parse --show-toplevel"), std::string::npos);
}

TEST(RepoRoots, WorktreeListSkipsBareRepository) {
  FakeGit git;
  fs::path linked = tree() / "linked";
  write_file(linked / ".git", "gitdir: /somewhere\n");
  // The first record of git's porcelain list is normally the main worktree, but this one is marked
  // `bare` and has no checkout, so the next record is the answer.
  write_file(git.out,
             "worktree /srv/bare.git\nbare\n\nworktree " + linked.string() + "\nHEAD abc\nbranch refs/heads/x\n\n");
  fs::path ask = tree() / "ask";
  fs::create_directories(ask);
  // Forces the lookup through git, so that the list above is used instead of a walk from `ask`.
  EnvScope env("GIT_WORK_TREE", "x");
  EXPECT_EQ(canonical_repo_root(ask), linked);
}

TEST(RepoRoots, OutsideAnyRepository) {
  fs::path plain = tree() / "plain" / "dir";
  fs::create_directories(plain);
  EXPECT_EQ(canonical_repo_root(plain), std::nullopt);
  EXPECT_EQ(worktree_repo_root(plain), plain);
  EXPECT_EQ(space_dir(plain), spaces_root_dir() / space_slug(plain));
  EXPECT_EQ(worktree_space_dir(plain), space_dir(plain));
}

TEST(RepoRoots, SpaceRootIsTheRepositoryElseTheCheckoutElseThePathAsked) {
  // Each case asks afresh (nothing remembered); `git` counts the fallbacks to git,
  // which a directory the walk settles must never need.
  struct Case {
    const char* name;
    const char* ask;   // under the case's own tree
    const char* root;  // the space is named for this
    // Expected runs of git, which fails each time because no output file is written. At `u` one
    // run is enough and the checkout is then found on the spot. From `u/sub` both the canonical
    // and the working-tree lookup ask git, both fail, and the space is named for the path asked,
    // not for `u`.
    size_t git;
    bool redirected = false;
  } cases[] = {
      {"plain directory", "plain/dir", "plain/dir", 0},
      {"link to a plain directory keeps the name asked", "link", "link", 0},
      {"inside a main checkout", "r/src/deep", "r", 0},
      {"linked worktree", "w", "r", 0},
      {".git without HEAD: git, then the checkout", "u", "u", 1},
      {"below a .git without HEAD: git twice", "u/sub", "u/sub", 2},
      {"redirected discovery: git twice", "plain/dir", "plain/dir", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a tree of its own, so the layouts cannot meet; the fake git's files lie
    // outside it and are shared by all rows.
    fs::path t = tree() / "space-root" / c.name;
    fs::create_directories(t / "plain" / "dir");
    fs::create_directory_symlink(t / "plain" / "dir", t / "link");
    make_main_checkout(t / "r");
    fs::create_directories(t / "r" / "src" / "deep");
    make_linked_worktree(t / "r", t / "w");
    fs::create_directories(t / "u" / ".git");
    fs::create_directories(t / "u" / "sub");
    FakeGit git;
    std::optional<EnvScope> redirect;
    if (c.redirected) redirect.emplace("GIT_CEILING_DIRECTORIES", "/nowhere");
    // A remembered root would answer without git and make the count too low.
    reset_process_state();
    EXPECT_EQ(space_dir(t / c.ask), spaces_root_dir() / space_slug(t / c.root));
    EXPECT_EQ(git.calls(), c.git);
    // Each FakeGit logs to the same path, so without this the counts would add up from row to row.
    fs::remove(git.log);
  }
}

TEST(RepoRoots, ConcurrentCallersShareOneResolutionForUnderFiveSeconds) {
  // The cache ages its entries by a clock the test steps; the threads' waiting is real.
  static std::atomic<std::chrono::steady_clock::rep> ticks{0};
  // Starts at the real time, so that the stepped clock does not run behind entries stamped earlier
  // by the steady clock.
  ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  auto step = [](std::chrono::milliseconds d) { ticks += std::chrono::steady_clock::duration(d).count(); };
  set_canonical_root_clock(
      [] { return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks.load())); });
  // Puts the steady clock back when the test ends; otherwise later tests would age their entries
  // by ticks that no longer move.
  struct Restore {
    ~Restore() { set_canonical_root_clock(nullptr); }
  } restore;

  // The 0.4 second sleep keeps the first resolution running while the other thread arrives, which
  // must then wait for that result and not start a second git.
  FakeGit git(0.4);
  fs::path ask = tree() / "ask";
  fs::create_directories(ask);
  EnvScope env("GIT_DIR", "x");
  std::optional<fs::path> a, b;
  std::thread t1([&] { a = canonical_repo_root(ask); });
  std::thread t2([&] { b = canonical_repo_root(ask / "."); });  // same key by components
  t1.join();
  t2.join();
  EXPECT_EQ(git.calls(), 1u);
  EXPECT_EQ(a, b);
  // The clock stood still during the resolution, so the entry's age is exactly what is stepped
  // here: 4999 ms is still fresh, and one more millisecond reaches the 5000 ms limit. The
  // remembered answer is "no repository", as the fake git fails, so empty results are kept too.
  step(std::chrono::milliseconds(4999));
  canonical_repo_root(ask);
  EXPECT_EQ(git.calls(), 1u) << "an entry lives under five seconds";
  step(std::chrono::milliseconds(1));
  canonical_repo_root(ask);
  EXPECT_EQ(git.calls(), 2u) << "at five seconds the root is resolved again";
}

TEST(RepoRoots, ResetForgetsKeptRootsSoTheNextLookupAsksGitAgain) {
  FakeGit git;
  fs::path ask = tree() / "ask-reset";
  fs::create_directories(ask);
  EnvScope env("GIT_DIR", "x");
  canonical_repo_root(ask);
  canonical_repo_root(ask);
  // The second lookup is answered from the memo even though the first found no repository.
  EXPECT_EQ(git.calls(), 1u);
  reset_process_state();
  canonical_repo_root(ask);
  EXPECT_EQ(git.calls(), 2u);
  canonical_repo_root(ask);
  EXPECT_EQ(git.calls(), 2u);
}

TEST(LegacyMove, EventsJournalMovesOnceAndLeavesMarker) {
  fs::path r = tree() / "r";
  make_main_checkout(r);
  write_file(r / ".jiv" / "events.jsonl", "{\"type\":\"x\"}\n");
  fs::path want = space_dir(r) / "events.jsonl";
  // Asking for the place moves nothing; the move is its own step.
  EXPECT_EQ(events_path(r), want);
  EXPECT_TRUE(fs::exists(r / ".jiv" / "events.jsonl"));
  EXPECT_FALSE(fs::exists(want));
  EXPECT_EQ(move_legacy_journal(r), want);
  EXPECT_EQ(read_file(want), "{\"type\":\"x\"}\n");
  EXPECT_FALSE(fs::exists(r / ".jiv" / "events.jsonl"));
  // The marker left in the old place names the space directory, not the moved file.
  EXPECT_EQ(read_file(r / ".jiv" / "MOVED-TO"), space_dir(r).string() + "\n");
  // A second call finds the new file and moves nothing.
  write_file(r / ".jiv" / "events.jsonl", "newer\n");
  EXPECT_EQ(move_legacy_journal(r), want);
  EXPECT_EQ(read_file(r / ".jiv" / "events.jsonl"), "newer\n");
}

TEST(LegacyMove, LedgerOfLinkedWorktreeGoesToItsSubSpace) {
  fs::path r = tree() / "r", w = tree() / "w";
  make_main_checkout(r);
  make_linked_worktree(r, w);
  write_file(w / ".jiv" / "ledger.json", "{}");
  fs::path want = space_dir(r) / "worktrees" / "w" / "ledger.json";
  EXPECT_EQ(ledger_path(w), want);
  EXPECT_FALSE(fs::exists(want));
  // The ledger is taken from the worktree's own `.jiv`, not from the main checkout, and lands in
  // that worktree's sub-space.
  EXPECT_EQ(move_legacy_ledger(w), want);
  EXPECT_EQ(read_file(want), "{}");
}

TEST(LegacyMove, RefusalsLeaveTheFileInPlace) {
  fs::path r = tree() / "r";
  make_main_checkout(r);
  // A symbolic link is never moved.
  write_file(tree() / "target.jsonl", "t\n");
  fs::create_directories(r / ".jiv");
  fs::create_symlink(tree() / "target.jsonl", r / ".jiv" / "events.jsonl");
  move_legacy_journal(r);
  EXPECT_TRUE(fs::is_symlink(r / ".jiv" / "events.jsonl"));
  EXPECT_FALSE(fs::exists(space_dir(r) / "events.jsonl"));

  // With spaces redirected away from the durable root the new place is not the repository's space.
  fs::path r2 = tree() / "r2";
  make_main_checkout(r2);
  write_file(r2 / ".jiv" / "events.jsonl", "e\n");
  {
    EnvScope env("JIV_SPACES_DIR", (tree() / "s").string());
    // The new path is returned even when the move is refused, so the return value does not tell
    // whether anything was moved.
    EXPECT_EQ(move_legacy_journal(r2), tree() / "s" / space_slug(r2) / "events.jsonl");
  }
  EXPECT_TRUE(fs::exists(r2 / ".jiv" / "events.jsonl"));

  // The global state directory is never emptied, even though it is named `.jiv` too.
  fs::path state = tree() / "home" / ".jiv";
  write_file(state / "events.jsonl", "g\n");
  // Called directly because the refusal is tested on a chosen pair of paths, not on places derived
  // from a repository.
  EXPECT_FALSE(migrate_from_checkout(state / "events.jsonl", tree() / "elsewhere" / "events.jsonl"));
  EXPECT_TRUE(fs::exists(state / "events.jsonl"));
}
