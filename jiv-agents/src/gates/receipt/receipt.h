#pragma once
// Whether a candidate commit is covered by a verification receipt the delivery
// gate may count. Receipts are read from a canonical events journal and its
// mirrors, every rule of a receipt checked again on reading (the journal only
// checked them when they were appended), and the answer carries the coverage
// facts behind it: malformed lines, unreadable journals, conflicting latest
// receipts, mirrors ahead of the canonical journal.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace jiv::verification_receipt {

/// A strict receipt stamp, to the microsecond.
using Stamp = std::chrono::sys_time<std::chrono::microseconds>;

/// The decision for `candidate` (compared ignoring ASCII case): `journals[0]`
/// is the canonical journal, the rest its mirrors in order. Keys: satisfied,
/// mode, result, receipt, coverage.
nlohmann::ordered_json receipt_decision(std::string_view candidate, const std::vector<std::filesystem::path>& journals);

/// The decision over all `journals` read into one pool.
nlohmann::ordered_json receipt_decision_all(std::string_view candidate,
                                            const std::vector<std::filesystem::path>& journals);

/// The instant of a strict UTC stamp ("YYYY-MM-DDTHH:MM:SS", at most six
/// fraction digits, "Z" or "+00:00", no leap second, no year 0000); none otherwise.
std::optional<Stamp> receipt_timestamp(const nlohmann::ordered_json& value);

/// Whether an accepted receipt event comes from the repository's preflight run
/// over exactly the required steps (and only allowed extra ones).
bool gate_eligible_receipt(const nlohmann::ordered_json& event);

/// The step words of the required scope labels, shared with the preflight
/// script that writes the receipts.
inline constexpr std::string_view kFormatStep = "fmt";
inline constexpr std::string_view kTestStep = "test";

}  // namespace jiv::verification_receipt
