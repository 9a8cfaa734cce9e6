#pragma once
// What a stream lane leaves for the rest of the system when it ends: one
// `agent_exited` event in the home's journal and one registry change.

#include <optional>
#include <string>
#include <string_view>

#include "worker/stream/stream_worker.h"

namespace jiv::stream_worker {

/// "child_exited", "shutdown" or "idle-release".
enum class ExitReason { child_exited, shutdown, idle_release };
std::string_view reason_word(ExitReason r);

/// Journals the end and changes the agent's registry rows: removed after an
/// idle release, else the first row marked exited (shutdown) or orphaned.
void write_exit_records(const StreamWorkerConfig& config, ExitReason reason, std::optional<int> exit_code,
                        const std::string& stderr_tail);

}  // namespace jiv::stream_worker
