#pragma once
// The identity a test's claim commands see: the machine running the tests may
// itself be inside a harness session, so every identity variable is removed and
// only the canonical pair a test asks for is set.

#include <map>
#include <optional>
#include <string>

#include "registry/identity/session_ambient.h"

namespace jiv::claim_verbs::testing {

/// Variables for an EnvScope: no session markers, and JIV_HARNESS_NAME and
/// JIV_HARNESS_SESSION_ID set to `harness` and `session` (removed when none).
inline std::map<std::string, std::optional<std::string>> identity_env(std::optional<std::string> harness = {},
                                                                      std::optional<std::string> session = {}) {
  std::map<std::string, std::optional<std::string>> e;
  for (const auto& row : spawn_context::kSessionMarkers) e[row.variable] = std::nullopt;
  for (const char* v :
       {"TARGET_SESSION_ID", "CLAUDECODE_SESSION_ID", "HERMES_SESSION_ID", "CODEX_COMPANION_SESSION_ID"})
    e[v] = std::nullopt;
  e["JIV_HARNESS_NAME"] = std::move(harness);
  e["JIV_HARNESS_SESSION_ID"] = std::move(session);
  return e;
}

}  // namespace jiv::claim_verbs::testing
