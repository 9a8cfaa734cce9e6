#pragma once
// The tracker door: a request object in, an answer object out, every problem
// an error answer; and which backend a request is served by.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tracker/core/tracker.h"

namespace jiv::tracker {

/// The explicit name unchanged (an empty one too), else the backend setting
/// (`JIV_TRACKER_BACKEND` as set when not blank), else "graph".
std::string backend_name(const std::optional<std::string>& explicit_name);

/// The backend of that name ("graph", "github" or "linear", exactly), or
/// Invalid "unknown tracker backend: {name}. Available: graph, github, linear".
Result<std::unique_ptr<Tracker>, TrackerError> backend(std::string_view name);

/// The answer to one request: {"node"}, {"closed"}, {"candidates"}, the
/// snapshot answer, or an error answer ({"error"} or {"not_found": true}).
Json run_door(const Json& request);

}  // namespace jiv::tracker
