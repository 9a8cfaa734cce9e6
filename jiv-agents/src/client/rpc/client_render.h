#pragma once
// The list views of the `list` verb (a table for people, a JSON document for
// programs), the live sessions the front end discovers beside the registry, and
// the small cell helpers both use.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::client_render {

using Json = json_text::Json;

/// A cell cut to `width` characters, with an ellipsis when it was longer (width > 1).
std::string truncate_cell(const std::string& text, size_t width);

/// The age of an RFC 3339 stamp at `now`: "never" without a stamp, "?" when it does not parse.
std::string render_checked(const std::optional<std::string>& stamp, std::chrono::system_clock::time_point now);

/// Whole seconds as "59s", "1m", "23h", "1d" (a negative value counts as 0).
std::string format_age_secs(int64_t secs);

/// The table text (ends with a newline) of the agents, discovered sessions and retired sessions.
std::string render_list_table(const Json& agents, const std::vector<Json>& discovered,
                              std::optional<uint64_t> probe_asked, std::optional<uint64_t> probe_answered,
                              const Json& retired);

/// The JSON document of the list, indented by two spaces.
std::string render_list_json(const Json& agents, const Json& filters, const Json& fields_omitted,
                             const std::vector<Json>& discovered, std::optional<uint64_t> probe_asked,
                             std::optional<uint64_t> probe_answered, const std::optional<Json>& codex_loaded,
                             const Json& retired);

/// Live sessions the front end reports beside the registry, filtered; empty on any failure.
std::vector<Json> fetch_discovered_sessions(const std::optional<std::string>& cwd,
                                            const std::optional<std::string>& provider,
                                            const std::optional<std::string>& status,
                                            const std::optional<std::string>& progress);

}  // namespace jiv::client_render
