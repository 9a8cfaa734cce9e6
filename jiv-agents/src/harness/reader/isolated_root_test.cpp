/*
 * Checks the scratch root's life from creation to removal, its refusals, the environment its
 * children receive, and the helpers that run and split commands. Cases that call establish first
 * open a ProbeWorld, whose temporary directory and call log they then inspect. EnvScope objects
 * opened after it override single variables for the rest of their scope. The helper cases are
 * mostly tables, where each row holds an input and its whole expected result.
 */
#include "harness/reader/isolated_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "harness/reader/testing/probe_env.h"

namespace jiv::harness_reader {
namespace {

namespace fs = std::filesystem;
using jiv::testing::EnvScope;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;
using testing::ProbeWorld;

unsigned perms(const fs::path& p) {
  struct stat st;
  // The mask keeps at most 07777, so 0xffff can equal no real mode, and a missing path fails the
  // comparison instead of passing by chance.
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xffff;
}

TEST(IsolatedRoot, EstablishMakesAnOwnerOnlyTreeWithThePlantedNonceAndTheReleaseRemovesIt) {
  ProbeWorld world;
  // Declared outside the inner block so that the path can still be checked after the object has
  // been destroyed.
  fs::path root;
  {
    auto made = IsolatedRoot::establish("claude");
    ASSERT_TRUE(made) << made.error();
    root = made->root();
    const std::string prefix = "jiv-harness-claude-" + std::to_string(::getpid()) + "-";
    EXPECT_EQ(root.parent_path(), world.tmp());
    const std::string name = root.filename().string();
    // rfind with position 0 tests for a prefix. It is an ASSERT because the substr below would
    // throw on a name shorter than the prefix.
    ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
    EXPECT_EQ(name.substr(prefix.size()).find_first_not_of("0123456789"), std::string::npos) << name;
    EXPECT_EQ(made->state_dir(), root / "jiv");
    EXPECT_EQ(made->home_dir(), root / "home");
    EXPECT_EQ(made->nonce_path(), root / "jiv" / "probe-nonce");
    EXPECT_EQ(made->nonce().size(), 32u);
    EXPECT_EQ(made->nonce().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(read_file(made->nonce_path()), made->nonce());
    EXPECT_TRUE(made->positive_read());
    for (const fs::path& dir : {root, made->state_dir(), made->home_dir()}) EXPECT_EQ(perms(dir), 0700u) << dir;
    EXPECT_EQ(perms(made->nonce_path()), 0600u);
    // Today's nanoseconds fit in 64 bits, so the first eight digits are the pid's.
    char pid_hex[9];
    // Eight hex digits and the closing NUL fill the nine bytes.
    std::snprintf(pid_hex, sizeof pid_hex, "%08x", unsigned(::getpid()));
    EXPECT_EQ(made->nonce().substr(0, 8), pid_hex);
  }
  // The inner block has ended, so the destructor has already removed the tree.
  EXPECT_FALSE(fs::exists(root));
}

TEST(IsolatedRoot, NonceCarriesThePidInItsTopBits) {
  const unsigned __int128 nanos = 1767225600123456789ULL;
  const std::string a = nonce_of(nanos, 4242), b = nonce_of(nanos, 77);
  // 4242 is 0x1092 and fills the first eight digits; the time is 0x18867251f555cd15 and fills the
  // last sixteen, with zeros between them.
  EXPECT_EQ(a, "000010920000000018867251f555cd15");
  // With the same time and two pids, only the first eight digits may differ; the other 24 must
  // match.
  EXPECT_NE(a.substr(0, 8), b.substr(0, 8));
  EXPECT_EQ(a.substr(8), b.substr(8));
  EXPECT_EQ(nonce_of(0, 0), std::string(32, '0'));
  EXPECT_EQ(hex128(static_cast<unsigned __int128>(0xabc)), std::string(29, '0') + "abc");
}

TEST(IsolatedRoot, NameThatIsNotOnePathComponentIsRefusedBeforeAnythingIsMade) {
  ProbeWorld world;
  // The explicit length 3 is needed for the last name: built from the bare literal, the string
  // would stop at the NUL and become the valid name "a".
  for (const std::string& name : std::vector<std::string>{"a/b", "../x", ".", "..", "", std::string("a\0b", 3)}) {
    auto made = IsolatedRoot::establish(name);
    ASSERT_FALSE(made) << name;
    // The refusal quotes the path that would have been used, although nothing was created there.
    EXPECT_EQ(made.error().rfind("cannot establish an isolated state root at " + world.tmp().string() + "/jiv-harness-", 0),
              0u)
        << made.error();
    EXPECT_NE(made.error().find("/jiv: the harness name is not one path component"), std::string::npos) << made.error();
  }
  EXPECT_TRUE(world.scratch_roots().empty());
  EXPECT_FALSE(fs::exists(world.tmp().parent_path() / "x"));
}

TEST(IsolatedRoot, AnUnusableTemporaryDirectoryIsRefusedWhereItWasAskedFor) {
  ProbeWorld world;
  write_file(tree() / "not-a-dir", "x");
  // Opened after the world, so this TMPDIR is the one establish sees. It names a regular file, and
  // creating a directory beneath it fails with ENOTDIR, number 20.
  EnvScope env("TMPDIR", (tree() / "not-a-dir").string());
  auto made = IsolatedRoot::establish("claude");
  ASSERT_FALSE(made);
  const std::string prefix = "cannot establish an isolated state root at " + (tree() / "not-a-dir").string() + "/jiv-harness-claude-";
  EXPECT_EQ(made.error().rfind(prefix, 0), 0u) << made.error();
  EXPECT_NE(made.error().find("/jiv: Not a directory (os error 20)"), std::string::npos) << made.error();
}

TEST(IsolatedRoot, PositiveReadWantsTheNonceExactly) {
  ProbeWorld world;
  auto made = IsolatedRoot::establish("codex");
  ASSERT_TRUE(made);
  // One extra newline must be enough to fail, which shows that the comparison does not trim.
  write_file(made->nonce_path(), made->nonce() + "\n");
  EXPECT_FALSE(made->positive_read());
  write_file(made->nonce_path(), made->nonce());
  EXPECT_TRUE(made->positive_read());
  // A missing file is a read error, and positive_read answers false for it.
  fs::remove(made->nonce_path());
  EXPECT_FALSE(made->positive_read());
}

TEST(IsolatedRoot, RealRootAbsenceLooksAtTheStateDirThenJivHomeThenHome) {
  // Each row puts a nonce file in at most one candidate directory, so looking into the wrong root
  // gives a different answer. The sixth row has none and no home directory either, which counts as
  // absent. In the last row the file exists, but with all three variables unset no root can be
  // told.
  struct Case {
    std::optional<std::string> state_dir, jiv_home, home;
    std::optional<std::string> nonce_in;  // the directory holding a probe-nonce, if any
    std::optional<bool> absent;
  };
  const std::string s = (tree() / "s").string(), j = (tree() / "j").string(), h = (tree() / "h").string();
  const std::string hj = h + "/.jiv";
  for (const auto& c : std::vector<Case>{
           {s, j, h, s, false},
           {s, j, h, j, true},  // the state dir decides, not JIV_HOME
           {std::nullopt, j, h, j, false},
           {std::nullopt, j, h, hj, true},
           {std::nullopt, std::nullopt, h, hj, false},
           {std::nullopt, std::nullopt, h, std::nullopt, true},
           {std::nullopt, std::nullopt, std::nullopt, hj, std::nullopt},
       }) {
    // The three trees are cleared for each row; a nonce file left by an earlier one would turn an
    // expected true into false.
    fs::remove_all(tree() / "s");
    fs::remove_all(tree() / "j");
    fs::remove_all(tree() / "h");
    if (c.nonce_in) write_file(fs::path(*c.nonce_in) / "probe-nonce", "anything at all");
    EnvScope env({{"JIV_STATE_DIR", c.state_dir}, {"JIV_HOME", c.jiv_home}, {"HOME", c.home}});
    EXPECT_EQ(real_root_absent(), c.absent) << c.nonce_in.value_or("-");
  }
  // A root that cannot be looked into is unknown, not absent.
  write_file(tree() / "file", "x");
  // A lookup beneath a regular file fails with ENOTDIR and not ENOENT, so the answer is none.
  EnvScope env({{"JIV_STATE_DIR", (tree() / "file").string()}});
  EXPECT_EQ(real_root_absent(), std::nullopt);
}

TEST(IsolatedRoot, ChildrenSeeOnlyTheScratchRootWhateverTheProbeEnvironmentHolds) {
  ProbeWorld world;
  auto made = IsolatedRoot::establish("claude");
  ASSERT_TRUE(made);
  auto ran = made->jiv({"--version"});
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.output, "jiv 0.0.0 (probe stand-in)\n");
  auto calls = world.calls();
  // Stops here if the number of recorded calls is wrong, since calls[0] is read next.
  ASSERT_EQ(calls.size(), 1u);
  const auto& env = calls[0]["env"];
  EXPECT_EQ(env["JIV_STATE_DIR"], made->state_dir().string());
  EXPECT_EQ(env["JIV_HOME"], made->state_dir().string());
  EXPECT_EQ(env["HOME"], made->home_dir().string());
  EXPECT_EQ(env["READINESS_SMOKE"], "1");
  // PATH is passed on unchanged, unlike the state variables.
  EXPECT_EQ(env["PATH"], ::getenv("PATH"));
  // A null in the recorded environment means the child did not have the variable.
  for (const auto& v : testing::kIsolationDropped) EXPECT_TRUE(env[v].is_null()) << v;
  // The probe's own environment is untouched.
  EXPECT_EQ(std::string(::getenv("JIV_STATE_DIR")), world.real_root().string());
  // CODEX_HOME is one of the dropped names. It is still set in this process, so the child's lack
  // of it comes from child_env and not from a variable that was never there.
  EXPECT_NE(::getenv("CODEX_HOME"), nullptr);
}

TEST(IsolatedRoot, WithoutTheSwitchTheUmbrellaProgramIsFoundOnPath) {
  ProbeWorld world;
  testing::write_script(tree() / "bin" / "jiv", "echo \"path jiv $*\"\n");
  // With the switch unset, the script just written is found first because its directory leads
  // PATH. The system directories stay for what the script itself needs.
  EnvScope env({{"JIV_PROBE_JIV", std::nullopt}, {"PATH", (tree() / "bin").string() + ":/usr/bin:/bin"}});
  auto made = IsolatedRoot::establish("claude");
  ASSERT_TRUE(made);
  auto ran = made->jiv({"agents", "list", "--json"});
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.output, "path jiv agents list --json\n");
}

TEST(ProbeCommands, OutcomeShapesEveryEnding) {
  struct Case {
    std::string script;
    std::optional<int> code;
    std::string output;
  };
  // The second row writes to stderr first, yet stdout comes first in the result, because the
  // streams are joined and not interleaved. Byte 0377 is not valid UTF-8 and becomes U+FFFD, the
  // bytes EF BF BD. A shell that kills itself has no exit code.
  for (const auto& c : std::vector<Case>{
           {"echo only-err >&2", 0, "only-err\n"},
           {"echo err >&2; echo out; exit 3", 3, "out\nerr\n"},
           {"printf 'bad \\377 byte'", 0, "bad \xef\xbf\xbd byte"},
           {"kill -9 $$", std::nullopt, ""},
       }) {
    auto o = run_command_bounded(bounded_cmd::Command("/bin/sh", {"-c", c.script}), 30);
    EXPECT_EQ(o.code, c.code) << c.script;
    EXPECT_EQ(o.output, c.output) << c.script;
  }
  auto missing = run_command_bounded(bounded_cmd::Command((tree() / "nope").string()), 30);
  // A program that never started has no code, like a killed one; only the output text tells the
  // two apart.
  EXPECT_EQ(missing.code, std::nullopt);
  EXPECT_EQ(missing.output.rfind("could not run " + (tree() / "nope").string() + ": ", 0), 0u) << missing.output;
  // Stopped at its bound: no code, and what it had written is kept.
  auto hung = run_command_bounded(bounded_cmd::Command("/bin/sh", {"-c", "echo partial; exec sleep 60"}), 1);
  // The script uses exec, so sleep takes over the shell's process and the bound stops that very
  // process, with no grandchild left holding the output pipe.
  EXPECT_EQ(hung.code, std::nullopt);
  EXPECT_EQ(hung.output, "partial\n");
}

TEST(ProbeCommands, AuthorityArgvSplitsAtBlankRunsAndReplacesEveryBin) {
  using V = std::vector<std::string>;
  EXPECT_EQ(authority_argv("{bin} --version", "claude"), (V{"claude", "--version"}));
  // Leading, trailing and mixed blanks produce no empty words, and both markers inside one word
  // are replaced: "--x={bin}:{bin}" becomes "--x=c:c".
  EXPECT_EQ(authority_argv("  {bin}\t --x={bin}:{bin}  help ", "c"), (V{"c", "--x=c:c", "help"}));
  // The inserted name contains the marker itself and must come out once, as it stands.
  EXPECT_EQ(authority_argv("{bin}", "{bin}x"), (V{"{bin}x"}));
  // Blanks alone give an empty list, the case declared_field checks for before it runs anything.
  EXPECT_EQ(authority_argv("   ", "c"), V{});
}

}  // namespace
}  // namespace jiv::harness_reader
