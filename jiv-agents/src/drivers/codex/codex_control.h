#pragma once
// A control connection to one Codex thread: attach by resuming the thread on the
// shared app-server daemon, keep a lead's native goal active, and compact the
// thread's context with proof that the compaction finished.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "drivers/codex/codex_goal.h"
#include "drivers/codex/codex_thread.h"

namespace jiv::codex_thread {

/// How long the control connect may take.
inline constexpr std::chrono::seconds kControlConnectLimit{10};
/// How long a compaction may run before its proof arrives.
inline constexpr std::chrono::seconds kCompactLimit{600};

/// Makes sure the daemon runs, connects within 10 s and resumes `session_id`
/// (request id 1, turns excluded, `cwd` given); the thread must come back under
/// the same id. Every failure but the request's own is a protocol error.
Result<CodexThread, ThreadDriverError> resume_for_control(const std::filesystem::path& cwd,
                                                          std::string_view session_id);

/// Reads the goal and refuses a foreign objective or a status past Paused; no goal
/// or a paused one is set active under the lead objective (a paused goal must keep
/// its usage); an active lead goal is left as it is.
Result<NativeGoal, ThreadDriverError> ensure_lead_goal_typed(CodexThread& t, std::string_view scope,
                                                             std::string_view continuation_owner);

/// Checks a compaction receipt against the thread id: the receipt, or the check's
/// diagnostic text.
using CompactionVerifier = std::function<Result<Json, std::string>(const Json& receipt, std::string_view thread_id)>;

/// Starts a compaction of the attached thread and waits (600 s at most) for its
/// proof: a "thread/compacted" event, or, once the reply came, the completion of
/// an item this connection saw start. The proof passes `verify` before it is returned.
Result<Json, ThreadDriverError> compact(CodexThread& t, const CompactionVerifier& verify);

}  // namespace jiv::codex_thread
