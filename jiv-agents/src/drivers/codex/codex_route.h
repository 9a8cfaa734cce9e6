#pragma once
// Codex model routes: a provider named in `model_routing.providers.<name>` turned
// into `-c` configuration arguments and the child's environment, the route a
// registry row recorded at launch rebuilt, and the resume check that refuses to
// relaunch a routed row on Codex's default provider.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::codex_route {

using Json = nlohmann::ordered_json;

struct CodexRoute {
  std::string provider_id;
  std::string model;
  std::string env_key;                                   ///< the variable that carries the API key
  std::vector<std::string> config_args;                  ///< six words: three "-c" pairs
  std::vector<std::pair<std::string, std::string>> env;  ///< the key, then JIV_ROUTE_PROVIDER

  /// `env` with the key's value shown as "<from config>", for display.
  std::vector<std::pair<std::string, std::string>> env_masked() const;
};

struct CodexRouteError {
  enum class Kind { Unrouted, Refused };
  Kind kind = Kind::Refused;
  std::string text;
  std::string message() const { return text; }
};

Result<CodexRoute, CodexRouteError> resolve_codex_route(const std::filesystem::path& project_dir,
                                                        const std::string& provider, const std::string& model);

/// Not routed (nothing), the trimmed (provider id, model), or why the route cannot be rebuilt.
using RowIdentity = std::variant<std::monostate, std::pair<std::string, std::string>, std::string>;
RowIdentity row_route_identity(const std::optional<std::string>& harness,
                               const std::optional<std::string>& route_provider_id,
                               const std::optional<std::string>& model_name);

/// Not routed (nothing), the rebuilt route, or the message.
using RowRoute = std::variant<std::monostate, CodexRoute, std::string>;
RowRoute resolve_row_route(const Json& row, const std::filesystem::path& project_dir);

/// Inserts the route's arguments after the program name (`argv` is not empty).
void splice_route(std::vector<std::string>& argv, const CodexRoute& route);

/// Not a Codex row, or the row's route result (a route already spliced into `argv`).
struct NotCodex {};
using ResumeRoute = std::variant<NotCodex, RowRoute>;
ResumeRoute resume_route(const std::string& harness, const Json& row, const std::filesystem::path& project_dir,
                         std::vector<std::string>& argv);

/// True when the resume must be refused; prints its notice on standard error.
bool resume_verdict(const ResumeRoute& result, const Json& row, const std::string& agent_name);

}  // namespace jiv::codex_route
