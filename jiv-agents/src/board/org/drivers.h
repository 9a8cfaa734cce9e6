#pragma once
// Which running agent drives which node, read from the registry and the graph's
// session rows, and the claim times the blocked-child read compares against.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "registry/row/registry_entry.h"

namespace jiv::org_board {

/// Node id (the key after "node:", empty for the bare prefix) to the claim's
/// integer `acquired_at`; rows without either are left out, the later row wins.
std::map<std::string, std::int64_t> claim_acquired_at_by_node(const json_text::Json& claim_rows);

/// Session id (as written) to the node its session works on: a session open on
/// a node first, else a closed one on a node with a pull request. Done and
/// superseded nodes and "ship" sessions never map; the first node wins.
std::map<std::string, std::string> graph_session_nodes(const std::vector<json_text::Json>& graph_rows);

/// Agent name to its harness session id, else its name; the first row of a name wins.
std::map<std::string, std::string> driver_token_map(const std::vector<state::RegistryEntry>& rows);

/// {name, node, token} of every running agent with a node, or whose session
/// the session node map binds, in registry order.
std::vector<json_text::Json> read_driver_rows(const std::vector<state::RegistryEntry>& rows,
                                              const std::map<std::string, std::string>& session_nodes);

/// The registry's rows under `home`, or "registry unreadable: ...".
Result<std::vector<state::RegistryEntry>, std::string> read_registry_rows(const std::filesystem::path& home);

}  // namespace jiv::org_board
