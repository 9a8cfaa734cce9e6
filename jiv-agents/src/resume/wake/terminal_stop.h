#pragma once
// Terminal-stop markers: a session that ended for good leaves a file named
// after its id in the agents home's terminal-stop directory, holding the reason.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"

namespace jiv::terminal_stop {

/// True for 1 to 64 characters of hexadecimal digits and "-": the only names a marker file takes.
bool is_marker_id(std::string_view id);

/// Writes the marker of `session_id` with `content`; its path. Refuses an id
/// that is no marker name with "refusing to write terminal-stop marker for invalid uuid: {}".
Result<std::filesystem::path, std::string> write_marker(const std::filesystem::path& agents_home,
                                                        const std::string& session_id, const std::string& content);

/// The id to mark: only for an agent's own session (`JIV_AGENT_SELF` set), not
/// under a driver library, without an open pull request, and a valid id.
std::optional<std::string> should_mark(bool agent_self, bool driver_lib, const std::string& session_id, bool open_pr);

}  // namespace jiv::terminal_stop
