#pragma once
// The full-text index of backlog nodes: the FTS5 table `nodes_fts` over the
// title, slug and description of `nodes` (external content, so it holds only
// the index), kept in step by triggers. The set-up and the v4 rebuild make it;
// the node search (graph/search) reads it.

#include "base/result/result.h"
#include "graph/db/db_error.h"
#include "store/store_conn/store_conn.h"

namespace jiv::backlog::search_index {

/// Creates the index and its three triggers; a new index is filled from the existing nodes.
Result<void, DbError> ensure_table(store_conn::Conn& conn);
/// Re-reads every `nodes` row into the index.
Result<void, DbError> rebuild(store_conn::Conn& conn);

}  // namespace jiv::backlog::search_index
