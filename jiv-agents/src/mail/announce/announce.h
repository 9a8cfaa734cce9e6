#pragma once
// Announcements to every live session on the mail bus, and the locked append
// every bus writer goes through.

#include <filesystem>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::announce {

/// The bus and registry places an announcement uses.
struct AnnouncePaths {
  std::filesystem::path bus;       ///< messages.jsonl of the bus
  std::filesystem::path registry;  ///< registry.json in the agents home
  std::filesystem::path root;      ///< the agents home's parent (the home itself without one)
  /// The places of the agents home of the environment.
  static AnnouncePaths from_env();
};

/// "jvmail-" and 12 lowercase hex digits from the random source.
std::string new_msg_id();

/// Appends one compact JSON line to the bus under its lock (bounded by
/// JIV_BUS_LOCK_TIMEOUT_SECS, 5 s by default), rotating the file by size first.
Result<void, std::string> append_line_open(const std::filesystem::path& bus, const json_text::Json& line);

/// The bus lines of the retained generations, oldest first, then the live file.
std::vector<json_text::Json> read_bus_segments(const std::filesystem::path& bus);

/// An operator announcement to every live session (24 h, urgent); the new message
/// id, or the refusal text (rate limit, no live recipient, a failed append).
Result<std::string, std::string> announce_all(const std::string& from, const std::string& subject,
                                              const std::string& body, const AnnouncePaths& paths);

/// The same for the agents home of the environment.
Result<std::string, std::string> announce_all(const std::string& from, const std::string& subject,
                                              const std::string& body);

}  // namespace jiv::announce
