#include "mux/backlog_board/node_detail.h"

namespace jiv::client::node_detail {

std::vector<Sel> sel_list(const backlog_model::NodeView& v) {
  std::vector<Sel> out;
  // The pane draws its rows in this same order, so an index names the row it marks.
  for (const auto* links : {&v.parent, &v.children, &v.contained, &v.blocked_by, &v.blocks, &v.related})
    for (const auto& l : *links) out.emplace_back(SelLink{l.id});
  for (size_t i = 0; i < v.sessions.size(); ++i) out.emplace_back(SelSession{i});
  return out;
}

}  // namespace jiv::client::node_detail
