#pragma once
// The Codex session index lines of a removed session, captured before the
// harness cascade deletes them, so that a removal that does not go through can
// put them back.

#include <string>
#include <vector>

#include "registry/row/registry_entry.h"

namespace jiv::daemon::rm_codex_rollback {

/// The captured lines, in file order, without their line ends.
struct CodexIndexCapture {
  std::vector<std::string> lines;

  /// The session's lines of `session_index.jsonl` in the Codex home, for a Codex
  /// row with a `harness_session_id`; empty on any doubt.
  static CodexIndexCapture before_cascade(const state::RegistryEntry& row);
  /// The captured lines that occur nowhere in `current`, in capture order.
  std::vector<std::string> restore_inner(const std::string& current) const;
  /// Appends the captured lines that are missing from the index, under the
  /// index's lock; a failure is one line on standard error.
  void restore() const;
};

/// The lines of `text` that belong to `session_id`.
std::vector<std::string> read_matching_lines(const std::string& text, const std::string& session_id);

}  // namespace jiv::daemon::rm_codex_rollback
