#pragma once
// Row guards the daemon's registry writes rely on: a row holds exactly one live
// reference, a requested agent name is a registry label, and the status word an
// agent state file carries. (The live-row count lives with the write guard.)

#include <string>
#include <string_view>

#include "base/result/result.h"
#include "registry/row/registry_doc.h"
#include "registry/row/registry_entry.h"

namespace jiv::state {

/// Fails when the row carries a mux reference and a non-empty short id together.
Result<void, StateError> validate_single_live_ref(const RegistryEntry& row);

/// True for 1 to 64 bytes of ASCII letters, digits, "-", "_", and apostrophes anywhere but first.
bool is_valid_registry_label(std::string_view text);

/// The status as an agent state file writes it: its lower-case stored word.
std::string_view state_file_status_word(AgentStatus s);

}  // namespace jiv::state
