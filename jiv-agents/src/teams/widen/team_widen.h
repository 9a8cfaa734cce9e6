#pragma once
// A lead's edit of its own team scope over epics: granted with the epics added
// and dropped and the grantor to stamp, or refused with a hint naming the fix.
// The caller applies a grant; nothing here writes.

#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::team_widen {

/// {"widen", "added", "dropped", "grantor", "hint"} for a grant, the same
/// without "grantor" for a refusal; a "team-widen: …" error for a bad request.
Result<json_text::Json, std::string> resolve(const json_text::Json& request);

/// The scope's ids split at ",", trimmed, empty ones dropped, in order.
std::vector<std::string> split_scope(std::string_view scope);

}  // namespace jiv::team_widen
