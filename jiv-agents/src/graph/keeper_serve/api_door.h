#pragma once
// The keeper's typed backlog door (store method `api`): the `nodes` page and
// the `version` read, and the node and side-record writes, each request's
// members decoded before anything is read or written.

#include "graph/keeper_serve/store_state.h"

namespace jiv::graph_keeper {

/// The answer to one `api` request, or its refusal.
Out<Json> handle_api(StoreState& st, const Json& params);

}  // namespace jiv::graph_keeper
