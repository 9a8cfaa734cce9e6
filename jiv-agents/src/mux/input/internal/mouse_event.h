#pragma once
// The small questions every mouse handler asks of one event.

#include "mux/view/popup.h"
#include "mux/wire/records.h"

namespace jiv::client {

// The names are long on purpose: the sources of an area are compiled together,
// so a short name here would meet a neighbour's.
using MouseK = proto::MouseKind::Kind;
using MouseB = proto::MouseButton;

/// Whether the event is of kind `k` with button `b` (the left one unless said).
inline bool is_event(const proto::MouseEvent& e, MouseK k, MouseB b = MouseB::Left) {
  return e.kind.kind == k && e.kind.button == b;
}
/// Whether the event is a wheel step either way.
inline bool is_wheel_event(const proto::MouseEvent& e) {
  return e.kind.kind == MouseK::WheelUp || e.kind.kind == MouseK::WheelDown;
}
/// A menu anchored where the event happened.
inline popup::PopupAnchor::At anchor_at(const proto::MouseEvent& e) { return popup::PopupAnchor::At{e.row, e.col}; }

}  // namespace jiv::client
