/*
 * Splits the text into a count and its last byte, the unit: `2d` is 2 × 86400 = 172800.
 */
#include "base/time_text/duration.h"

#include "base/text/text.h"
#include "base/time_text/time_text.h"

namespace jiv::duration {

std::optional<std::uint64_t> parse_duration_secs(std::string_view text) {
  // Also keeps `back()` from being called on empty text.
  if (text.size() < 2) return std::nullopt;
  auto unit = time_text::unit_seconds(text.back());
  if (!unit) return std::nullopt;
  auto count = jiv::text::parse_decimal<std::uint64_t>(text.substr(0, text.size() - 1), {.plus = true});
  std::uint64_t secs = 0;
  if (!count || __builtin_mul_overflow(*count, *unit, &secs)) return std::nullopt;
  return secs;
}

}  // namespace jiv::duration
