/*
 * Checks, against real files on disk, how an executable's fingerprint is taken and compared, what
 * note is given about the path a store keeper runs from, and when a drift warning is worded. The
 * fingerprint tests take one with ExeFingerprint::of, change or remove the file, and compare again
 * through self_drift or classify. The keeper tests pass command lines as plain strings, so no
 * process is started. Each test writes under file names of its own in testing::tree().
 */
#include "protocol/wire/drift.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace jiv::drift {
namespace {

namespace fs = std::filesystem;

TEST(Drift, FingerprintFollowsTheFile) {
  auto f = testing::tree() / "prog";
  testing::write_file(f, "one");
  auto a = ExeFingerprint::of(f);
  ASSERT_TRUE(a);
  EXPECT_EQ(self_drift(*a), Outcome::same);
  // The time is moved by hand, since a quick rewrite could land on the same timestamp. The content
  // stays three bytes long, so the time alone has to produce the drift.
  fs::last_write_time(f, fs::last_write_time(f) + std::chrono::seconds(5));
  EXPECT_EQ(self_drift(*a), Outcome::drift);
  fs::remove(f);
  // With the file gone there is nothing to compare against, which must read as undetermined and
  // not as drift.
  EXPECT_EQ(self_drift(*a), Outcome::undetermined);
  EXPECT_EQ(classify(std::nullopt, a), Outcome::undetermined);
  EXPECT_TRUE(ExeFingerprint::current());
}

TEST(Drift, KeeperPathNote) {
  auto bin = testing::tree() / "rel" / "jiv-agents";
  auto other = testing::tree() / "old" / "jiv-agents";
  testing::write_file(bin, "new build");
  testing::write_file(other, "old build!");
  const std::string keeper = bin.string() + " --store-keeper --home h";
  // An empty `note` means that no note is expected; an empty `running` stands for a running
  // program whose path is not known.
  struct Case {
    std::vector<std::string> commands;
    std::optional<fs::path> running;
    std::optional<std::string> note;
  };
  // The first matching command in list order decides, so /x/jiv-agents is reported although
  // `keeper` follows it. The program's file name and the flag must both match whole: jiv-agentsx,
  // jiv-agents-worker and --store-keeperx give no note. Blanks and tabs around the words do not
  // matter.
  const Case cases[] = {
      {{"sleep 5", keeper}, bin, "store keeper: " + bin.string() + " (the installed release path)"},
      {{keeper}, other, "store keeper: " + bin.string() + " (not the installed release path)"},
      {{keeper}, std::nullopt, "store keeper: " + bin.string() + " (not the installed release path)"},
      {{bin.string() + " --keeper"}, bin, std::nullopt},    // not a store keeper
      {{"jiv-agentsx --store-keeper"}, bin, std::nullopt},  // another program
      {{"/x/jiv-agents --store-keeper", keeper}, bin, "store keeper: /x/jiv-agents (not the installed release path)"},
      {{}, bin, std::nullopt},
      // The running program reached through a link is the keeper's own path.
      {{keeper}, testing::tree() / "link-to-rel", "store keeper: " + bin.string() + " (the installed release path)"},
      {{"/usr/bin/jiv-agents-worker --store-keeper"}, bin, std::nullopt},
      {{bin.string() + " --store-keeperx"}, bin, std::nullopt},
      {{"  " + bin.string() + "\t --a  --store-keeper ", "/y/jiv-agents --store-keeper"},
       other,
       "store keeper: " + bin.string() + " (not the installed release path)"},
  };
  // The table above holds only the link's path, so the link may be made this late, but it must
  // exist before the loop resolves it.
  fs::create_symlink(bin, testing::tree() / "link-to-rel");
  for (const auto& c : cases) EXPECT_EQ(keeper_path_note(c.commands, c.running), c.note);
}

// The note asks whether the keeper runs from the release path, not whether it is
// byte for byte the same build: a release rewritten in place since is still it.
TEST(Drift, KeeperRewrittenInPlaceIsStillTheReleasePath) {
  auto bin = testing::tree() / "rel2" / "jiv-agents";
  testing::write_file(bin, "build one");
  auto before = ExeFingerprint::of(bin);
  testing::write_file(bin, "build two, longer");
  fs::last_write_time(bin, fs::last_write_time(bin) + std::chrono::seconds(30));
  auto after = ExeFingerprint::of(bin);
  ASSERT_TRUE(before && after);
  // The two builds differ in size (9 and 17 bytes) and in time, so classify sees drift, while the
  // note below still names the release path.
  EXPECT_EQ(classify(before, after), Outcome::drift);
  EXPECT_EQ(keeper_path_note({bin.string() + " --store-keeper"}, bin),
            "store keeper: " + bin.string() + " (the installed release path)");
}

TEST(Drift, FingerprintOfLinkIsItsTargetsAndSizeCounts) {
  auto f = testing::tree() / "sized";
  testing::write_file(f, "abc");
  fs::create_symlink(f, testing::tree() / "sized-link");
  auto a = ExeFingerprint::of(f);
  ASSERT_TRUE(a);
  // Equality holds because the stored path is the canonical one, so a link and its target give the
  // same fingerprint.
  EXPECT_EQ(ExeFingerprint::of(testing::tree() / "sized-link"), a);
  EXPECT_EQ(a->size, 3u);
  EXPECT_EQ(a->path, fs::canonical(f));
  EXPECT_FALSE(ExeFingerprint::of(testing::tree() / "absent"));
  // Same path and size, only the time moved: drifted.
  auto t = fs::last_write_time(f);
  fs::last_write_time(f, t + std::chrono::seconds(1));
  EXPECT_EQ(classify(a, ExeFingerprint::of(f)), Outcome::drift);
}

// A modification time whose nanosecond count passes 63 bits gives no
// fingerprint; one just inside still does.
TEST(Drift, ModificationTimeBeyondSixtyThreeBitsGivesNoFingerprint) {
  auto f = testing::tree() / "future";
  testing::write_file(f, "x");
  struct Case {
    time_t secs;
    long nanos;
    bool fingerprinted;
  };
  // INT64_MAX nanoseconds is 9223372036 s and 854775807 ns.
  const Case cases[] = {{9223372036, 854775807, true}, {9223372036, 854775808, false}, {10000000000, 0, false}};
  for (const auto& c : cases) {
    // The first entry is the access time and the second the modification time; both get the same
    // value.
    struct timespec times[2] = {{c.secs, c.nanos}, {c.secs, c.nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    // A file system may clamp or round such times, so the stored value is read back first. The
    // skip leaves the whole test, including the cases not yet run.
    if (st.st_mtim.tv_sec != c.secs || st.st_mtim.tv_nsec != c.nanos)
      GTEST_SKIP() << "this file system does not keep a time that far out";
    EXPECT_EQ(ExeFingerprint::of(f).has_value(), c.fingerprinted) << c.secs << "." << c.nanos;
  }
}

// Only `drifted` gives a text; a known pid is put in brackets, and without one the bracket is
// dropped entirely.
TEST(Drift, Warning) {
  EXPECT_FALSE(drift_warning(DriftState::fresh, 5));
  EXPECT_EQ(*drift_warning(DriftState::drifted, 42),
            "jiv agents: the running daemon (pid 42) is an older build than the installed binary; run `jiv agents "
            "restart` to pick up the new build (it restarts the daemon only and keeps PTY workers).");
  EXPECT_EQ(drift_warning(DriftState::drifted, std::nullopt),
            "jiv agents: the running daemon is an older build than the installed binary; run `jiv agents "
            "restart` to pick up the new build (it restarts the daemon only and keeps PTY workers).");
  for (auto s : {DriftState::down, DriftState::unknown}) EXPECT_FALSE(drift_warning(s, 7));
}

}  // namespace
}  // namespace jiv::drift
