#pragma once
// Aliases folded into registry rows once per reconcile pass: the names the
// session names file gives to sessions, and a default alias built from each
// row's directory and short id.

#include <string>
#include <utility>
#include <vector>

#include "daemon/context/context.h"
#include "registry/row/registry_doc.h"

namespace jiv::session_names_fold {

/// Reads the session names file and folds its names and the default aliases into
/// the registry in one transaction; journals `session_aliases_merged`. Never fails.
void fold_session_names(const paths::AgentsHome& home, const daemon::Emitter& emitter);

/// Adds each (session id or short id, name) pair's name to its row; the count added.
size_t fold_into(state::Registry& registry, const std::vector<std::pair<std::string, std::string>>& pairs);

/// Gives every row without one a "<last cwd component>-<short id>" alias; the count added.
size_t mint_default_aliases(state::Registry& registry);

/// The (session key, trimmed name) pairs of a names document, in document order.
std::vector<std::pair<std::string, std::string>> pairs_of(const json_text::Json& doc);

}  // namespace jiv::session_names_fold
