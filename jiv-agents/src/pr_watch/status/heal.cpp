// The heal status line the watcher's reports end with: pr-heal's own reading
// of its newest run, so the watcher and `pr-heal --status` never disagree.

#include "pr/heal/journal.h"
#include "pr_watch/status/status.h"

namespace jiv::pr_watch::status {

std::string heal_readout(bool armed, const std::filesystem::path& journal) {
  return heal::status_readout(armed, journal.string());
}

}  // namespace jiv::pr_watch::status
