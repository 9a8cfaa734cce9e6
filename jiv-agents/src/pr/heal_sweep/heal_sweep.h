#pragma once
// Heal's memory of a sweep: per open pull request, the head commit it saw and a
// digest of its check results, kept in the heal journal's `pr_heal_tick` rows
// so a later sweep leaves an unchanged pull request alone.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::heal_sweep {

/// One pull request as a sweep last saw it.
struct PrSweepState {
  std::string head;
  std::string digest;
  bool operator==(const PrSweepState&) const = default;
};

/// The state as its JSON object: "head" then "digest".
json_text::Json to_json(const PrSweepState& s);

/// The states of the newest `pr_heal_tick` row of `root` that carries a
/// `pr_states` object (empty when there is none or the journal cannot be read).
std::map<std::string, PrSweepState> last_sweep_states(const std::filesystem::path& journal, const std::string& root);

/// One open pull request of a listing: its number in decimal, its head sha when
/// the listing gave one, and the listed object.
struct SweepEntry {
  std::string number;
  std::optional<std::string> head;
  json_text::Json pr;
};

/// The pull requests of the listing's pages in order; a page that is no array
/// counts as one element; elements without a non-negative integer number are dropped.
std::vector<SweepEntry> open_pr_sweeps(const std::vector<json_text::Json>& pages);

/// The numbers of the entries, in order.
std::vector<std::string> open_pr_numbers(const std::vector<SweepEntry>& entries);

/// The SHA-256 (lowercase hex) of the newest check per name written as
/// "{name}\x1f{bucket}", sorted and joined by line feeds; none when the checks
/// are not a list.
std::optional<std::string> checks_digest(const json_text::Json& checks);

}  // namespace jiv::heal_sweep
