#pragma once
// Row sets kept for reuse instead of freed. A whole-set mutation hands its
// caller every row of the graph, and the next one copies every row again:
// freeing and allocating each row's few dozen heap blocks costs a large share
// of both. A spent row set is kept here, and the next copy is written into
// it, reusing its strings', lists' and objects' storage.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "graph/store/graph_store.h"

namespace jiv::graph_store {
struct PriorStatuses;
}  // namespace jiv::graph_store

namespace jiv::backlog::model {
struct Node;
}  // namespace jiv::backlog::model

namespace jiv::graph_store::spare_rows {

/// Keeps `rows` for a later `take` when they are a graph's worth and none are
/// kept yet; else frees them, a graph's worth on a thread of its own.
void keep(Rows&& rows);

/// Frees `rows`, a graph's worth on a thread of its own, so that the caller
/// need not wait for it; a small set is freed here.
void let_go(Rows&& rows);

/// Lets go of `rows`: when no one else holds them, they are freed as `let_go` frees them.
void let_go(std::shared_ptr<const Rows>&& rows);

/// Lets go of the prior statuses: when no one else holds them (the rows no
/// copy keeps, a fresh process's), a graph's worth is freed on a thread of its own.
void let_go(std::shared_ptr<const PriorStatuses>&& prior);

/// Frees the nodes as `let_go` frees rows: what a graph's worth of nodes
/// still holds once encoded (their lists and objects) is freed beside the caller.
void let_go(std::vector<std::unique_ptr<backlog::model::Node>>&& nodes);
/// The kept rows, taken out (empty when none are kept).
Rows take();

/// Drops the kept rows.
void clear();

/// Makes `dst` equal to `src` (the same value, and each object's members in
/// `src`'s order), reusing what storage `dst` already holds: strings are
/// assigned over, lists resized, an object's members matched by key.
/// `room` more members are reserved in an object at the top.
void assign(Json& dst, const Json& src, size_t room = 0);

/// `assign` of the object `src` with its members laid out in the order
/// `places` gives: the k-th member of `dst` is `src`'s member at `places[k]`
/// (a place for each member, each once).
void assign_in_order(Json& dst, const Json& src, const std::uint32_t* places, size_t room = 0);

}  // namespace jiv::graph_store::spare_rows
