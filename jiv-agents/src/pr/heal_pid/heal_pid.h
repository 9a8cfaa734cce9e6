#pragma once
// The heal runs alive now, read from the pid files heal runs leave ("pr-heal.*.pid"
// in the heal events directory and its "heal" subdirectory).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace jiv::heal_pid {

/// A pid file's content for `pid`: the id and, when it can be read, the
/// process's start time, so that a pid the kernel hands to another process
/// later is never taken for the heal run that wrote the file.
std::string record_text(std::uint32_t pid);

/// What a pid file says: the id, and the start time when one was recorded.
struct Record {
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> start;
};

/// The record of a pid file's text: a decimal id (an optional "+"), then
/// optionally white space and a decimal start time; white space around.
/// Anything else is no record.
std::optional<Record> parse_record(std::string_view text);

/// The live heal process ids, ascending; stale pid files are deleted. A pid
/// with a recorded start time is live only while that process runs; one
/// without is live when `ps` shows "pr-heal" or "jiv-agents" in its command.
/// Never fails.
std::vector<std::uint32_t> live_pids(const std::filesystem::path& dir, const std::string& ps = "ps");

}  // namespace jiv::heal_pid
