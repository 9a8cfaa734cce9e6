#pragma once
// The `lead-checkin` verb: one beat of a lead's periodic check-in. It settles
// the team's scope and level, names and titles the team, stamps the lead clock,
// reads the fleet once into its readings, journals one `lead_checkin` row and
// prints the page or the JSON document.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "checkin/records/records.h"

namespace jiv::lead_checkin {

/// The hint the page ends with while a reader fails or the scope has no FAQ entry.
inline constexpr std::string_view kFaqHint =
    "jiv agents org faq add --question \"...\" --answer \"...\" --specimen \"<node or PR>, <date>\" --exit \"<the "
    "change that retires this>\"";

/// What the JSON form of a beat is made from.
struct BeatOutcome {
  std::string scope;
  std::string ts;
  std::optional<std::string> name;
  std::string change;
  std::string diff;
  std::optional<std::string> previous_ts;
  std::string previous_error;
  bool emitted = false;
  const Json* data = nullptr;
  const std::vector<Reading>* readings = nullptr;
  const std::vector<std::string>* lines = nullptr;
};

/// The beat's JSON document, its keys in their fixed order.
Json beat_document(const BeatOutcome& beat);

/// Writes `text` whole to descriptor `fd`; the error of the first failed write.
std::optional<std::error_code> write_all(int fd, std::string_view text);

/// Writes each line and its line feed in order, stopping at the first failure.
std::optional<std::error_code> write_lines(int fd, const std::vector<std::string>& lines);

/// The verb: the arguments after its word; the exit code 0, 2 or 3.
int run_lead_checkin(std::span<const std::string> args);

}  // namespace jiv::lead_checkin
