/*
 * Judges one row's references and one label text without changing either, and passes the status
 * lookup on to status_word.
 */
#include "registry/row/row_guards.h"

#include "base/json_text/json_text.h"

namespace jiv::state {

Result<void, StateError> validate_single_live_ref(const RegistryEntry& row) {
  // A row with no reference at all passes too.
  if (row.mux && !row.short_id.empty())
    return Err(StateError::invariant(
        "registry row " + json_text::quote(row.name, false) +
        " carries a mux ref alongside a worker/bg ref; a row holds exactly one live ref (mux XOR worker XOR bg)"));
  return {};
}

bool is_valid_registry_label(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // The ranges are spelled out, so the locale plays no part and each byte of a letter such as
    // "é" is refused.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              (c == '\'' && i > 0);
    if (!ok) return false;
  }
  return true;
}

std::string_view state_file_status_word(AgentStatus s) { return status_word(s); }

}  // namespace jiv::state
