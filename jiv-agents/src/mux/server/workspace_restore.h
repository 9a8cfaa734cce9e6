#pragma once
// What the workspace restore verb does after its rows are decided: each member
// resumed into a new pane has its registry row rebound to that pane by the
// agents' `pane-rebind`, and the child's answer is folded into the row.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mux/server/restore_route_gate.h"

namespace jiv::mux_server::restore_verb {

/// One resumed member's rebind: its session now runs in `pane` of `mux_session` as `pid`.
struct RebindJob {
  std::string name, harness, session, mux_session;
  uint64_t pane = 0;
  uint32_t pid = 0;
};

/// Runs `program pane-rebind ...` for the job (8 s at most) and words its answer as the row's note.
std::string rebind_note(const std::string& program, const RebindJob& job);

/// Adds each member's note to its row's notice, with the Codex prompt hint on a Codex row.
void fold_rebind_notes(std::vector<restore_route_gate::RestoreRow>& rows,
                       const std::map<std::string, std::string>& notes);

}  // namespace jiv::mux_server::restore_verb
