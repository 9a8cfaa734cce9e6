#pragma once
// The lead lookups the stop hook makes: a session's registry row and the lead
// manifest of its team scope.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.h"
#include "registry/row/registry_entry.h"

namespace jiv::lead_state {

/// The session's row: a full session id match (any harness, or the given one);
/// for Claude or no harness, else the first claude row whose short id prefixes a
/// session id longer than 7 characters.
const state::RegistryEntry* find_by_session(const std::vector<state::RegistryEntry>& rows, std::string_view session_id,
                                            const std::optional<std::string>& harness);

/// True for spawning, ready, idle, busy, live and restarting.
bool live_status(state::AgentStatus s);

/// `<space>/leads/<scope>.md`, the scope trimmed; refused when the scope is empty
/// or holds "..", "/", "\" or NUL.
Result<std::filesystem::path, std::string> manifest_path(const std::filesystem::path& space, std::string_view scope);

/// Rewrites the named front-matter fields of the scope's manifest under its
/// `md.lock`, in place or inserted after the opening `---`; never creates a
/// manifest. With `expected_session`, refuses a manifest naming another session.
Result<void, std::string> set_manifest_fields(const std::filesystem::path& space, std::string_view scope,
                                              const std::vector<std::pair<std::string, std::string>>& fields,
                                              const std::optional<std::string>& expected_session);

}  // namespace jiv::lead_state
