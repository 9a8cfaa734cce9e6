#include "fleet/load/internal/line_stamp.h"

#include <chrono>

#include "base/time_text/time_text.h"

namespace jiv::fleet_load::internal {

namespace {

// The journals' writers stamp "YYYY-MM-DDTHH:MM:SSZ". Such a stamp of a real
// day and second, inside the years the clock holds, is its own written form.
constexpr std::int64_t kPlainBeforeSecs = 9'000'000'000;  // in 2255

int two(std::string_view s, std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

bool own_form(std::string_view s) {
  namespace chr = std::chrono;
  // rfc3339_like_to_secs has read the digits and bounded the month.
  const chr::year_month_day date{chr::year{two(s, 0) * 100 + two(s, 2)}, chr::month{static_cast<unsigned>(two(s, 5))},
                                 chr::day{static_cast<unsigned>(two(s, 8))}};
  return date.ok() && two(s, 17) <= 59;
}

}  // namespace

std::optional<LineStamp> line_stamp(std::string_view text) {
  if (const auto secs = time_text::rfc3339_like_to_secs(text);
      secs && static_cast<std::int64_t>(*secs) < kPlainBeforeSecs && own_form(text))
    return LineStamp{std::string(text), static_cast<std::int64_t>(*secs) * 1000};
  const auto at = time_text::parse_rfc3339(text);
  if (!at) return std::nullopt;
  return LineStamp{time_text::rfc3339_seconds(*at),
                   std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count()};
}

}  // namespace jiv::fleet_load::internal
