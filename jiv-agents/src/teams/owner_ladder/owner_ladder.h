#pragma once
// Who owns a node or a notice: a rung of the owner ladder. Rung 0 is the lead
// of the team whose territory holds the node, rung 1 a team one level up,
// rung 2 the least loaded live team seen in the last two hours, rung 3 the
// operator. The answer comes from a snapshot of the teams, the backlog and the
// load, which may be stale by the time it is used; nothing here writes.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "teams/territory/compile.h"
#include "teams/territory/territory.h"

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::owner_ladder {

/// What `resolve` answers from, read once by `world`.
struct World {
  std::vector<territory::Team> teams;  ///< the live teams, in `live_teams` order
  territory::GraphEntries entries;     ///< the backlog the territories compile against
  territory::ProjectMap projects;      ///< the configured projects the territories name
  /// Canonical scope to the Unix second of the team's newest check-in beat.
  std::map<std::string, std::optional<std::int64_t>> last_seen;
  /// Canonical scope to its open notices plus its claimed nodes.
  std::map<std::string, std::uint32_t> load;
  std::int64_t now = 0;  ///< Unix seconds when the world was read (0 before the epoch)
};

/// Which owner is asked for.
enum class Kind : std::uint8_t { NodeChain = 0, RungUp = 1, LeastLoaded = 2, Operator = 3 };

/// The question put to `resolve`.
struct Subject {
  std::optional<std::string> node;
  std::optional<std::string> asker;  ///< the asking session
  Kind kind = Kind::NodeChain;
};

/// An owner: the team's scope, lead name and session at rungs 0 to 2; all
/// absent for the operator at rung 3.
struct Owner {
  std::optional<std::string> scope, name, session;
  std::uint8_t rung = 3;
};

enum class Role { Worker, Lead, Other };

/// "worker" and "lead", trimmed and in any case; every other word is Other.
Role parse_role(std::string_view word);

/// Reads the world for `home`, the workspaces configured from `start`; fails
/// ("owner_ladder: ...") only when the teams or the backlog cannot be read.
Result<World, std::string> world(const paths::AgentsHome& home, const std::filesystem::path& start);

/// The owner the subject asks for; never fails.
Owner resolve(const Subject& subject, const World& world);

/// The live team that leads the node, or none.
const territory::Team* node_lead(std::string_view node, const World& world);

Owner owner_of(const territory::Team& team, std::uint8_t rung);

/// The least loaded team other than the asker's seen in the last two hours
/// (ties to the later seen, then the first), at rung 2; else the operator.
Owner least_loaded(const std::optional<std::string>& asker, const World& world);

/// Records a least-loaded lead's pick through `jiv inbox decide
/// authority-router` (bounded at 20 s): only for an owner at rung 2 with a
/// scope; true when the command exited 0.
bool record_authority_pick(const std::optional<std::string>& node, const Owner& owner, const std::string& rationale);

/// Lead when the session holds a live team, Worker when its registry row has
/// a node, else Other (also when the registry cannot be read).
Role role_now(std::string_view session_id, const paths::AgentsHome& home);

}  // namespace jiv::owner_ladder
