#pragma once
// One change to the operator's own to-do items, as the needs overlay's keys
// stage it and the attach loop carries it out off the loop: at most one waits
// at a time, and a flag stays up from the start of its run until its result lands.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace jiv::needs_overlay {

/// Mark item `item` done, drop it, or add an item with `text`.
struct MineMutation {
  enum class Kind { Done, Drop, Add } kind = Kind::Done;
  std::uint64_t item = 0;  ///< Done and Drop
  std::string text;        ///< Add
  static MineMutation done(std::uint64_t n) { return {Kind::Done, n, {}}; }
  static MineMutation drop(std::uint64_t n) { return {Kind::Drop, n, {}}; }
  static MineMutation add(std::string t) { return {Kind::Add, 0, std::move(t)}; }
  bool operator==(const MineMutation&) const = default;
};

}  // namespace jiv::needs_overlay

namespace jiv::client {

/// The staged own-item change and whether one is running.
struct MineAction {
  std::optional<needs_overlay::MineMutation> pending;
  bool in_flight = false;
};

}  // namespace jiv::client
