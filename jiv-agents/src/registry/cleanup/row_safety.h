#pragma once
// Keeping registry rows from vanishing unaccounted: the node a dispatched
// agent's name carries, the failed-dispatch record of an agent that died
// without a termination, and putting back a row that left without a removal.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "registry/row/registry_entry.h"

namespace jiv::row_safety {

/// The node id a dispatched agent's name carries: "target-" or "reconcile-",
/// a prefix of a-z and 0-9, "-", a hex number; the rest of the name is ignored.
std::optional<std::string> dispatch_node_id(std::string_view name);

/// Whether the target driver journaled the end of a dispatched row's session.
struct DispatchTermination {
  enum class Kind { Terminated, NotTerminated, Unknown } kind = Kind::Unknown;
  std::optional<std::string> session_key;  ///< Terminated and NotTerminated: the manifest's session key
  std::string reason;                      ///< Unknown: why it cannot be told
};

/// Reads the target manifest (`.jiv/target-state.md` in the row's cwd) and looks
/// its session up among the termination events of the project journal and the
/// accounting journal. No manifest: not terminated; every doubt: unknown.
DispatchTermination dispatch_termination(const std::filesystem::path& agents_home, const state::RegistryEntry& row,
                                         const std::string& node_id);

/// The journal of dispatch accounting: events.jsonl in the agents home's parent
/// directory (the home itself when it has none).
std::filesystem::path accounting_journal(const std::filesystem::path& agents_home);

/// Journals node_failed {unit_id, session_id, iteration 0, exit_code 1, short_id,
/// reason "agent-row-reaped-no-termination"}; none on success, else the emit error's text.
std::optional<std::string> record_dead_dispatch(const std::filesystem::path& agents_home,
                                                const state::RegistryEntry& row, const std::string& node_id,
                                                const std::optional<std::string>& session_key);

/// Appends `row` in one update transaction unless a row of that name now exists
/// (a replacement wins); none when restored, else why not.
std::optional<std::string> restore_unaccounted_row(const std::filesystem::path& agents_home,
                                                   const state::RegistryEntry& row);

}  // namespace jiv::row_safety
