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
/// legacy `entries`), validated and with their aliases backfilled; read through
/// the store, holding no lock afterwards. Rows a newer writer added that this
/// build cannot represent are left out (and named on stderr) rather than fatal.
Result<std::vector<Json>, LoadError> load_registry_entries(const std::filesystem::path& registry);

/// The same operation under its second name.
Result<std::vector<Json>, LoadError> read_registry_entries(const std::filesystem::path& registry);

/// The rows of a registry document already read from `registry` (named in the warnings).
Result<std::vector<Json>, LoadError> entries_of_document(const Json& doc, const std::filesystem::path& registry);

/// True for a value that is a non-empty string equal to its own Unicode lower case
/// and free of Unicode white space.
bool is_identity_token(const Json* value);

/// Fills a row's harness and session-id aliases and folds the legacy
/// `claude_short_id` into `short_id`; `legacy` for documents of schema below 15.
void backfill_row_aliases(Json& row, bool legacy);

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
