#pragma once
// Re-opening a portal viewer whose pane died while its Claude session still runs:
// the attach is replayed only when some live process still carries the session.
#include <optional>
#include <string>
#include <vector>

#include "mux/rows/registry_rows.h"

namespace jiv::mux_server::viewer_replay {

/// What re-opens the viewer: the attach id, the argv that attaches, the row's name.
struct AttachReplay {
  std::string attach_id;
  std::vector<std::string> argv;
  std::string name;
  bool operator==(const AttachReplay&) const = default;
};

/// A replay for a Claude row with a session uuid that occurs in one of the
/// `live_argvs` (the command lines of the running processes); none otherwise,
/// and none when the process table could not be read.
std::optional<AttachReplay> attach_replay_for(const agents_view::RegistryAgent& row, const std::string& attach_id,
                                              const std::optional<std::vector<std::string>>& live_argvs,
                                              const std::optional<std::string>& config_dir);

}  // namespace jiv::mux_server::viewer_replay
