// Zones read from the system's compiled zone files: offsets on both sides of a
// change, local times that name no single instant, and the system zone.
#include "base/time_text/zone_time.h"

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>


namespace jiv::zone_time {
namespace {

// 2026-03-29T01:00:00Z: Paris moves from +01:00 to +02:00.
constexpr std::int64_t kParisSpring = 1774746000;
// 2026-10-25T01:00:00Z: and back.
constexpr std::int64_t kParisAutumn = 1792890000;

TEST(ZoneTime, OffsetsAroundAChangeAndLocalTimesThatNameNoSingleInstant) {
  auto paris = load_zone("Europe/Paris");
  ASSERT_TRUE(paris);
  EXPECT_EQ(paris->offset_at(kParisSpring - 1), 3600);
  EXPECT_EQ(paris->offset_at(kParisSpring), 7200);
  EXPECT_EQ(paris->offset_at(kParisAutumn - 1), 7200);
  EXPECT_EQ(paris->offset_at(kParisAutumn), 3600);
  // 02:30 local on the spring day does not exist; 02:30 on the autumn day twice.
  EXPECT_FALSE(paris->unique_instant(kParisSpring + 3600 + 1800));
  EXPECT_FALSE(paris->unique_instant(kParisAutumn + 3600 + 1800));
  EXPECT_EQ(paris->unique_instant(kParisSpring + 7200 + 3600), kParisSpring + 3600);
}

TEST(ZoneTime, NamesThatAreNotPlainZoneNamesAreRefused) {
  for (const char* name : {"", "/etc/localtime", "../etc/passwd", "Europe/../UTC", "Europe/", "Nowhere/Zone"})
    EXPECT_FALSE(load_zone(name)) << name;
}

TEST(ZoneTime, TheSystemZoneFollowsTz) {
  struct Case {
    std::optional<std::string> tz;
    std::int64_t summer_offset;
  };
  const std::int64_t july = 1783296000;  // 2026-07-06T00:00:00Z
  for (const Case& c : {Case{"Europe/Paris", 7200}, Case{":America/New_York", -14400},
                        Case{"/usr/share/zoneinfo/Asia/Tokyo", 32400}, Case{"Nowhere/Zone", 0}, Case{"", 0}}) {
    EXPECT_EQ(system_zone(c.tz).offset_at(july), c.summer_offset) << *c.tz;
  }
  // Without TZ the zone is /etc/localtime's, whatever the machine's is.
  std::ifstream in("/etc/localtime", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto machine = parse_tzif(bytes);
  EXPECT_EQ(system_zone(std::nullopt).offset_at(july), machine ? machine->offset_at(july) : 0);
  EXPECT_EQ(system_zone(std::nullopt).offset_at(kParisSpring), machine ? machine->offset_at(kParisSpring) : 0);
}

}  // namespace
}  // namespace jiv::zone_time
