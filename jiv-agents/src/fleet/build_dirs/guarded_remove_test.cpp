/*
 * Checks, on real directory trees, how the quiet age of build output is measured and when
 * guard_remove deletes or refuses. The tests build a tree, stamp its times relative to the fixed
 * kNow and mostly pass that same kNow in, so ages come out exact. Writes have to come before the
 * stamps, because creating an entry updates its directory's modification time. The lock test puts
 * the holder in a child process and looks at what is left on disk as well as at the returned word.
 */
#include "fleet/build_dirs/guarded_remove.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/testkit/child_processes.h"
#include "base/testkit/test_env.h"

namespace jiv::cargo_build_dirs {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// A fixed instant, 438,000 hours (1,576,800,000 seconds) after the epoch and well behind the real
// clock. An entry that is created and not stamped therefore lies in the future of kNow.
const WallTime kNow = WallTime(std::chrono::hours(24 * 365 * 50));

// Sets the modification time of `p` itself (a link is not followed).
void stamp(const fs::path& p, WallTime when) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  // The split holds for times at or after the epoch; before it the remainder would be negative,
  // which utimensat rejects as tv_nsec.
  const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  const timespec both[2] = {ts, ts};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), both, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A build directory: a profile directory with its lock file and one output file
// three levels down, every time set to `age` before kNow except `deep`'s.
fs::path build_dir(const std::string& name, WallTime::duration age, WallTime deep) {
  const fs::path d = t::tree() / name;
  t::write_file(d / "debug" / "deps" / "libx.rlib", "x");
  t::write_file(d / "debug" / ".cargo-lock", "");
  t::write_file(d / "CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc55");
  stamp(d / "debug" / "deps" / "libx.rlib", deep);
  for (const fs::path& p : {d / "debug" / "deps", d / "debug" / ".cargo-lock", d / "CACHEDIR.TAG", d / "debug", d})
    stamp(p, kNow - age);
  return d;
}

WallTime newest_of(const fs::path& p, std::uint32_t depth) {
  // Starts at the epoch, so the result is the newest time found, or the epoch itself when nothing
  // could be read.
  WallTime n{};
  quiet_of::newest(p, depth, n);
  return n;
}

TEST(QuietOf, TheNewestTimeTwoLevelsDownAndNeverNegative) {
  const fs::path d = build_dir("b", hours(7), kNow);
  EXPECT_EQ(quiet_of::age(d, kNow), (QuietAge{7 * 3600, 0})) << "a file three levels down does not count";
  // The lock file sits two levels down, the last level that counts, and 90 s plus 250 ns before
  // kNow must come back split into secs and nanos.
  stamp(d / "debug" / ".cargo-lock", kNow - seconds(90) - std::chrono::nanoseconds(250));
  EXPECT_EQ(quiet_of::age(d, kNow), (QuietAge{90, 250}));
  stamp(d / "debug", kNow + seconds(1));
  EXPECT_EQ(quiet_of::age(d, kNow), std::nullopt) << "a time in the future is no age";
  stamp(d / "debug", kNow - hours(7));
  fs::create_symlink(t::tree() / "elsewhere", d / "link");
  stamp(d / "link", kNow + hours(2));
  stamp(d, kNow - hours(7));  // making the link wrote the directory
  EXPECT_EQ(newest_of(d, 2), kNow + hours(2)) << "a link's own time counts, not its target's";
  EXPECT_EQ(quiet_of::age(t::tree() / "missing", kNow)->secs,
            static_cast<std::uint64_t>(std::chrono::duration_cast<seconds>(kNow.time_since_epoch()).count()))
      << "a missing path is as quiet as can be";
}

TEST(QuietOf, AWriteIntoAnExistingFileThreeLevelsDownIsNotSeenANewFileIs) {
  const fs::path p = t::tree() / "p";
  t::write_file(p / "a" / "b" / "f", "x");
  for (const fs::path& q : {p / "a" / "b" / "f", p / "a" / "b", p / "a", p}) stamp(q, kNow - hours(8));
  // Rewriting f moves the time of f alone; its directory b keeps the old stamp because no entry
  // was added or removed.
  t::write_file(p / "a" / "b" / "f", "new content");
  stamp(p / "a" / "b" / "f", kNow - minutes(1));
  EXPECT_EQ(quiet_of::age(p, kNow)->secs, 8u * 3600) << "only P, P/a and P/a/b are read";
  EXPECT_EQ(newest_of(p, 3), kNow - minutes(1)) << "one level deeper would see it";
  t::write_file(p / "a" / "b" / "g", "");
  // g was created at the real time, so the age is taken against the real clock; against kNow it
  // would lie in the future and there would be no age to read.
  EXPECT_LT(quiet_of::age(p, WallTime::clock::now())->secs, 3600u) << "a new file moves P/a/b";
  // A directory reached through a link at P's level is listed through it.
  const fs::path real = t::tree() / "real";
  t::write_file(real / "x", "");
  stamp(real / "x", kNow - minutes(5));
  stamp(real, kNow - hours(9));
  const fs::path q = t::tree() / "q";
  fs::create_directories(q);
  fs::create_symlink(real, q / "out");
  stamp(q / "out", kNow - hours(9));
  stamp(q, kNow - hours(9));
  // The link and both directories are nine hours old, so 300 seconds can come only from x, listed
  // through the link at level two.
  EXPECT_EQ(quiet_of::age(q, kNow)->secs, 5u * 60);
  WallTime kept = kNow + hours(1);
  quiet_of::newest(q, 2, kept);
  EXPECT_EQ(kept, kNow + hours(1)) << "an older time leaves the running newest as it is";
}

TEST(GuardRemove, SixQuietHoursDecideWhenAsked) {
  struct Case {
    const char* name;
    WallTime::duration age;
    bool check_recent;
    std::optional<std::string> result;
  };
  // The limit is inclusive: exactly six hours passes and a minute less is refused. Each tree also
  // holds an output file stamped kNow three levels down, which must not count.
  const Case cases[] = {
      {"5 h 59 min quiet", hours(5) + minutes(59), true, std::string(kBuildInProgress)},
      {"6 h quiet", hours(6), true, std::nullopt},
      {"fresh, without the check", minutes(1), false, std::nullopt},
      {"from the future", -hours(1), true, std::string(kBuildInProgress)},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path d = build_dir("b" + std::to_string(++n), c.age, kNow);
    EXPECT_EQ(guard_remove(d, kNow, c.check_recent), c.result) << c.name;
    EXPECT_EQ(fs::exists(d), c.result.has_value()) << c.name;
  }
}

TEST(GuardRemove, ACargoHoldingItsLockKeepsEverything) {
  t::ChildProcesses kids;
  const fs::path d = build_dir("held", hours(8), kNow - hours(8));
  t::write_file(d / "release" / ".cargo-lock", "");
  ASSERT_GT(kids.lock_holder((d / "release" / ".cargo-lock").string()), 0);
  EXPECT_EQ(guard_remove(d, kNow, false), std::string(kBuildInProgress)) << "never waited for";
  EXPECT_TRUE(fs::exists(d / "debug" / "deps" / "libx.rlib"));
  // A new open has its own file description, so this flock would fail even within this process if
  // guard_remove had kept its descriptor.
  const int fd = ::open((d / "debug" / ".cargo-lock").c_str(), O_RDONLY);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the lock taken before the refusal was let go";
  ::close(fd);
  EXPECT_TRUE(std::holds_alternative<std::string>(take_locks(d)));
}

TEST(GuardRemove, WithoutLockFilesOrProfilesItIsRemoved) {
  const fs::path bare = t::tree() / "bare";
  fs::create_directories(bare);
  EXPECT_EQ(guard_remove(bare, kNow, false), std::nullopt);
  EXPECT_FALSE(fs::exists(bare));
  const fs::path plain = t::tree() / "plain";
  t::write_file(plain / "debug" / "out", "x");
  t::write_file(plain / ".cargo-lock", "");  // only the profiles' own locks are cargo's
  auto locks = take_locks(plain);
  ASSERT_TRUE(std::holds_alternative<std::vector<os_fd::Fd>>(locks));
  EXPECT_TRUE(std::get<std::vector<os_fd::Fd>>(locks).empty());
  EXPECT_EQ(guard_remove(plain, kNow, false), std::nullopt);
  EXPECT_FALSE(fs::exists(plain));
}

TEST(GuardRemove, ALinkInsideIsRemovedNotFollowed) {
  const fs::path keep = t::tree() / "keep";
  t::write_file(keep / "file", "precious");
  const fs::path d = t::tree() / "withlink";
  t::write_file(d / "debug" / "out", "x");
  fs::create_directory_symlink(keep, d / "debug" / "link");
  EXPECT_EQ(guard_remove(d, kNow, false), std::nullopt);
  EXPECT_FALSE(fs::exists(d));
  EXPECT_EQ(t::read_file(keep / "file"), "precious");
}

}  // namespace
}  // namespace jiv::cargo_build_dirs
