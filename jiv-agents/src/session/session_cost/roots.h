#pragma once
// Which processes of the machine belong to which agent session: each live
// session's root processes, found in the registry's live rows, the Claude
// daemon's roster and the mux servers' owner sidecars, and the processes below
// them in the census the caller took. Pure reads; nothing here fails.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "home/paths/paths.h"
#include "os/census/census.h"

namespace jiv::session_cost {

/// One agent session and the processes at the top of its tree.
struct SessionRoot {
  std::string session_id;
  std::string harness;             ///< "claude" for roster workers, "unknown" when none is known
  std::vector<std::uint32_t> pids;  ///< without duplicates, in the order found
  std::optional<std::string> name;  ///< the agent's registry name
  std::optional<std::string> node;  ///< the backlog node of its registry row

  bool operator==(const SessionRoot&) const = default;
};

/// Pid to parent pid over the census, the later of two rows of one pid winning.
std::unordered_map<std::uint32_t, std::uint32_t> parent_map(const std::vector<census::ProcRow>& census);

/// Every root pid to its root's position, the later root winning a shared pid.
std::unordered_map<std::uint32_t, std::size_t> root_index(const std::vector<SessionRoot>& roots);

/// The live sessions' roots in session-id order, one per session: the registry's
/// live rows, then roster workers still running as recorded, then mux servers
/// adopted by init whose owner sidecar names a session. An unreadable source
/// contributes nothing.
std::vector<SessionRoot> session_roots(const paths::AgentsHome& home, const std::vector<census::ProcRow>& census);

/// The pids of the census rows that some root's tree holds.
std::set<std::uint32_t> owned_pids(const std::vector<census::ProcRow>& census, const std::vector<SessionRoot>& roots);

}  // namespace jiv::session_cost
