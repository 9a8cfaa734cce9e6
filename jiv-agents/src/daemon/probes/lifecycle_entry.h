#pragma once
// The one registry row a lifecycle request (stop, rm) names: by name, canonical
// handle, transport short id or full session id, healing a stale session token
// from the harness stores; and, for a stop, the removed session a tombstone
// still remembers when no registry row answers.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "registry/row/registry_doc.h"

namespace jiv::daemon::lifecycle {

/// The accepted-forms text every resolution refusal ends with.
inline constexpr std::string_view kAcceptedForms =
    "accepted forms: name, canonical handle, transport short id, or full session id";

/// Resolves `identity` among the registry's rows. With `tombstones`, a token no
/// row answers is looked up among the removal tombstones beside the registry and
/// resolves to a row rebuilt from the newest one (status orphaned, created now):
/// a live row always wins over a tombstone, so a new agent that took a removed
/// agent's name is the one a stop reaches. The error is the refusal text.
Result<state::RegistryEntry, std::string> entry_for_lifecycle(std::string_view identity,
                                                              const std::filesystem::path& registry,
                                                              const state::Registry& doc, bool cross_project,
                                                              bool tombstones);

}  // namespace jiv::daemon::lifecycle
