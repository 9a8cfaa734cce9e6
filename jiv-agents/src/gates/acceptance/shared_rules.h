#pragma once
// The small rules the acceptance probes, the delivery verdict and the prove-it
// verdict table share, each written once: which bindings a probe run looks at,
// when any criterion counts as satisfied, the reason a criterion fails with
// when nothing else was recorded, the comma fallback of an inline list, the
// lines a rejected delivery verdict's own diagnostics become, and how prove-it
// reports and rulings are ordered and filtered.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "gates/acceptance/acceptance.h"

namespace jiv::acceptance_evidence {

/// The reason given for a criterion that is not satisfied when no other was recorded.
inline constexpr std::string_view kDefaultFailureReason = "the probe did not pass";

/// The bindings whose probe key is `key`, in their order.
std::vector<AcceptanceBinding> bindings_of_key(const std::vector<AcceptanceBinding>& bindings, std::string_view key);

/// The bindings of `done_probes`, in their order.
std::vector<AcceptanceBinding> done_probe_bindings(const std::vector<AcceptanceBinding>& bindings);

/// True when any binding is of `done_probes`.
bool has_done_probe_binding(const std::vector<AcceptanceBinding>& bindings);

/// True when at least one coverage row's `status` is "satisfied".
bool any_satisfied(const std::vector<json_text::Json>& coverage);

/// An inline list's text split at every comma, each piece unquoted, empty pieces dropped.
std::vector<std::string> comma_list_fallback(std::string_view text);

/// A verdict's own diagnostics as lines for people: "verdict: " and the entry
/// as it stands, for each string entry that is not blank after trimming, in order.
std::vector<std::string> verdict_diagnostic_lines(const json_text::Json& diagnostics);

/// Directory entries in the order they are visited: by file name, ascending bytes.
void sort_by_name(std::vector<std::filesystem::path>& entries);

/// One prove-it report file as the verdict table sees it.
struct Report {
  std::string path;  ///< the file's path as displayed
  std::string verdict;
  std::string claim;
  std::optional<std::string> retires;
  std::int64_t mtime_s = 0;  ///< the epoch when the file's time cannot be read
  std::int64_t mtime_ns = 0;
};

/// Sorts reports stably, oldest first (seconds, then nanoseconds), then by path bytes.
void sort_reports(std::vector<Report>& reports);

/// Keeps the reports whose verdict is exactly "PASS" or "FAIL", in their order.
void keep_decided(std::vector<Report>& reports);

/// The decision-store rows that carry a `text` string, in their order.
std::vector<json_text::Json> rulings_of(const std::vector<json_text::Json>& rows);

}  // namespace jiv::acceptance_evidence
