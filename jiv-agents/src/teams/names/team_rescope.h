#pragma once
// A team following its lead to a new scope: the record move and the holder's
// name at the new scope, answered as one JSON object for the spawn overlay.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "teams/names/team_store.h"

namespace jiv::team_names {

/// Moves the record of `old_scope` to `new_scope`; true when a record moved.
/// A record with a holder moves only for that holder's session.
Result<bool, std::string> carry_rescope(const std::filesystem::path& store, const std::string& old_scope,
                                        const std::string& new_scope, const std::string& session, uint32_t level,
                                        std::chrono::milliseconds lock_wait = kStoreLockWait);

}  // namespace jiv::team_names

namespace jiv::team_rescope {

/// {"carried", "name", "reason"} against the agents home's store; a refusal only for a bad request.
Result<json_text::Json, std::string> resolve(const json_text::Json& request);

/// The same against an explicit team_names.json.
Result<json_text::Json, std::string> resolve_at(const json_text::Json& request, const std::filesystem::path& store,
                                                std::chrono::milliseconds lock_wait = team_names::kStoreLockWait);

}  // namespace jiv::team_rescope
