// The runaway brake and the compiler-cache watch, read from the machine
// watch's state files.
#include "fleet/capacity/machine_watch.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "base/time_text/time_text.h"

namespace jiv::machine_watch {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1767225600;

// One variable is set but empty and the other is unset, so both ways of giving no override must
// lead to the placed path. JIV_STATE_DIR points elsewhere to show that it has no effect.
TEST(MachineWatch, ThePlacedPathsUnderTheHomeStateRoot) {
  const fs::path home = t::tree() / "home";
  t::EnvScope e({{"HOME", home.string()}, {"JIV_MACHINE_BRAKE", ""}, {"JIV_SCCACHE_WATCH", std::nullopt},
                 {"JIV_STATE_DIR", (t::tree() / "elsewhere").string()}});
  EXPECT_EQ(brake_path(), home / ".jiv" / "state" / "machine-brake.json");
  EXPECT_EQ(sccache_watch_path(), home / ".jiv" / "state" / "sccache-watch.json");
  // The outer scope is still in force, so this also shows that an override is taken as the whole
  // path, with no state directory added.
  t::EnvScope named({{"JIV_MACHINE_BRAKE", "/b.json"}, {"JIV_SCCACHE_WATCH", "/w.json"}});
  EXPECT_EQ(brake_path(), fs::path("/b.json"));
  EXPECT_EQ(sccache_watch_path(), fs::path("/w.json"));
}

TEST(MachineWatch, TheBrakeHoldsUntilItsSecond) {
  const fs::path brake = t::tree() / "brake.json";
  t::EnvScope e("JIV_MACHINE_BRAKE", brake.string());
  // The clock is pinned so that the seconds left come out as exactly 100, whatever the real time.
  time_text::testing::FixedClock clock{time_text::Clock::time_point(std::chrono::seconds(kNow))};
  const auto ahead = std::to_string(kNow + 100);
  const struct {
    std::string text;  // empty: no file
    std::optional<std::string> want;
  } cases[] = {
      {"", std::nullopt},
      {R"({"until_epoch":)" + ahead + R"(,"reason":"load 90"})", "machine runaway brake holds (100s left): load 90"},
      {R"({"until_epoch":)" + ahead + "}", "machine runaway brake holds (100s left): unspecified"},
      {R"({"until_epoch":)" + ahead + R"(,"reason":5})", "machine runaway brake holds (100s left): unspecified"},
      {R"({"until_epoch":)" + std::to_string(kNow) + R"(,"reason":"x"})", std::nullopt},
      {R"({"until_epoch":)" + std::to_string(kNow + 100) + R"(.0,"reason":"x"})", std::nullopt},
      {R"({"until_epoch":-5,"reason":"x"})", std::nullopt},
      {R"({"until_epoch":"soon"})", std::nullopt},
      {R"({"until_epoch":)" + ahead, std::nullopt},  // torn
      {"[1]", std::nullopt},
  };
  // The file is removed before each case, so the row with empty text runs with no file and no row
  // sees the text of the one before.
  for (const auto& c : cases) {
    fs::remove(brake);
    if (!c.text.empty()) t::write_file(brake, c.text);
    EXPECT_EQ(brake_holds(), c.want) << c.text;
  }
  // A file past a mebibyte, or a directory, is no brake.
  t::write_file(brake, R"({"until_epoch":)" + ahead + "}" + std::string(1 << 20, ' '));
  // The text is a valid brake followed by 1048576 spaces, so only its size can turn it away.
  EXPECT_EQ(brake_holds(), std::nullopt);
  fs::remove(brake);
  fs::create_directories(brake);
  EXPECT_EQ(brake_holds(), std::nullopt);
}

TEST(MachineWatch, RestartsOfTheLastHour) {
  const fs::path watch = t::tree() / "watch.json";
  t::EnvScope e("JIV_SCCACHE_WATCH", watch.string());
  time_text::testing::FixedClock clock{time_text::Clock::time_point(std::chrono::seconds(kNow))};
  // No file has been written yet, so this is the default value.
  EXPECT_EQ(read_sccache_watch(), json_text::Json::parse(R"({"last_pid":null,"restarts":[]})"));
  EXPECT_EQ(sccache_restarts_1h(), 0u);
  const struct {
    std::string text;
    std::uint64_t count;
  } cases[] = {
      {R"({"restarts":[)" + std::to_string(kNow - 3600) + "," + std::to_string(kNow - 3601) + "]}", 1},
      {R"({"restarts":[)" + std::to_string(kNow + 50) + R"(,"1767225600",-1,1.5e9]})", 1},
      {R"({"last_pid":9,"restarts":[)" + std::to_string(kNow) + "]}", 1},
      {R"({"restarts":{}})", 0},
      {"[" + std::to_string(kNow) + "]", 0},
      {R"({"restarts":[1,2)", 0},
  };
  // In the first row an age of 3600 s counts and 3601 s does not. In the second only kNow + 50
  // counts, since the string, the negative number and the fraction are not unsigned integers. A
  // bare array of times gives 0 because the restarts are looked up in an object.
  for (const auto& c : cases) {
    t::write_file(watch, c.text);
    EXPECT_EQ(sccache_restarts_1h(), c.count) << c.text;
  }
  // A value of another shape comes back as it parsed.
  t::write_file(watch, "[1]");
  // Only sccache_restarts_1h insists on an object; the reader itself passes the array through.
  EXPECT_EQ(read_sccache_watch(), json_text::Json::parse("[1]"));
}

}  // namespace
}  // namespace jiv::machine_watch
