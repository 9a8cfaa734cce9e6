#pragma once
// How a decisions listing reads: the human text with its explanations of a
// short or empty result, and the report file (Markdown or JSON) with its receipt.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backlog/decisions/listing.h"
#include "base/result/result.h"

namespace jiv::backlog::decisions_cli {

/// A subject that nearly matches the one asked for, with its distinct ids.
using NearMiss = std::pair<std::string, std::int64_t>;

/// What the human view is given besides the listing object.
struct HumanInputs {
  std::optional<Json> current_law;
  std::optional<Json> plan_rulings;
  std::optional<std::string> subject;  ///< as typed, untrimmed
  std::optional<std::string> lane;
  std::optional<std::string> state;
  std::vector<NearMiss> near_misses;
  GraphCache graph;
};

/// The human text on standard output, its notes on standard error.
void render_human(const Json& listing, const HumanInputs& in);

/// A report that could not be written: its text and the exit status it carries.
struct ReportError {
  std::string text;
  int status = 1;
  std::string message() const { return text; }
};

/// Writes `payload` to `output` as Markdown or JSON (from `format`, else the
/// suffix), replacing any file there whole, and prints the receipt.
Result<void, ReportError> write_report(const Json& payload, const std::filesystem::path& output,
                                       const std::optional<std::string>& format);

/// The report text alone (format already chosen: "markdown" or "json").
std::string report_text(const Json& payload, std::string_view format);

/// " (v xN, ...)" over the first five invalid authority values, else empty.
std::string invalid_authority_detail(const Json& data_quality);

}  // namespace jiv::backlog::decisions_cli
