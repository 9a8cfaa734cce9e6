// Which agent a pane shows, as the human-input rows name it: the registry row
// bound to the pane, else none ("shell", unresolved). A pane nothing ties to an
// agent still gets its row.
#include <nlohmann/json.hpp>

#include "mux/agents/row_table.h"
#include "mux/server/core.h"
#include "mux/server/human_input.h"

namespace jiv::mux_server {

nlohmann::ordered_json Core::witness_row(uint64_t pane, std::string_view kind) const {
  human_input::Witness w;
  w.mux_session = session_;
  w.pane = pane;
  w.via = "shell";
  w.resolution = "unresolved";
  const auto bound = mux_agents::row_table::bind_agent_to_pane(
      agent_rows_, session_, pane, members_.attach_panes,
      [this](const mux_agents::RegistryAgent& a) { return worker_pane_for_agent(a); });
  // This server keeps no portal seats, so a pane no row is bound to shows no agent.
  if (bound) {
    const auto& row = agent_rows_[*bound];
    w.via = "pane";
    w.resolution = "ok";
    w.harness_session = row.harness_session_id ? row.harness_session_id : row.jiv_id;
    w.harness = row.harness;
    w.jiv_id = row.jiv_id;
  }
  return kind == "operator_submit" ? human_input::submit_row(w) : human_input::typing_row(w);
}

}  // namespace jiv::mux_server
