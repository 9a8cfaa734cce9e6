#pragma once
// Claude's own session records (the sessions directory of each configuration
// directory): a background job's session id, why an ask found no live session
// for it, and which live process provably holds a session.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "drivers/claude/ask_outcome.h"
#include "drivers/claude/claude_home.h"

namespace jiv::claude_sessions {

/// The session id of background job `short_id`: a record with a messaging socket
/// wins, else the first record visited.
std::optional<std::string> resolve_session_uuid(const claude_ask::ClaudeHome& home, const std::string& short_id);

/// As `resolve_session_uuid`, tried up to 6 times 300 ms apart while the record
/// has not appeared; an empty id answers nothing at once.
std::optional<std::string> resolve_session_uuid_at_spawn(const claude_ask::ClaudeHome& home,
                                                         const std::string& short_id);

/// The session ids of the jobs found, by short id.
std::map<std::string, std::string> resolve_session_uuids(const claude_ask::ClaudeHome& home,
                                                         const std::vector<std::string>& short_ids);

/// SocketNull when a record of the job names no messaging socket, else NotFound.
claude_ask::UnreachableReason classify_orphan_reason(const claude_ask::ClaudeHome& home, const std::string& short_id);

/// Whether a live process provably holds a session.
struct HolderAnswer {
  struct Held {
    std::string message;
    std::optional<std::uint32_t> pid;
    bool proven = true;
  };
  struct NotHeld {
    std::string message;
  };
  /// Nothing proven either way.
  struct Undetermined {
    std::string message;
  };
  std::variant<Held, NotHeld, Undetermined> v;
  const std::string& message() const;
};

/// Process id to start time in milliseconds since the epoch; none when gone.
using StartTimeFn = std::function<std::optional<std::int64_t>(std::int64_t pid)>;

/// Which live process, proven by pid and start time, holds `session_id`.
HolderAnswer session_record_holder(const std::vector<std::filesystem::path>& sessions_dirs,
                                   const std::string& session_id, const StartTimeFn& start_time);

/// The holder answers of `session_ids` as one JSON object keyed by session id.
std::string holder_action_line(const std::vector<std::string>& session_ids);

/// Prints `holder_action_line` and a newline on stdout; the exit code, always 0.
int run_holder_action(const std::vector<std::string>& session_ids);

}  // namespace jiv::claude_sessions
