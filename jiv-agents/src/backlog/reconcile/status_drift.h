#pragma once
// Status drift: the nodes whose stored status differs from what a fresh
// derivation from their fields and plan rungs gives now. It reads a copy and
// changes nothing.

#include <string>
#include <tuple>
#include <vector>

#include "graph/store/graph_store.h"

namespace jiv::backlog::reconcile {

/// (node id, stored status, recomputed status), by node id in byte order. A
/// node blocked with named blockers is never drift.
std::vector<std::tuple<std::string, std::string, std::string>> status_drift(const graph_store::Rows& rows);

}  // namespace jiv::backlog::reconcile
