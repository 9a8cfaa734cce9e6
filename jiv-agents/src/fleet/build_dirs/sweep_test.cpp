#include "fleet/build_dirs/sweep.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/testkit/child_processes.h"
#include "base/testkit/test_env.h"
#include "fleet/build_dirs/managed.h"

namespace jiv::cargo_build_dirs {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using std::chrono::hours;
using std::chrono::minutes;

void set_time(const fs::path& p, WallTime when) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  const timespec both[2] = {ts, ts};
  ::utimensat(AT_FDCWD, p.c_str(), both, AT_SYMLINK_NOFOLLOW);
}

// A checkout with one crate, its build bases (this system's and the user's own
// cargo's), and build directories quiet for chosen times.
class SweepTest : public ::testing::Test {
 protected:
  // The tests plant directories through `base` and `other`, while the sweep learns of the bases
  // from the environment, so these paths and the ones spelled out in env_ have to change together.
  fs::path root = t::tree() / "co", base = t::tree() / "base", other = t::tree() / "own-base";
  // One clock reading serves the planted ages and the sweep, so an age of exactly 72 hours stays
  // exact however long the test runs.
  WallTime now = std::chrono::system_clock::now();
  t::EnvScope env_{{{"CARGO", t::fake_bin("cargo-bin/cargo").string()},
                    {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
                    {"JIV_CARGO_TARGETS_BASE", (t::tree() / "base").string()},
                    {"FAKE_CARGO_OWN_BUILD_DIR", (t::tree() / "own-base" / "{workspace-path-hash}").string()},
                    {"JIV_TEST_LIVE_CARGO_CWDS", ""},
                    {"JIV_CARGO_FREE_BYTES", "100000000000"},
                    {"CARGO_BUILD_BUILD_DIR", std::nullopt}}};

  void SetUp() override {
    t::write_file(root / "crates" / "a" / "Cargo.toml", "[package]\nname = \"a\"\n");
    auto got = resolve(root / "crates" / "a" / "Cargo.toml", base);
    owned = std::get<Resolved>(got).build_dir;
  }

  // A build directory of `bytes` bytes, every time in it `age` ago.
  fs::path dir(const fs::path& at, WallTime::duration age, std::size_t bytes, const std::string& fingerprint = "") {
    t::write_file(at / "CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc55");
    // The tag is 43 bytes long, so 1000 asks for 957 more here. A `bytes` under 43 would wrap
    // around to a huge size. The fingerprint file is empty and adds nothing.
    t::write_file(at / "debug" / "out.bin", std::string(bytes - 43, 'x'));
    if (!fingerprint.empty()) t::write_file(at / "debug" / ".fingerprint" / fingerprint / "lib", "");
    // Times are set only after all files are written, since a new entry renews its directory's
    // modification time. The walk does not yield `at` itself, so it is stamped apart, as is its
    // parent, the shard.
    std::vector<fs::path> all;
    for (auto it = fs::recursive_directory_iterator(at); it != fs::recursive_directory_iterator(); ++it)
      all.push_back(it->path());
    std::sort(all.rbegin(), all.rend());
    for (const auto& p : all) set_time(p, now - age);
    set_time(at, now - age);
    set_time(at.parent_path(), now - age);
    return at;
  }

  // Cuts each row to verb, lane and directory name, such as "kept fresh 0002". The space that ends
  // the prefix keeps out the summary line, which begins with "cargo-build-dirs".
  static std::vector<std::string> row_lines(const SweepReport& r) {
    std::vector<std::string> out;
    for (const auto& l : r.lines)
      if (l.rfind("cargo-build-dir ", 0) == 0) {
        const auto path = l.rfind(" path=");
        out.push_back(l.substr(16, l.find(' ', 16) - 16) + " " + l.substr(l.find("lane=") + 5, l.find(' ', l.find("lane=")) - l.find("lane=") - 5) + " " +
                      fs::path(l.substr(path + 6)).filename().string());
      }
    return out;
  }

  // A shard name of the base other than the one the owned build directory's
  // hash fell in (a random temporary path can land it on any pair), so a test
  // counting emptied shards counts the ones it made.
  std::string shard_beside_owned(std::string want) const {
    // If "ab" is taken the answer is "a0". The first character stays, so "ab" and "99" can never
    // end up as the same shard.
    if (owned.parent_path().filename() == want) want[1] = want[1] == '0' ? '1' : '0';
    return want;
  }

  fs::path owned;
};

// At 72 hours the owned directory goes by age, while 0001, one minute younger, is kept. 0003
// carries a fingerprint and is an orphan after 7 hours. The directory in the user's own base stays
// foreign even at 100 hours.
TEST_F(SweepTest, ADryRunPlansByEvidenceAndRemovesNothing) {
  dir(owned, hours(72), 1000);
  dir(base / "ab" / "0001", hours(71) + minutes(59), 1000);
  dir(base / "ab" / "0002", hours(5), 1000);
  dir(base / "cd" / "0003", hours(7), 1000, "a-0123456789abcdef");
  dir(other / "ef" / "0004", hours(100), 1000);
  const auto r = sweep(root, false, now);
  auto lines = row_lines(r);
  ASSERT_EQ(lines.size(), 5u);
  std::sort(lines.begin(), lines.begin() + 2);  // the planned reaps come in row (path) order
  std::vector<std::string> reaps = {"would-reap age " + owned.filename().string(), "would-reap orphan 0003"};
  std::sort(reaps.begin(), reaps.end());
  EXPECT_EQ(lines, (std::vector<std::string>{reaps[0], reaps[1], "kept within-age 0001", "kept fresh 0002",
                                              "kept foreign 0004"}));
  // The two planned removals already count in after_bytes (5000 - 2000) and in reclaimable_bytes,
  // yet reaped and reclaimed_bytes stay 0 because nothing was removed.
  EXPECT_EQ(r.lines.back(), "cargo-build-dirs mode=dry-run bases=2 rows=5 trees_resolved=1 orphans=1 reaped=0 "
                            "reclaimed_bytes=0 after_bytes=3000 effective_cap_bytes=25769803776 orphan_lane=on "
                            "shards_removed=0 before_bytes=5000 cap_exceeded=false cap_held=-");
  EXPECT_EQ(r.reclaimable_bytes, 2000u);
  EXPECT_TRUE(fs::exists(owned) && fs::exists(base / "cd" / "0003"));
}

TEST_F(SweepTest, UnderACapOfOneByteTheLongestQuietGoFirstAndForeignStays) {
  t::EnvScope none_free("JIV_CARGO_FREE_BYTES", "0");
  const std::string quiet = shard_beside_owned("ab"), empty = shard_beside_owned("99");
  dir(owned, hours(80), 1000);
  dir(base / quiet / "0001", hours(30), 1000);
  dir(base / quiet / "0002", hours(5), 1000);
  dir(base / quiet / "0005", minutes(10), 1000);
  dir(other / "ef" / "0004", hours(100), 1000);
  fs::create_directories(base / empty);
  const auto r = sweep(root, true, now);
  EXPECT_EQ(row_lines(r), (std::vector<std::string>{"reaped age " + owned.filename().string(), "reaped cap 0001",
                                                     "reaped cap 0002", "kept fresh 0005", "kept foreign 0004"}))
      << "ten quiet minutes are under the fifteen a cap removal needs";
  // The two shards removed are the empty one and the one the owned directory leaves empty; `quiet`
  // still holds 0005. Had the owned directory shared that shard, the count would be 1.
  EXPECT_EQ(r.lines.back(), "cargo-build-dirs mode=apply bases=2 rows=5 trees_resolved=1 orphans=0 reaped=3 "
                            "reclaimed_bytes=3000 after_bytes=2000 effective_cap_bytes=1 orphan_lane=on "
                            "shards_removed=2 before_bytes=5000 cap_exceeded=true cap_held=foreign:1,fresh:1");
  EXPECT_FALSE(fs::exists(owned));
  EXPECT_FALSE(fs::exists(base / quiet / "0002"));
  EXPECT_TRUE(fs::exists(other / "ef" / "0004"));
  EXPECT_FALSE(fs::exists(base / empty)) << "an empty shard goes";
}

TEST_F(SweepTest, ALockedPlannedReapKeepsOnlyItsRefusalLine) {
  t::ChildProcesses kids;
  dir(owned, hours(80), 1000);
  ASSERT_GT(kids.lock_holder((owned / "debug" / ".cargo-lock").string()), 0);
  // Taking the lock can renew these times, so they are put back to 80 hours. The directory is then
  // old enough to go by age, and the held lock is what keeps it.
  for (const fs::path& p : {owned / "debug" / ".cargo-lock", owned / "debug", owned}) set_time(p, now - hours(80));
  const auto r = sweep(root, true, now);
  EXPECT_EQ(row_lines(r), std::vector<std::string>{"kept build-in-progress " + owned.filename().string()});
  EXPECT_TRUE(fs::exists(owned / "debug" / "out.bin"));
}

TEST_F(SweepTest, AFailedResolutionTurnsTheOrphanLaneOff) {
  // 0003 is planted just as in the dry run that plans it as an orphan; here cargo's failure alone
  // keeps it out of that lane.
  t::EnvScope failing("FAKE_CARGO_METADATA_EXIT", "1");
  dir(base / "cd" / "0003", hours(7), 1000, "a-0123456789abcdef");
  const auto r = sweep(root, false, now);
  EXPECT_NE(r.lines.back().find(" orphans=0 "), std::string::npos);
  EXPECT_NE(r.lines.back().find(" orphan_lane=disabled:" + (root / "crates" / "a" / "Cargo.toml").string() + " "),
            std::string::npos)
      << r.lines.back();
  EXPECT_NE(r.lines.back().find(" bases=1 rows=1 trees_resolved=0 "), std::string::npos) << r.lines.back();
}

TEST(SweepCap, HalfTheFreeSpaceWithinItsBounds) {
  // "+2000" is halved to 1000, while half of 60000000000 is 30000000000 and is cut to the upper
  // bound. A negative number or stray characters, even one trailing space, give the upper bound
  // too.
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
      {"0", 1},
      {"+2000", 1000},
      {"-5", 25'769'803'776},
      {"12 ", 25'769'803'776},
      {"lots", 25'769'803'776},
      {"60000000000", 25'769'803'776},
      {"18446744073709551615", 25'769'803'776},
  };
  for (const auto& [given, cap] : cases) {
    t::EnvScope scope("JIV_CARGO_FREE_BYTES", given);
    EXPECT_EQ(cap_for_free(free_bytes(t::tree())), cap) << *given;
  }
  t::EnvScope measured("JIV_CARGO_FREE_BYTES", std::nullopt);
  const auto df = free_bytes(t::tree());
  ASSERT_TRUE(df) << "df reads the volume";
  EXPECT_EQ(*df % 1024, 0u);
}

}  // namespace
}  // namespace jiv::cargo_build_dirs
