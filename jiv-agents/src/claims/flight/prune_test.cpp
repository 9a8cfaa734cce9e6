// The prune of old flight records, against a fixed clock.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

#include "base/testkit/test_env.h"
#include "claims/flight/single_flight.h"

namespace jiv::single_flight {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;

// A whole second, so the file times set below are exact.
const Clock::time_point kNow = Clock::time_point(seconds(1'790'812'800));

// Sets the modification time to `kNow` minus `by`, so a negative `by` puts the file in the future.
// The `ASSERT_EQ` leaves only this helper when it fails; the calling test goes on.
void age(const fs::path& p, seconds by) {
  struct timespec times[2];
  auto at = std::chrono::duration_cast<seconds>((kNow - by).time_since_epoch()).count();
  times[0] = times[1] = {static_cast<time_t>(at), 0};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The file is written before it is aged, since a write would move its modification time back to
// the real present.
fs::path record(const fs::path& root, const std::string& name, seconds old) {
  auto p = root / ".jiv" / "flight" / name;
  t::write_file(p, "{}");
  age(p, old);
  return p;
}

TEST(PruneRecords, OnlyWhatIsOlderThanTwiceTheTtlAndJoin) {
  auto root = t::tree() / "flights";
  // ttl 10 and join 5: a window of 30 seconds.
  auto old = record(root, "old.json", seconds(31));
  // An age equal to the window is kept, because the prune skips on `<=`.
  auto edge = record(root, "edge.json", seconds(30));
  auto young = record(root, "young.json", seconds(29));
  auto future = record(root, "future.json", seconds(-3600));
  auto odd_name = record(root, "not-a-record.txt", seconds(3600));
  auto sub = root / ".jiv" / "flight" / "sub";
  fs::create_directories(sub);
  // Old enough to pass the age check, so what keeps the folder is that `unlinkat` without
  // `AT_REMOVEDIR` fails on a directory, and a failed removal is not counted.
  age(sub, seconds(3600));
  EXPECT_EQ(prune_records_at(root, seconds(10), seconds(5), kNow), 2u);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(odd_name));  // names and contents are never looked at
  for (const auto& kept : {edge, young, future, sub}) EXPECT_TRUE(fs::exists(kept)) << kept;
  // The defaults give three minutes.
  auto three = record(root, "three.json", seconds(181));
  // Twice 60 plus 30 is 180 seconds, so 181 goes while `edge.json`, aged 30, stays.
  EXPECT_EQ(prune_records_at(root, seconds(60), seconds(30), kNow), 1u);
  EXPECT_FALSE(fs::exists(three));
  EXPECT_TRUE(fs::exists(edge));
}

TEST(PruneRecords, HugeSettingsAreHeldToADayEach) {
  auto root = t::tree() / "flights";
  auto five_days = record(root, "a.json", seconds(5 * 86'400));
  auto three_days = record(root, "b.json", seconds(3 * 86'400));
  // Each setting is clamped to one day, which makes the window 2 * (1 + 1) = 4 days and puts it
  // between the two files.
  EXPECT_EQ(prune_records_at(root, seconds::max(), seconds::max(), kNow), 1u);
  EXPECT_FALSE(fs::exists(five_days));
  EXPECT_TRUE(fs::exists(three_days));
}

TEST(PruneRecords, TheGlobalClaimsRootAndNoRootAtAll) {
  auto root = t::tree() / "claims-root";
  auto old = record(root, "old.json", seconds(3600));
  {
    t::EnvScope env({{"JIV_CLAIMS_ROOT", root.string()}});
    EXPECT_EQ(prune_records_at(std::nullopt, seconds(60), seconds(30), kNow), 1u);
  }
  EXPECT_FALSE(fs::exists(old));
  auto again = record(root, "again.json", seconds(3600));
  {
    t::EnvScope env({{"JIV_CLAIMS_ROOT", std::nullopt}, {"HOME", std::nullopt}});
    // With no root to resolve, the prune returns 0 before it opens any folder.
    EXPECT_EQ(prune_records_at(std::nullopt, seconds(60), seconds(30), kNow), 0u);
  }
  EXPECT_TRUE(fs::exists(again));
  // A missing flight folder lists nothing.
  EXPECT_EQ(prune_records_at(t::tree() / "nowhere", seconds(60), seconds(30), kNow), 0u);
}

}  // namespace
}  // namespace jiv::single_flight
