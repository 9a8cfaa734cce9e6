#include "base/time_text/time_text.h"

#include <gtest/gtest.h>

namespace tt = jiv::time_text;

TEST(TimeText, RoundTripsMillisecondStamps) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2026-12-18T23:47:35.123Z", "2026-12-18T23:47:35.123Z"},
      {"2026-12-18T23:47:35Z", "2026-12-18T23:47:35.000Z"},
      {"2026-12-19T01:47:35.5+02:00", "2026-12-18T23:47:35.500Z"},
      {"1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999Z"},
      {"2024-02-29T00:00:00.000123Z", "2024-02-29T00:00:00.000Z"},
  };
  for (auto& c : cases) {
    auto t = tt::parse_rfc3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(tt::rfc3339_ms(*t), c.out) << c.in;
  }
}

TEST(TimeText, RefusesMalformedStamps) {
  for (const char* bad : {"", "2026-12-18", "2026-12-18T23:47:35", "2026-13-01T00:00:00Z", "2026-12-18T23:47:35.Z",
                          "2026-12-18T23:47:35Zjunk", "2026-12-18T23:47:35+0200"})
    EXPECT_FALSE(tt::parse_rfc3339(bad)) << bad;
}

TEST(TimeText, SecondStampsAreExact) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"2024-02-29T12:34:56Z", 1709210096},
      {"2024-02-29T12:34:56.5Z", std::nullopt},
      {"2024-02-29t12:34:56Z", std::nullopt},
      {"2024-02-29T12:34:56z", std::nullopt},
      {"2024-02-29T12:34:56+00:00", std::nullopt},
      {" 2024-02-29T12:34:56Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-00-01T00:00:00Z", std::nullopt},
      {"2024-01-32T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:60:00Z", std::nullopt},
      {"2024-01-01T00:00:61Z", std::nullopt},
      {"2024-01-01T00:00:60Z", 1704067260},
  };
  for (const auto& c : cases) EXPECT_EQ(tt::rfc3339_like_to_secs(c.text), c.want) << c.text;
  EXPECT_EQ(tt::rfc3339_like_to_secs("2023-02-31T00:00:00Z"), tt::rfc3339_like_to_secs("2023-03-03T00:00:00Z"));
}
