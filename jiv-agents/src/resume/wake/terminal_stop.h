#pragma once
// Terminal-stop markers: a session that ended for good leaves a file named
// after its id in the agents home's terminal-stop directory, holding the reason,
// unless a pull request of its work is still open and may need it again.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::terminal_stop {

/// True for 1 to 64 characters of hexadecimal digits and "-": the only names a marker file takes.
bool is_marker_id(std::string_view id);

/// Writes the marker of `session_id` with `content`; its path. Refuses an id
/// that is no marker name with "refusing to write terminal-stop marker for invalid uuid: {}".
Result<std::filesystem::path, std::string> write_marker(const std::filesystem::path& agents_home,
                                                        const std::string& session_id, const std::string& content);

/// One marker as the sweep reads it.
struct Marker {
  std::string session_id;
  std::string reason;  ///< the file's text trimmed; empty when it could not be read
};

/// The markers of the home's terminal-stop directory in byte order of their
/// names; entries whose names are no marker id are not markers. A marker is
/// read only as a regular file of at most 4 KiB; any other counts as an empty
/// reason. An unreadable directory gives none.
std::vector<Marker> read_markers(const std::filesystem::path& agents_home);

/// Removes the marker of `session_id`; an invalid id or a file already gone
/// does nothing, any other failure is printed on stderr.
void remove_marker(const std::filesystem::path& agents_home, const std::string& session_id);

/// The id to mark: only for an agent's own session (`JIV_AGENT_SELF` set), not
/// under a driver library, without an open pull request, and a valid id.
std::optional<std::string> should_mark(bool agent_self, bool driver_lib, const std::string& session_id, bool open_pr);

/// "PR {number} open" while the session's work may still be needed: the node's
/// recorded pull request unless it merged, else the checkout branch's open pull
/// request; "pr state unread; treating as open" when that cannot be read. None
/// when no pull request is open.
std::optional<std::string> open_pr_label(const paths::AgentsHome& home, const std::optional<std::string>& node,
                                         const std::filesystem::path& cwd);

}  // namespace jiv::terminal_stop
