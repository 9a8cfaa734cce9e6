#include "resume/wake/terminal_stop.h"

#include "os/atomic_file/atomic_file.h"

namespace jiv::terminal_stop {

bool is_marker_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

Result<std::filesystem::path, std::string> write_marker(const std::filesystem::path& agents_home,
                                                        const std::string& session_id, const std::string& content) {
  // The id becomes a file name: anything else could name a path outside the directory.
  if (!is_marker_id(session_id)) return Err("refusing to write terminal-stop marker for invalid uuid: " + session_id);
  auto path = agents_home / "terminal-stop" / session_id;
  auto written = atomic_file::write_file_atomic(path, content);
  if (!written) return Err(written.error().text);
  return path;
}

std::optional<std::string> should_mark(bool agent_self, bool driver_lib, const std::string& session_id, bool open_pr) {
  if (!agent_self || driver_lib || open_pr || !is_marker_id(session_id)) return std::nullopt;
  return session_id;
}

}  // namespace jiv::terminal_stop
