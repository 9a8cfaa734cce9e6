#include "backlog/gates/install.h"

#include "backlog/gates/done_evidence.h"
#include "backlog/gates/epic_cap.h"
#include "backlog/gates/idea_cap.h"
#include "backlog/gates/title_gate.h"

namespace jiv::backlog::gates {

namespace gs = graph_store;

void install() {
  auto& g = gs::write_gates();
  // A row equal to its stored twin can neither newly leak a title nor newly
  // close, so these two judge the moved rows alone.
  auto alone = [](const gs::Rows&, const gs::Rows&) { return gs::MovedRows::alone; };
  g.title_gate = &title_gate::enforce_title_gate;
  g.title_gate_moved = alone;
  g.done_evidence = &done_evidence::enforce;
  g.done_evidence_moved = alone;
  // The caps count whole rows, but only a moved row can give an epic a new
  // child or a scope a new idea: a write whose moved rows are known and hold
  // no such row passes them without a count or a read of the settings.
  g.epic_cap = [](const std::filesystem::path& graph_path, const gs::Rows& stored, const gs::Rows& rows) {
    return epic_cap::enforce(stored, rows, epic_cap::configured_cap(graph_path));
  };
  g.epic_cap_moved = [](const gs::Rows& twins, const gs::Rows& moved) {
    return epic_cap::moved_rows_can_trip(twins, moved) ? gs::MovedRows::whole : gs::MovedRows::passes;
  };
  g.idea_cap = [](const std::filesystem::path& graph_path, const gs::Rows& stored, const gs::Rows& rows) {
    return idea_cap::enforce(stored, rows, idea_cap::configured_cap(graph_path).first);
  };
  g.idea_cap_moved = [](const gs::Rows& twins, const gs::Rows& moved) {
    return idea_cap::moved_rows_can_trip(twins, moved) ? gs::MovedRows::whole : gs::MovedRows::passes;
  };
}

}  // namespace jiv::backlog::gates
