#pragma once
// Pending session rows: a record parked on an agent's registry row describing a
// backlog session row still to be opened. `pending-session-row` parks it and
// opens it (as a session row on the agent's node, through the backlog API).

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::pending_session_row {

using Json = json_text::Json;

/// Runs the verb: one JSON request on stdin, one answer line; returns the exit code.
int run(std::span<const std::string> rest);

/// Why a park or an open was refused.
struct RowError {
  std::string text;

  std::string message() const { return text; }
};

/// Parks the request's phase and merge grant on the first row of that name.
Result<Json, RowError> park(const Json& request);

/// Opens the parked record of the named row as a session row on its node.
Result<Json, RowError> open(const Json& request);

/// Removes `pending_session_row` from every row of that name.
Result<void, RowError> clear_park(const std::filesystem::path& registry, const std::string& name);

/// Removes `pending_session_row` from the rows of that name that still hold exactly
/// `expected`, inside one update transaction; a park changed since it was read stays.
Result<void, RowError> clear_park_if(const std::filesystem::path& registry, const std::string& name,
                                     const Json& expected);

/// The registry path: the request's `registry`, else the agents home's registry.json.
/// A request path must lie inside the state root.
Result<std::filesystem::path, RowError> payload_registry(const Json& request);

/// The graph anchor: the request's `graph`, else the state root's placed graph.json.
/// A request path must lie inside the state root.
Result<std::filesystem::path, RowError> payload_graph(const Json& request);

}  // namespace jiv::pending_session_row
