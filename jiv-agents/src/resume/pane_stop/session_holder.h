#pragma once
// Who holds a harness session now, for a pane row whose own pid no longer
// proves anything: Claude's session records (then its roster), or the processes
// that hold the session's Codex rollout file open. Nothing here signals a process.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace jiv::claude_roster {
struct ClaudeAgentsSnapshot;
}
namespace jiv::state {
struct RegistryEntry;
}

namespace jiv::pane_stop {

/// What the holders of one file are, as `lsof` reads them.
struct LsofRead {
  struct Holders {
    std::vector<uint32_t> pids;  ///< never empty, in lsof's order
  };
  struct NoHolder {};
  struct Failed {
    std::string text;
  };
  std::variant<Holders, NoHolder, Failed> v;
};

/// `lsof -F p -- <path>`: its holder pids, no holder (exit 1, nothing said), or
/// failed with "lsof failed to start", "lsof answered but named no holder pid" or
/// "lsof exited {code}: {stderr}" (code -1 after a signal).
LsofRead lsof_holders(const std::filesystem::path& path);

/// Who holds a row's harness session.
struct SessionHolder {
  struct Live {
    std::string description;
    bool single = false;  ///< exactly one holder pid was found
    uint32_t pid = 0;     ///< the first holder pid
    bool proven = false;  ///< read from a record that carries the holder's start time
  };
  struct Gone {
    std::string evidence;
  };
  struct Unknown {
    std::string reason;
  };
  std::variant<Live, Gone, Unknown> v;
};

/// Reads the Claude roster of every account.
using RosterRead = std::function<claude_roster::ClaudeAgentsSnapshot()>;

/// The holder of the row's harness session, by its harness: Claude's session
/// records in every sessions directory (the roster's death evidence when they
/// cannot tell), the holders of the Codex rollout files the harness store index
/// finds; any other harness has no reader and is unknown.
SessionHolder session_holder_live(const state::RegistryEntry& row);

/// As `session_holder_live` with the Claude roster read through `roster`.
SessionHolder session_holder_live_with(const state::RegistryEntry& row, const RosterRead& roster);

}  // namespace jiv::pane_stop
