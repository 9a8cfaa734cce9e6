/*
 * Checks the reclaim lanes, tree_bytes and remove_tree against real files, links, git repositories
 * and stub programs built under the test's own tree. A lane test usually makes a Places, which
 * points the environment at that tree, then lays out entries, gives them ages, calls compute_lanes
 * and picks one result out by name. Without options compute_lanes reports what it would take; with
 * apply set it also removes it, so several tests run both and compare. Environment variables and
 * the working directory are process-wide state, so the scope objects must outlive the calls that
 * depend on them.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "base/testkit/test_env.h"
#include "home/tree_removal/tree_removal.h"
#include "home/reclaim/reclaim.h"

namespace jiv::reclaim {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

using Paths = std::vector<fs::path>;

// Sets both access and modification time to secs_ago before now. AT_SYMLINK_NOFOLLOW ages a link
// itself, not its target. Call it after filling a directory, since creating an entry inside sets
// the directory's mtime back to the present.
void age(const fs::path& p, int64_t secs_ago) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - secs_ago;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The owner's execute bit is needed because these scripts are found and run through PATH.
void write_script(const fs::path& p, const std::string& body) {
  t::write_file(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all);
}

// The places every lane reads, all inside the test's tree; no uv on PATH.
struct Places {
  fs::path home = t::tree() / "home";
  fs::path tmp = t::tree() / "tmp";
  fs::path state = t::tree() / "state";
  fs::path codex = t::tree() / "codex";
  fs::path bin = t::tree() / "bin";
  fs::path agents = t::tree() / "state" / "agents";
  // Members are initialised in declaration order, so the paths above must stay ahead of this one.
  // A nullopt entry leaves the variable unset, which keeps the caller's own settings out of the
  // test. The bin directory comes first on PATH, so a script placed there hides a system program
  // of the same name.
  t::EnvScope env{{{"HOME", home.string()},
                   {"JIV_RECLAIM_TEMP_ROOT", tmp.string()},
                   {"JIV_RECLAIM_STATE_ROOT", state.string()},
                   {"CODEX_HOME", codex.string()},
                   {"CLAUDE_CONFIG_DIR", (t::tree() / "claude").string()},
                   {"JIV_GLOBAL_SETTINGS_PATH", (t::tree() / "cfg" / "settings.json").string()},
                   {"JIV_RECLAIM_BACKUPS_DAYS", std::nullopt},
                   {"JIV_RECLAIM_BACKUPS_AUDIT", std::nullopt},
                   {"JIV_STATE_ROOT_INVENTORY_DOC", std::nullopt},
                   {"PATH", (t::tree() / "bin").string() + ":/usr/bin:/bin"}}};
  // The environment is already switched when this body runs. The agents directory is not created
  // here; a test that needs it makes its own.
  Places() {
    for (const auto& d : {home, tmp, state, codex, bin}) fs::create_directories(d);
  }
};

// The result refers into the vector passed in and lasts no longer than it does. An unknown name
// throws, so a renamed lane fails the test at once instead of comparing against an empty one.
const Lane& lane(const std::vector<Lane>& lanes, std::string_view name) {
  auto it = std::find_if(lanes.begin(), lanes.end(), [&](const Lane& l) { return name == l.name; });
  if (it == lanes.end()) throw std::runtime_error("no lane " + std::string(name));
  return *it;
}

// Works on a copy, for comparisons where the order of the found paths is not part of what is
// tested.
Paths sorted(Paths p) {
  std::sort(p.begin(), p.end());
  return p;
}

// The root comes to 8 bytes, 5 from a and 3 from the nested b; links, the fifo and a missing path
// each add 0.
TEST(ReclaimTreeBytes, CountsFileLengthsOnly) {
  fs::path root = t::tree() / "tree";
  t::write_file(root / "a", "12345");
  t::write_file(root / "sub/deeper/b", "123");
  // Large enough to show up at once: counting through the link would give 1008 instead of 8.
  t::write_file(t::tree() / "outside", std::string(1000, 'x'));
  fs::create_symlink(t::tree() / "outside", root / "link");
  // This link points at an ancestor of root, so a walk that followed it would come back round to
  // root itself.
  fs::create_directory_symlink(t::tree(), root / "dirlink");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    uint64_t want;
  } cases[] = {
      {root, 8}, {root / "a", 5}, {root / "link", 0}, {root / "dirlink", 0}, {root / "fifo", 0}, {root / "missing", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(tree_bytes(c.path), c.want) << c.path;
}

TEST(ReclaimRemoveTree, NeverFollowsALink) {
  fs::path outside = t::tree() / "outside";
  t::write_file(outside / "precious", "keep");
  fs::path victim = t::tree() / "victim";
  t::write_file(victim / "a/b/file", "x");
  fs::create_directory_symlink(outside, victim / "a" / "inner-link");
  fs::create_symlink(outside / "precious", victim / "file-link");
  EXPECT_TRUE(tree_removal::remove_tree(victim));
  // symlink_status looks at the entry itself, so even a dangling link left at this path would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
  EXPECT_EQ(t::read_file(outside / "precious"), "keep");

  // A top-level link is unlinked, its target untouched.
  fs::create_directory_symlink(outside, t::tree() / "top-link");
  EXPECT_TRUE(tree_removal::remove_tree(t::tree() / "top-link"));
  EXPECT_EQ(t::read_file(outside / "precious"), "keep");
}

// A caller can record a directory's identity when it selects it and pass that to remove_tree
// later. If the path names something else by then, the call returns false and removes nothing.
TEST(ReclaimRemoveTree, PathSwappedSinceSelectionIsKept) {
  fs::path outside = t::tree() / "outside";
  t::write_file(outside / "precious", "keep");
  fs::path picked = t::tree() / "picked";
  fs::create_directories(picked);
  auto id = tree_removal::identity_of(picked);
  ASSERT_TRUE(id);
  // The name stays the same while the object behind it changes from a directory to a link, so only
  // the identity can tell the two apart.
  fs::remove(picked);
  fs::create_directory_symlink(outside, picked);
  EXPECT_FALSE(tree_removal::remove_tree(picked, id));
  EXPECT_TRUE(fs::is_symlink(picked));
  EXPECT_EQ(t::read_file(outside / "precious"), "keep");
}

TEST(ReclaimLanes, TemporaryRootLanes) {
  Places p;
  // Creates one entry under the temporary root, with an optional marker file inside it.
  auto mk = [&](const std::string& name, int64_t ago, const char* mark) {
    fs::create_directories(p.tmp / name);
    if (mark) t::write_file(p.tmp / name / mark, "m");
    // Ageing comes last because writing the marker refreshes the directory's mtime. Only the top
    // directory is aged; the files inside stay new, and the lanes are still expected to pick the
    // entry.
    age(p.tmp / name, ago);
  };
  // Each entry differs from a reapable one in a single respect: .tmpYoung is too recent at 3600
  // seconds, .tmpBare has no marker, and other-old has a marker and the age but the wrong prefix.
  // .tmpClaude and .tmpUv show two other markers that count.
  mk(".tmpOld", 7300, ".jiv/x");
  mk(".tmpYoung", 3600, ".jiv/x");
  mk(".tmpBare", 9000, nullptr);
  mk(".tmpClaude", 9000, ".claude.json");
  mk(".tmpUv", 9000, ".local/share/uv/f");
  mk("jiv-old", 90000, nullptr);
  mk("jiv-new", 3600, nullptr);
  mk("other-old", 90000, ".jiv/x");
  // The scratch lane takes plain files as well as directories.
  t::write_file(p.tmp / "jiv-file", "abc");
  age(p.tmp / "jiv-file", 90000);
  // A test home that is only a link into somewhere else is not a directory of the root.
  fs::create_directories(t::tree() / "elsewhere/.jiv");
  fs::create_directory_symlink(t::tree() / "elsewhere", p.tmp / ".tmpLink");
  // The link itself is made old enough, so its age cannot be the reason it is kept.
  age(p.tmp / ".tmpLink", 9000);
  const bool root = ::geteuid() == 0;
  // Giving an entry to another user needs root, so the foreign-owner cases exist only then. lchown
  // leaves the mtime alone, so the ages set by mk still hold.
  if (root) {
    mk(".tmpForeign", 9000, ".jiv/x");
    mk("jiv-foreign", 90000, nullptr);
    ASSERT_EQ(::lchown((p.tmp / ".tmpForeign").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::lchown((p.tmp / "jiv-foreign").c_str(), 65534, 65534), 0);
  }

  auto dry = compute_lanes(p.agents, {});
  // The comparison is exact, so it also proves that the young, unmarked, linked and foreign
  // entries were left out.
  EXPECT_EQ(sorted(lane(dry, "leaked_test_homes").paths),
            (Paths{p.tmp / ".tmpClaude", p.tmp / ".tmpOld", p.tmp / ".tmpUv"}));
  // Three homes with one single-byte marker each.
  EXPECT_EQ(lane(dry, "leaked_test_homes").bytes, 3u);
  EXPECT_EQ(sorted(lane(dry, "stale_test_scratch").paths), (Paths{p.tmp / "jiv-file", p.tmp / "jiv-old"}));
  EXPECT_TRUE(fs::exists(p.tmp / ".tmpOld")) << "a dry run removes nothing";

  auto applied = compute_lanes(p.agents, {.apply = true});
  // An applied run still lists the paths it took, so the report reads the same after they are
  // gone.
  EXPECT_EQ(lane(applied, "leaked_test_homes").paths.size(), 3u);
  for (const char* gone : {".tmpOld", ".tmpClaude", ".tmpUv", "jiv-old", "jiv-file"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(p.tmp / gone))) << gone;
  for (const char* kept : {".tmpYoung", ".tmpBare", "jiv-new", "other-old", ".tmpLink"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(p.tmp / kept))) << kept;
  EXPECT_TRUE(fs::exists(t::tree() / "elsewhere/.jiv"));
  if (root) {
    EXPECT_TRUE(fs::exists(p.tmp / ".tmpForeign"));
    EXPECT_TRUE(fs::exists(p.tmp / "jiv-foreign"));
  }
}

// A temporary root that cannot be read is no error for the whole pass: both of its lanes are still
// returned, with nothing in them, and the others keep their places.
TEST(ReclaimLanes, UnreadableTemporaryRootGivesEmptyLanes) {
  Places p;
  // Overrides the value set by Places and, being declared later, is undone first.
  t::EnvScope env("JIV_RECLAIM_TEMP_ROOT", (t::tree() / "no-such-dir").string());
  auto lanes = compute_lanes(p.agents, {.apply = true});
  ASSERT_EQ(lanes.size(), 12u);
  EXPECT_TRUE(lane(lanes, "leaked_test_homes").paths.empty());
  EXPECT_TRUE(lane(lanes, "stale_test_scratch").paths.empty());
}

// A target directory counts as a build copy only when it holds CACHEDIR.TAG, while the worktree
// copies need no tag. Both the Claude and the Codex plugin caches are searched.
TEST(ReclaimLanes, PluginCacheBuildCopies) {
  Places p;
  fs::path v = p.home / ".claude/plugins/cache/market/jiv/1.2.3";
  t::write_file(v / "crates/a/target/CACHEDIR.TAG", "tag");
  // No tag here, so this directory must not appear although it is named target.
  t::write_file(v / "crates/b/target/other", "untagged");
  t::write_file(v / ".claude/worktrees/w1/f", "12");
  t::write_file(v / ".tmp-worktrees/t1/f", "1");
  fs::path cv = p.codex / "plugins/cache/jivane/jiv/2.0";
  t::write_file(cv / "crates/c/target/CACHEDIR.TAG", "x");
  auto lanes = compute_lanes(p.agents, {});
  const auto& l = lane(lanes, "plugin_cache_build_copies");
  // Compared unsorted, which pins the order: the cache under home first, then the one under the
  // codex directory.
  EXPECT_EQ(l.paths, (Paths{v / "crates/a/target", v / ".claude/worktrees/w1", v / ".tmp-worktrees/t1",
                            cv / "crates/c/target"}));
  // 3 bytes for tag, 2 for w1, 1 for t1 and 1 for the codex tag.
  EXPECT_EQ(l.bytes, 7u);
  EXPECT_TRUE(l.note.empty());
}

// Moves the whole process into a directory and back again on destruction. The saved path is read
// before the constructor body changes it.
struct CwdScope {
  fs::path saved = fs::current_path();
  explicit CwdScope(const fs::path& p) { fs::current_path(p); }
  ~CwdScope() { fs::current_path(saved); }
};

// The identity is given on the command line because HOME points at an empty test home with no git
// configuration. The arguments go to the shell unquoted, so paths in them must not contain spaces.
void git(const fs::path& cwd, const std::string& args) {
  std::string cmd = "cd '" + cwd.string() + "' && git -c user.email=t@t -c user.name=t " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// A tagged target is reaped only when its worktree is unknown to git, whether it lies under the
// repository or under .jiv/worktrees in the home.
TEST(ReclaimLanes, UntrackedWorktreeTargets) {
  Places p;
  fs::path repo = t::tree() / "repo";
  fs::create_directories(repo);
  git(repo, "init -q");
  git(repo, "commit -q --allow-empty -m init");
  // A listed worktree reached through a link (another spelling of its path).
  fs::create_directory_symlink(t::tree(), t::tree() / "alias");
  git(repo, "worktree add -q " + (t::tree() / "alias/repo/.claude/worktrees/listed").string());
  // Has the same content as the stray one below, so being listed by git is all that protects it.
  // The lane has to see that the alias path and this one name the same place.
  t::write_file(repo / ".claude/worktrees/listed/crates/a/target/CACHEDIR.TAG", "t");
  t::write_file(repo / ".claude/worktrees/stray/crates/a/target/CACHEDIR.TAG", "t");
  // An untagged target inside a stray worktree is left out too.
  t::write_file(repo / ".claude/worktrees/stray/crates/b/target/junk", "t");
  t::write_file(p.home / ".jiv/worktrees/repo/gone/crates/z/target/CACHEDIR.TAG", "tt");
  // The lane finds the repository from the working directory.
  CwdScope in(repo);
  auto lanes = compute_lanes(p.agents, {.apply = true});
  const auto& l = lane(lanes, "untracked_worktree_targets");
  EXPECT_EQ(l.paths, (Paths{repo / ".claude/worktrees/stray/crates/a/target",
                            p.home / ".jiv/worktrees/repo/gone/crates/z/target"}));
  // One byte from stray and two from gone.
  EXPECT_EQ(l.bytes, 3u);
  EXPECT_FALSE(fs::exists(repo / ".claude/worktrees/stray/crates/a/target"));
  EXPECT_TRUE(fs::exists(repo / ".claude/worktrees/stray")) << "the worktree directory itself stays";
  EXPECT_TRUE(fs::exists(repo / ".claude/worktrees/listed/crates/a/target/CACHEDIR.TAG"));
}

TEST(ReclaimLanes, OutsideARepositoryNoWorktreeListIsRun) {
  Places p;
  fs::path log = t::tree() / "git.log";
  // Logs the arguments of each call, then hands over to the real git by absolute path, since a
  // plain name would find this script again.
  write_script(p.bin / "git", "echo \"$@\" >> '" + log.string() + "'\nexec /usr/bin/git \"$@\"\n");
  fs::path plain = t::tree() / "plain";
  fs::create_directories(plain);
  // Stops git from searching above the test tree, so a repository that happens to enclose it
  // cannot be found.
  t::EnvScope ceiling("GIT_CEILING_DIRECTORIES", t::tree().string());
  CwdScope in(plain);
  auto lanes = compute_lanes(p.agents, {});
  EXPECT_TRUE(lane(lanes, "untracked_worktree_targets").paths.empty());
  // Finding the repository root is its own reader's affair; the lane lists no worktrees.
  EXPECT_EQ(t::read_file(log).find("\nworktree list"), std::string::npos) << t::read_file(log);
  // The first log line has no newline before it, so the search above would miss it there.
  EXPECT_FALSE(t::read_file(log).starts_with("worktree list")) << t::read_file(log);
}

// A quarantine is the prefix .jivane. or .jivane-dev. followed by exactly 32 lowercase hex digits,
// with a jiv entry inside. The test first lifts the reasons for keeping everything one at a time,
// then applies and checks which names went.
TEST(ReclaimLanes, CodexQuarantines) {
  Places p;
  fs::path c = p.codex / "jivane";
  fs::path live = p.codex / "plugins/cache/jivane/jiv";
  const std::string hex(32, 'a');
  auto quarantine = [&](const std::string& name) { t::write_file(c / name / "jiv/f", "q"); };
  quarantine(".jivane." + hex);
  quarantine(".jivane-dev." + std::string(32, '0'));
  // Near misses: upper case, 31 digits, 33 digits, and a tail of the right length, 6 + 26 = 32,
  // whose letters are not all hex.
  quarantine(".jivane." + std::string(32, 'A'));
  quarantine(".jivane." + std::string(31, 'a'));
  quarantine(".jivane." + std::string(33, 'a'));
  quarantine(".jivane.source" + std::string(26, 'b'));
  t::write_file(c / (".jivane." + std::string(32, 'c')) / "nojiv", "q");
  // The source of the live copy lies inside this one: it is protected.
  fs::path holder = c / (".jivane." + std::string(32, 'd'));
  t::write_file(holder / "jiv/f", "q");
  fs::create_directories(live);

  // Runs a fresh dry pass on each call. The deduced return type is a value, so the note is copied
  // out before the temporary lanes are destroyed.
  auto note = [&] { return lane(compute_lanes(p.agents, {}), "codex_cache_quarantines").note; };
  EXPECT_EQ(note(), "kept: codex plugin converge in flight") << "no lock file";
  t::write_file(c / "plugin-channel.lock", "");
  EXPECT_EQ(note(), "kept: live copy unreadable (plugin-channel.json)");
  // A record for another marketplace is treated like a missing one: the live source is not known,
  // so nothing may go.
  t::write_file(c / "plugin-channel.json", R"({"marketplace": "elsewhere", "source": "/x"})");
  EXPECT_EQ(note(), "kept: live copy unreadable (plugin-channel.json)");
  // Now the record is valid and its source lies under holder, which must survive the final run for
  // that reason alone.
  t::write_file(c / "plugin-channel.json",
                R"({"marketplace": "jivane", "source": ")" + (holder / "jiv").string() + R"("})");
  t::write_file(c / "rollback-failure.json", "{}");
  EXPECT_EQ(note(), "kept: rollback-failure.json present");
  fs::remove(c / "rollback-failure.json");
  {
    // A converge in flight holds the lock.
    int fd = ::open((c / "plugin-channel.lock").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // A flock belongs to the open file description, which the child shares through the inherited
    // descriptor. Once the parent closes its copy, the child alone keeps the lock alive, and
    // killing it releases the lock.
    pid_t child = ::fork();
    if (child == 0) {
      ::flock(fd, LOCK_EX);
      ::pause();
      ::_exit(0);
    }
    ::close(fd);
    // Waits up to about two seconds for the child to get the lock. Each probe opens the file anew,
    // because a separate description is what conflicts with the child's; a probe that wins the
    // lock drops it again on close.
    for (int i = 0; i < 2000; ++i) {
      int probe = ::open((c / "plugin-channel.lock").c_str(), O_RDWR);
      bool busy = ::flock(probe, LOCK_EX | LOCK_NB) != 0;
      ::close(probe);
      if (busy) break;
      ::usleep(1000);
    }
    EXPECT_EQ(note(), "kept: codex plugin converge in flight");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  // The child has been reaped, so the lock is free and no reason to hold back remains.
  auto lanes = compute_lanes(p.agents, {.apply = true});
  const auto& l = lane(lanes, "codex_cache_quarantines");
  EXPECT_EQ(sorted(l.paths), sorted(Paths{c / (".jivane." + hex), c / (".jivane-dev." + std::string(32, '0'))}));
  EXPECT_EQ(l.bytes, 2u);
  EXPECT_TRUE(l.note.empty());
  EXPECT_FALSE(fs::exists(c / (".jivane." + hex)));
  EXPECT_TRUE(fs::exists(holder / "jiv/f"));
  EXPECT_TRUE(fs::exists(c / (".jivane." + std::string(32, 'A'))));
}

TEST(ReclaimLanes, CodexHomeUnresolved) {
  Places p;
  // Both variables are cleared, so neither can supply a codex home.
  t::EnvScope env({{"CODEX_HOME", std::nullopt}, {"HOME", std::nullopt}});
  EXPECT_EQ(lane(compute_lanes(p.agents, {}), "codex_cache_quarantines").note, "kept: codex home unresolved");
}

// The environment value wins over the 30 days in config.toml, which apply only when the variable
// is unset.
TEST(ReclaimLanes, BackupsRetentionSetting) {
  Places p;
  t::write_file(t::tree() / "cfg/config.toml", "[reclaim]\nbackups_retention_days = 30\n");
  t::write_file(p.state / "backups/state-root-recovery/s1/f", "1234");
  // Zero, negative and unparsable values switch retention off; they do not fall back to the file's
  // 30. A leading plus is accepted, so +7 means 7.
  const std::string off = "report only: 1 stamp dir(s), 0.0 GB; set reclaim.backups_retention_days";
  const std::string on7 = "report only: 1 stamp dir(s), 0.0 GB; retention 7d is set but no fresh";
  const std::string on30 = "report only: 1 stamp dir(s), 0.0 GB; retention 30d is set but no fresh";
  struct Case {
    std::optional<std::string> days;
    std::string want_prefix;
  } cases[] = {{"0", off}, {"-3", off}, {"+", off}, {"week", off}, {"+7", on7}, {"7", on7}, {std::nullopt, on30}};
  for (const auto& c : cases) {
    t::EnvScope env("JIV_RECLAIM_BACKUPS_DAYS", c.days);
    auto got = lane(compute_lanes(p.agents, {}), "backups_retention").note;
    EXPECT_TRUE(got.starts_with(c.want_prefix)) << c.days.value_or("(unset)") << ": " << got;
  }
}

TEST(ReclaimLanes, BackupsRetentionReapsPastTheVerdict) {
  Places p;
  fs::path kind = p.state / "backups/state-root-migration";
  fs::path verdict = t::tree() / "audit.json";
  t::write_file(verdict, R"({"zero_missing": true})");
  // The verdict's mtime is the audit time: stamps newer than 20 days are not covered by it.
  age(verdict, 20 * 86400);
  // Eight stamps, all past a 1-day retention. The newest five always stay; the sixth
  // is newer than the verdict and stays too; the two oldest are reaped.
  for (int i = 0; i < 8; ++i) {
    t::write_file(kind / ("s" + std::to_string(i)) / "f", "xy");
    // s0 to s5 become 10 to 15 days old, s6 and s7 30 and 31, so the verdict falls between the
    // groups. Ageing follows the write, which would otherwise refresh the directory.
    age(kind / ("s" + std::to_string(i)), (i < 6 ? 10 + i : 24 + i) * 86400);
  }
  t::EnvScope env({{"JIV_RECLAIM_BACKUPS_DAYS", "1"}, {"JIV_RECLAIM_BACKUPS_AUDIT", verdict.string()}});
  auto dry = lane(compute_lanes(p.agents, {}), "backups_retention");
  EXPECT_EQ(sorted(dry.paths), (Paths{kind / "s6", kind / "s7"}));
  EXPECT_EQ(dry.bytes, 4u);
  // Six are kept: the newest five, s0 to s4, and s5, which at 15 days is newer than the verdict.
  EXPECT_EQ(dry.note, "kept 6, would reap 2 past 1d retention audited at the verdict's stamp (newest 5 always kept)");
  EXPECT_TRUE(fs::exists(kind / "s7"));

  auto applied = lane(compute_lanes(p.agents, {.apply = true}), "backups_retention");
  EXPECT_EQ(applied.note, "kept 6, reaped 2 past 1d retention audited at the verdict's stamp (newest 5 always kept)");
  EXPECT_FALSE(fs::exists(kind / "s7"));
  EXPECT_TRUE(fs::exists(kind / "s0"));

  // A verdict whose zero_missing is the string "true" authorises nothing.
  t::write_file(verdict, R"({"zero_missing": "true"})");
  // The rewrite also made the verdict newer than the six remaining stamps, so s5 would now
  // qualify; the type of the value is what stops it.
  EXPECT_TRUE(lane(compute_lanes(p.agents, {}), "backups_retention").note.starts_with("report only: 6 stamp dir(s)"));
}

TEST(ReclaimLanes, DriftNotes) {
  Places p;
  // With the override variable unset, the inventory is read from the staged plugin under the state
  // root. It documents just these two names.
  t::write_file(p.state / "plugin-stage/jiv/docs/state-root-inventory.md", "| `plugin-stage/` |\n| `agents/` |\n");
  fs::create_directories(p.agents);
  auto note = [&] { return lane(compute_lanes(p.agents, {}), "state_root_drift").note; };
  // The layout lane runs first and may create documented places; only names added here count.
  std::string before = note();
  ASSERT_TRUE(before.starts_with("clean") || before.find("undocumented") != std::string::npos) << before;
  for (const auto& e : fs::directory_iterator(p.state))
    if (e.path().filename() != "plugin-stage" && e.path().filename() != "agents") fs::remove_all(e.path());
  EXPECT_EQ(note(), "clean: every top-level entry is documented");
  // Five names are printed in full; a sixth raises the count but shows only as an ellipsis.
  for (const char* n : {"a", "b", "c", "d", "e"}) t::write_file(p.state / n, "");
  EXPECT_EQ(note(), "5 undocumented top-level entr(y|ies): a, b, c, d, e");
  t::write_file(p.state / "f", "");
  EXPECT_EQ(note(), "6 undocumented top-level entr(y|ies): a, b, c, d, e, ...");
  // Without the document the lane reports a failed reading instead of calling every entry
  // undocumented.
  fs::remove(p.state / "plugin-stage/jiv/docs/state-root-inventory.md");
  EXPECT_TRUE(note().starts_with("reading failed: inventory doc unreadable")) << note();
}

TEST(ReclaimLanes, UvCache) {
  Places p;
  // The stub is not written yet, so even an applied run has nothing to call.
  EXPECT_EQ(lane(compute_lanes(p.agents, {.apply = true}), "uv_cache_prune").note, "uv not found");
  fs::path cache = t::tree() / "uvcache";
  t::write_file(cache / "wheel", "123456");
  fs::path log = t::tree() / "uv.log";
  // The stub logs its arguments, answers cache dir with the test's cache, and ends cache prune
  // with UV_PRUNE_EXIT, or 0 when that is unset.
  write_script(p.bin / "uv", "echo \"$@\" >> '" + log.string() +
                                 "'\ncase \"$1 $2\" in\n  'cache dir') echo '" + cache.string() +
                                 "' ;;\n  'cache prune') exit ${UV_PRUNE_EXIT:-0} ;;\nesac\n");
  auto dry = lane(compute_lanes(p.agents, {}), "uv_cache_prune");
  EXPECT_EQ(dry.paths, Paths{cache});
  EXPECT_EQ(dry.bytes, 6u);
  EXPECT_EQ(dry.note, "would run: uv cache prune");
  // A dry run may ask where the cache is but must not start a prune.
  EXPECT_EQ(t::read_file(log).find("prune"), std::string::npos);
  EXPECT_EQ(lane(compute_lanes(p.agents, {.apply = true}), "uv_cache_prune").note, "pruned");
  EXPECT_NE(t::read_file(log).find("cache prune --color never"), std::string::npos);
  // The stub now fails its prune, and the lane must report it as skipped while leaving the cache
  // in place.
  t::EnvScope failing("UV_PRUNE_EXIT", "3");
  EXPECT_EQ(lane(compute_lanes(p.agents, {.apply = true}), "uv_cache_prune").note, "prune skipped: uv busy for 120s");
  EXPECT_TRUE(fs::exists(cache / "wheel")) << "the cache directory itself is never removed";
}

TEST(ReclaimLanes, ClaudeConfigTmpNote) {
  Places p;
  // The name stops right after the last dot, so there is no pid to parse and the file is counted
  // as kept.
  t::write_file(t::tree() / "claude/.claude.json.tmp.", "x");
  EXPECT_EQ(lane(compute_lanes(p.agents, {}), "claude_config_tmp").note,
            "would remove 0 orphaned .claude.json.tmp file(s), kept 1 (live pid, fresh, or unparsable)");
}

TEST(ReclaimLanes, OrderAndPlaceholders) {
  Places p;
  auto lanes = compute_lanes(p.agents, {});
  std::vector<std::string> names;
  for (const auto& l : lanes) names.push_back(l.name);
  // The order matters as well as the names: state_layout may create documented places, and
  // state_root_drift judges the root after it.
  EXPECT_EQ(names, (std::vector<std::string>{"plugin_cache_build_copies", "leaked_test_homes", "stale_test_scratch",
                                             "untracked_worktree_targets", "codex_cache_quarantines",
                                             "cargo_build_dirs", "claude_config_tmp", "stale_spaces",
                                             "backups_retention", "state_layout", "state_root_drift",
                                             "uv_cache_prune"}));
  EXPECT_EQ(lane(lanes, "cargo_build_dirs").note, "") << "no repository with cargo manifests to sweep";
  EXPECT_EQ(lane(lanes, "cargo_build_dirs").bytes, 0u);
  // The test's spaces root does not exist: the lane says so and takes nothing.
  EXPECT_EQ(lane(lanes, "stale_spaces").note.rfind("spaces root unreadable: ", 0), 0u) << lane(lanes, "stale_spaces").note;
  EXPECT_TRUE(lane(lanes, "stale_spaces").paths.empty());
}

}  // namespace
TEST(ReclaimLanes, TheCargoLaneSweepsEachRepositoryWithManifests) {
  Places p;
  const fs::path repo = t::tree() / "repo";
  fs::create_directories(repo);
  git(repo, "init -q");
  t::write_file(repo / "crates/a/Cargo.toml", "[package]\nname = \"a\"\n");
  const fs::path old_dir = p.state / "cargo-build" / "ab" / "0123";
  t::write_file(old_dir / "CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc55");
  t::write_file(old_dir / "debug" / "out", "0123456789");
  for (const fs::path& d : {old_dir / "debug" / "out", old_dir / "debug", old_dir / "CACHEDIR.TAG", old_dir})
    age(d, 4 * 86400);
  // The free-space figure is fixed so that the cap in the expected note does not depend on the
  // machine's disk.
  t::EnvScope cargo{{{"CARGO", t::fake_bin("cargo-bin/cargo").string()},
                     {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
                     {"JIV_CARGO_TARGETS_BASE", std::nullopt},
                     {"JIV_CARGO_FREE_BYTES", "100000000000"},
                     {"JIV_TEST_LIVE_CARGO_CWDS", ""}}};
  CwdScope in(repo);
  const auto& without = lane(compute_lanes(p.agents, {}), "cargo_build_dirs");
  EXPECT_EQ(without.note, "") << "the daily pass sweeps only the registry's repositories";
  // This option adds the repository around the working directory to the sweep.
  const auto lanes = compute_lanes(p.agents, {.include_cwd_repo = true});
  const auto& l = lane(lanes, "cargo_build_dirs");
  // That is 53 bytes, 43 from the tag file and 10 from debug/out.
  EXPECT_EQ(l.bytes, tree_bytes(old_dir)) << "a dry run counts what it would reclaim";
  // In a dry run the note's reaped and reclaimed figures stay 0; the size that would go appears as
  // before_bytes and in the lane's bytes.
  EXPECT_EQ(l.note, "cargo-build-dirs mode=dry-run bases=1 rows=1 trees_resolved=1 orphans=0 reaped=0 reclaimed_bytes=0 "
                    "after_bytes=0 effective_cap_bytes=25769803776 orphan_lane=on shards_removed=0 before_bytes=" +
                        std::to_string(tree_bytes(old_dir)) + " cap_exceeded=false cap_held=-");
  // This lane reports through its note and byte count and leaves the path list empty.
  EXPECT_TRUE(l.paths.empty());
  EXPECT_TRUE(fs::exists(old_dir));
}

}  // namespace jiv::reclaim
