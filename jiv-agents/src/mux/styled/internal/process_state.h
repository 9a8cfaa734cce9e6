#pragma once
// The styled painters' per-thread state: the node links of the frame being
// composed and of the last complete one. Only the client's UI thread paints and
// resolves clicks, so each thread keeping its own needs no lock.

#include <optional>
#include <vector>

#include "mux/styled/paint.h"

namespace jiv::client::backlog_style::internal {

/// The spans of the frame being composed; absent while no frame collects, so a
/// painter outside a composition (a test, a one-off render) records nothing.
inline thread_local std::optional<std::vector<NodeSpan>> t_node_spans;
/// The spans of the last complete frame: a click is resolved against what the
/// operator saw, never against a frame half painted.
inline thread_local std::vector<NodeSpan> t_painted;

}  // namespace jiv::client::backlog_style::internal
