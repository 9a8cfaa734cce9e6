#pragma once
// The team a lead command speaks for: the scope it was given, or the scope of
// the registry row of the session that runs it.

#include <filesystem>
#include <optional>
#include <string>

#include "base/result/result.h"

namespace jiv::lead_verdict_inputs {

/// `scope` trimmed and made canonical; without one, the canonical `role_scope`
/// of the caller's live registry row in `registry`. Fails with the one message
/// the caller prints.
Result<std::string, std::string> resolve_scope(const std::optional<std::string>& scope,
                                               const std::filesystem::path& registry);

}  // namespace jiv::lead_verdict_inputs
