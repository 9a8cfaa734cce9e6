#pragma once
// The evidence the reconcile pass reads about each row's session: the key its
// truth is asked under, one batched truth probe for every row, the Claude
// background sessions' sockets, and the harness titles the probe saw carried
// back into the registry.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "evidence/truth_probe/truth_probe.h"
#include "registry/row/registry_doc.h"

namespace jiv::claude_ask {
struct ClaudeHome;
}

namespace jiv::row_truth {

using Probes = std::map<std::string, truth_probe::TruthProbe>;

/// The truth prober: one call for a whole list of handles.
using Prober = std::function<Probes(const std::vector<std::string>& handles)>;

/// The row's `claude_session_uuid`, else its `harness_session_id`, trimmed;
/// none when both are missing or blank.
std::optional<std::string> row_truth_handle(const state::RegistryEntry& row);

/// The probes of every row that has a handle, asked in one call in row order
/// (equal handles kept); no handle, no call.
Probes batched_row_probes(const std::vector<state::RegistryEntry>& rows, const Prober& prober);

/// Handle to title, for the probes that saw one.
using ObservedTitles = std::map<std::string, std::string>;

/// One harness title to write.
struct TitleChange {
  std::string name;
  std::string harness_session_id;
  std::optional<std::string> from;
  std::string to;
};

/// The rows whose observed title differs from the one they carry (a row with a
/// handle and a non-empty session id only), in row order.
std::vector<TitleChange> title_changes(const std::vector<state::RegistryEntry>& rows, const ObservedTitles& titles);

/// Inside a registry transaction: each observed title written on the registry
/// row of the first given row with that handle (found by its write key's
/// session, else by name). Titles without such a row change nothing.
void apply_title_changes(state::Registry& reg, const std::vector<state::RegistryEntry>& rows,
                         const ObservedTitles& titles);

/// Claude background job id to its messaging socket, from the session records
/// in the listing's order (the first record of a job wins; unreadable files,
/// other kinds and empty fields are skipped).
std::map<std::string, std::string> sessions_socket_index(const claude_ask::ClaudeHome& home);

}  // namespace jiv::row_truth
