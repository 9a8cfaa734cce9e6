/*
 * Runs one table of texts through `parse_duration_secs`, accepted and rejected forms side by side.
 */
#include "base/time_text/duration.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace jiv::duration {
namespace {

TEST(ParseDurationSecs, TableOfTexts) {
  // The largest 64-bit count fits with `s`, which multiplies by 1, and overflows with `d`; in
  // `5\xc3\xa9` the last byte is no unit letter.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"30m", 1800}, {"2d", 172'800}, {"+5s", 5}, {"24h", 86'400}, {"0s", 0},
      {"s", std::nullopt}, {"5", std::nullopt}, {"5w", std::nullopt}, {"-5s", std::nullopt},
      {"+s", std::nullopt}, {"5H", std::nullopt}, {" 5s", std::nullopt}, {"1x", std::nullopt},
      {"18446744073709551615d", std::nullopt}, {"18446744073709551615s", 18446744073709551615ull},
      {"5\xc3\xa9", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_duration_secs(text), want) << text;
}

}  // namespace
}  // namespace jiv::duration
