#pragma once
// A Claude lead past its compaction ceiling carries little of its own history,
// so its successor leans on the team's hand-off doc: the lead is held until that
// doc is fresh. Every reading the gate cannot make lets the lead go.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lead/termination/lead_termination.h"

namespace jiv::lead_decide {

/// A doc last modified longer ago than this is stale.
inline constexpr std::int64_t kTeamDocFreshSecs = 86'400;

/// The reading and the detail of a block.
using Block = std::pair<std::string, std::string>;

/// The block for a doc that is missing (no age) or `age_hours` old.
Block stale_doc_block(std::string_view scope, std::uint64_t ceiling, std::uint64_t compactions,
                      std::optional<std::uint64_t> age_hours);

/// The directory the scope's hand-off docs live in, or none when it cannot be told.
using HandoffDir = std::function<std::optional<std::filesystem::path>(std::string_view scope)>;

/// The directory `jiv config paths handoff --scope {scope}` names in `cwd`, run
/// under the fire's read time-out: the parent of its first line.
std::optional<std::filesystem::path> jiv_handoff_dir(const std::string& jiv, const std::filesystem::path& cwd,
                                                     std::string_view scope);

/// The gate over a given hand-off directory reader; `now` in Unix seconds.
std::optional<Block> stale_team_doc_gate_with(const lead_termination::LeadManifest& lead,
                                              const std::filesystem::path& transcript, const std::filesystem::path& cwd,
                                              std::int64_t now, const HandoffDir& handoff_dir);

/// The gate as the lead decision asks it.
std::optional<Block> stale_team_doc_gate(const lead_termination::LeadManifest& lead,
                                         const std::filesystem::path& transcript, const std::filesystem::path& cwd,
                                         const std::string& jiv, std::int64_t now);

}  // namespace jiv::lead_decide
