#pragma once
// The one line a closed run leaves in the journal: how it ended, its task
// counters and the pull request it produced; whether the run already has one;
// and the copy the parent side is asked to take.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace jiv::finalize::run_summary {

/// How long the parent push may run before it is given up.
inline constexpr std::chrono::milliseconds kPushLimit{30000};

/// Counts the run's task events in the project journal (zero when it cannot be
/// read) and appends one `run_summary` to it, and the same line to the global
/// journal when that is another file. Failures are printed, never returned.
void emit_run_summary(const std::filesystem::path& project_events, const std::filesystem::path& global_events,
                      const std::string& run_id, const std::optional<std::string>& node, bool ship,
                      const std::string& reason, const std::optional<std::string>& pr_url);

/// True when the project journal holds a `run_summary` of the run for this
/// reason; false too when the journal cannot be read.
bool run_summary_already_emitted(const std::filesystem::path& project_events, const std::string& run_id,
                                 const std::string& reason);

/// Asks `jiv doctor event push-parent` to pass the summary up; its exit is not
/// looked at, and a run that cannot start or outlives `limit` is printed only.
void push_run_summary_to_parent(const std::string& run_id, const std::optional<std::string>& node,
                                const std::string& reason, std::chrono::milliseconds limit = kPushLimit);

/// Appends one envelope to a journal; a failure is printed with the path.
void append_envelope(const std::filesystem::path& journal, const nlohmann::ordered_json& envelope);

}  // namespace jiv::finalize::run_summary
