#pragma once
// Recovering a session the registry does not know from the harnesses' own
// session stores (Claude's projects directory, Codex's rollout files).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "client/verbs/client_verbs.h"

namespace jiv::lifecycle_child {

using Json = json_text::Json;

/// Why a token could not be healed safely.
struct HealError {
  std::string text;

  std::string message() const { return text; }
};

/// The registry row (a JSON object) minted for the one session that `token` (a
/// full session id or its 8-hex handle) names in the harness stores; nothing when
/// no store knows it; an error when several sessions answer. Without
/// `cross_project` only the sessions of `project` (else the current directory)
/// count. `registry` is the registry the row is meant for; nothing is written.
Result<std::optional<Json>, HealError> heal_token(std::string_view token, const std::filesystem::path& registry,
                                                  bool cross_project,
                                                  const std::optional<std::filesystem::path>& project = std::nullopt);

/// Gives a healed Claude row that lost its route (no route settings path and no launch
/// account) the route its session last ran under, when one is found and recorded for
/// the session in `registry`; any doubt leaves the row as it is.
void recover_onto_healed_row(Json& row, const std::filesystem::path& registry);

/// `heal_token` in the shape the client verbs' lookup takes its healer.
client_verbs::Healer token_healer();

}  // namespace jiv::lifecycle_child
