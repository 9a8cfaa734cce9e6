#pragma once
// Board inputs for the queue tests: every source read, each value of the type
// its queues expect, so a test sets only what it is about.

#include "board/queues/board.h"

namespace jiv::org_board::queues::testing {

inline BoardInputs all_read(json_text::Json outstanding = json_text::Json::object()) {
  BoardInputs in;
  in.repo_root = "/work/repo";
  for (SourceRead* r : {&in.ready, &in.claims, &in.worked, &in.claimed_nodes, &in.drivers, &in.prs, &in.pr_nodes,
                        &in.pr_gates, &in.needs, &in.fleet_tasks, &in.lane, &in.undispatched_rows, &in.blocked,
                        &in.stranded})
    *r = SourceRead::read(json_text::Json::array());
  in.outstanding = SourceRead::read(std::move(outstanding));
  in.graph_rows = std::vector<json_text::Json>{};
  return in;
}

}  // namespace jiv::org_board::queues::testing
