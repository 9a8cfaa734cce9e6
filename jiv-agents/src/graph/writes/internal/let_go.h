#pragma once
// Letting go of a finished write's row set.

#include "graph/store/graph_store.h"

namespace jiv::backlog::writes_internal {

/// Frees `rows` on a thread of its own when they are a whole graph's worth:
/// freeing thousands of rows costs a sizeable share of the write that made
/// them, and a write that only reports on its outcome need not wait for it.
/// Small sets, and any when no thread can be had, are freed here.
void let_go(graph_store::Rows&& rows);

/// `let_go` of the rows a write's outcome carries, when it carries any.
template <typename E>
void let_go(Result<std::optional<graph_store::MutateOutcome>, E>& out) {
  if (out && out->has_value()) let_go(std::move((*out)->rows));
}

}  // namespace jiv::backlog::writes_internal
