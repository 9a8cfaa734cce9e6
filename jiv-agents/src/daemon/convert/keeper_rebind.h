#pragma once
// The registry side of moving a keeper-held session onto the thread lane: where
// the thread's control socket lives and how the row is rewritten to describe it.
// Pure: no file or process is touched.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace jiv::state {
struct RegistryEntry;
}

namespace jiv::convert::keeper_rebind {

/// What a finished rebind found.
struct RebindOutcome {
  std::optional<uint64_t> pid_start_time;  ///< microseconds since the epoch
  std::string socket_path;
  uint32_t pid = 0;
  uint32_t keeper_child_pid = 0;
};

/// `<base>/mux/threads/<name>.sock`; the name is used as given.
std::filesystem::path thread_socket_path(const std::filesystem::path& base, const std::string& name);

/// Rewrites the row to the thread shape: substrate "thread", no mux, the
/// outcome's socket, start time (cleared when it has none), pid and keeper child,
/// host mode "interactive". Nothing else changes; the status is the caller's.
void flipped_row(state::RegistryEntry& row, const RebindOutcome& outcome);

}  // namespace jiv::convert::keeper_rebind
