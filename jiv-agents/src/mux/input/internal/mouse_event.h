#pragma once
// The small questions every mouse handler asks of one event.

#include "mux/view/popup.h"
#include "mux/wire/records.h"

namespace jiv::client::mouse_event {

using K = proto::MouseKind::Kind;
using B = proto::MouseButton;

/// Whether the event is of kind `k` with button `b` (the left one unless said).
inline bool is(const proto::MouseEvent& e, K k, B b = B::Left) { return e.kind.kind == k && e.kind.button == b; }
/// Whether the event is a wheel step either way.
inline bool is_wheel(const proto::MouseEvent& e) { return e.kind.kind == K::WheelUp || e.kind.kind == K::WheelDown; }
/// A menu anchored where the event happened.
inline popup::PopupAnchor::At at(const proto::MouseEvent& e) { return popup::PopupAnchor::At{e.row, e.col}; }

}  // namespace jiv::client::mouse_event
