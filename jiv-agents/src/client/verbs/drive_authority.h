#pragma once
// Which agents' terminals are under an active drive, read from each agent's
// `state.json`. The verb and the write gate's drive exemption share the scan.

#include <filesystem>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::client_verbs {

/// One driven agent.
struct DriveAuthSession {
  std::string short_id;
  std::string mode;        ///< "interactive", "paranoid" or "step"
  json_text::Json session_id;  ///< the driving session, any value (null when absent)
};

/// The driven agents under the agents home, in byte order of their directory
/// names; whatever cannot be read is skipped.
std::vector<DriveAuthSession> active_drive_sessions(const std::filesystem::path& agents_home);

/// `drive-authority [-J|--json]`: prints the driven agents; 0 when there is one, 1 when none, 2 on bad words.
int run_drive_authority(std::span<const std::string> words, const paths::AgentsHome& home, std::ostream& out,
                        std::ostream& err);
/// The same on the standard streams.
int run_drive_authority(std::span<const std::string> words, const paths::AgentsHome& home);

}  // namespace jiv::client_verbs
