#pragma once
// The ready board's door: how a `ready` request's parameters become the
// selection's options, where its claimed set comes from (refusing when the
// live claims cannot be read), the live claim overlay every read answer
// carries, and edge settling over a caller's rows.

#include "graph/keeper_serve/store_state.h"

namespace jiv::graph_keeper {

/// The `ready` method.
Out<Json> handle_ready(StoreState& st, const Json& params);
/// The `settle_edges` method.
Out<Json> handle_settle_edges(const Json& params);
/// Writes each live `node:` claim into its row; rows stay as they are when
/// the claims cannot be read.
void overlay_work_claim_statuses(Rows& rows);

}  // namespace jiv::graph_keeper
