#pragma once
// Merge provenance: the span that says how a pull request came to be merged
// (through the ship gate, or outside it). Not built into this jiv-agents yet:
// nothing is recorded, so callers that record best effort go on unaffected.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace jiv::merge_provenance {

/// Whether the journal already holds a provenance record for the slug's pull
/// request. None is ever kept in this build, so always false.
bool has_record(const std::filesystem::path& journal, const std::string& slug, std::int64_t pr_number);

/// Records that the slug's pull request merged outside the ship gate. This
/// build keeps no provenance, so it records nothing; failures are never the
/// caller's concern.
void record_outside_merge(const std::filesystem::path& journal, std::int64_t pr_number, const std::string& slug,
                          const std::optional<std::string>& merged_at, const std::optional<std::string>& merge_sha);

/// Records how a decision ended for the PR's head once an effect was tried or
/// found in place. This build keeps no provenance, so it records nothing.
void record_outcome(std::uint64_t pr, const std::string& head, const std::string& outcome);

}  // namespace jiv::merge_provenance
