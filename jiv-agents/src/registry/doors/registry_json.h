#pragma once
// `registry-json`: a reduced view of every registry row for outside readers, one
// line of JSON in Python's layout. Also the loader of registry rows as plain JSON
// objects that the doors share.

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "home/paths/paths.h"

namespace jiv::registry_json {

using Json = json_text::Json;

/// Runs the verb with the words after it and the agents home; returns the exit code.
int run_registry_json(std::span<const std::string> rest, const paths::AgentsHome& home);

/// The answer {"agents": [...]} for the loaded rows; reads the clock and nothing else.
Json registry_json_logic(const std::vector<Json>& rows);

/// The same, with the clock given (seconds since the epoch).
Json registry_json_logic_at(const std::vector<Json>& rows, uint64_t now_secs);

/// Why the registry's rows could not be loaded.
struct LoadError {
  std::string text;

  std::string message() const { return text; }
};

/// The registry's rows as JSON objects in stored order (from `agents`, else the
/// legacy `entries`), with harness and session-id aliases backfilled; read
/// through the store, holding no lock afterwards.
Result<std::vector<Json>, LoadError> load_registry_entries(const std::filesystem::path& registry);

/// The id a row's session is resumed by: `short_id` for claude, `harness_session_id`
/// for agy, codex, gemini, opencode and cursor-agent, else `harness_session_id` text.
std::string resume_session_id(const Json& row, const std::string& harness);

/// True when a row has ended for good: status "permanent_dead", "orphaned",
/// "exited" or "failed". Mail is addressed to none of them.
bool row_terminal(const Json& row);

/// "never-measured", "fresh" or "stale" for a row's liveness and its measurement time.
std::string served_liveness_basis(const std::optional<std::string>& liveness,
                                  const std::optional<std::string>& measured_at, uint64_t now_secs);

}  // namespace jiv::registry_json
