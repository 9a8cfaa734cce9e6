#pragma once
// The update check's driver: the loop sets and reads a few flags in the view,
// and once a turn `pump_wants` starts at most one probe and at most one upgrade,
// each on a task of its own that reports back over its own channel. Requests
// that arrive while a probe runs fold into one probe after it.

#include <functional>
#include <optional>
#include <string>

#include "mux/client/release_check.h"
#include "mux/view/update_records.h"

namespace jiv::client {
class View;
}

namespace jiv::client::update_menu {

/// Sends a finished probe to the loop; false once the loop is gone (the probe is dropped).
using ProbeSender = std::function<bool(UpdateProbe)>;
/// Starts a task that nobody joins or cancels.
using Spawn = std::function<void(std::function<void()>)>;

/// The slow work behind the tasks: the real probe and upgrade unless a test gives its own.
struct UpdateWork {
  std::function<UpdateProbe()> probe;
  std::function<void(bool via_brew, const release_check::Sender&)> upgrade;
};
UpdateWork real_update_work();

/// At the head of a loop turn: a wanted probe starts when none runs, then an
/// asked-for upgrade starts when none runs. Their handles are dropped at once.
void pump_wants(View& v, const ProbeSender& probes, const release_check::Sender& verdicts, const Spawn& spawn,
                const UpdateWork& work = real_update_work());

/// The upgrade task's body: runs the upgrade (Homebrew when `via_brew`, else
/// uv), which sends its one result line; a closed channel drops it.
void kick_upgrade(const release_check::Sender& verdicts, bool via_brew, const UpdateWork& work = real_update_work());

/// The loop lands a probe: the probe runs no more, it becomes the latest, and
/// an open sideline menu is rebuilt on it (`backlog_key` as that menu shows it).
void land_probe(View& v, UpdateProbe probe, const std::optional<std::string>& backlog_key);

}  // namespace jiv::client::update_menu
