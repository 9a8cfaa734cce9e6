#pragma once
// What the workspace restore reads before it resumes a stored member: the
// harness sessions a reap preserved (no longer restore candidates), the registry
// rows, and the attach ids the registry still calls live although their process
// is gone. Every reader shrinks to empty or none on a failure; the restore
// itself decides what that means, and nothing here writes.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mux/rows/registry_rows.h"

namespace jiv::mux_agents::restore_gate {

/// The refusal of a member whose session a reap receipt preserves.
inline constexpr const char* kRetired =
    "retired: a reap receipt preserves this session; it is no longer a restore candidate";

/// The harness session ids of the `*.json` receipts in `dir`; empty when the
/// directory does not exist, none when it exists but cannot be listed.
std::optional<std::set<std::string>> retired_receipt_session_ids_in(const std::filesystem::path& dir);
/// The same for `reap-receipts` beside the registry.
std::optional<std::set<std::string>> retired_receipt_session_ids();

/// The retired refusal when the member's session is in `retired`.
std::optional<std::string> retired_refusal(const std::optional<std::string>& harness_session_id,
                                           const std::set<std::string>& retired);

/// The registry's rows; none when the registry cannot be read or parsed.
std::optional<std::vector<agents_view::RegistryAgent>> restore_registry_rows();

/// The attach ids the registry shows live whose processes are gone; empty when
/// the registry cannot be read.
std::set<std::string> stale_live_attach_ids_for_restore();

}  // namespace jiv::mux_agents::restore_gate
