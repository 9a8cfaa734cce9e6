#pragma once
// A tracker over tables a test fills: its listings, the items `read` finds, the
// sidecars, and the operations that fail. It records what it was asked.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tracker/core/tracker.h"

namespace jiv::tracker::testing {

class TableTracker : public Tracker {
 public:
  std::string backend = "github";
  std::vector<Candidate> open;
  std::vector<Candidate> closed;
  std::map<std::string, TrackerNode> items;     ///< what `read` finds
  std::map<std::string, Json> sidecars;         ///< an id without one has an empty sidecar
  std::optional<TrackerError> open_fails;       ///< `list_open` fails with this
  std::optional<TrackerError> closed_fails;     ///< `list_closed_since` fails with this
  std::set<std::string> read_fails;             ///< ids whose `read` fails as a backend failure
  std::map<std::string, TrackerError> sidecar_fails;

  mutable std::vector<std::string> reads;          ///< ids asked of `read`, in order
  mutable std::vector<std::string> sidecar_asks;   ///< ids asked of `sidecar`, in order
  mutable std::vector<std::uint32_t> closed_asks;  ///< days asked of `list_closed_since`
  mutable std::vector<std::string> closes;         ///< ids closed, in order

  std::string_view name() const override { return backend; }
  Result<TrackerNode, TrackerError> read(std::string_view id) const override {
    reads.emplace_back(id);
    if (read_fails.count(std::string(id))) return Err(TrackerError::backend("read failed for " + std::string(id)));
    auto it = items.find(std::string(id));
    if (it == items.end()) return Err(TrackerError::not_found(std::string(id)));
    return it->second;
  }
  Result<std::vector<Candidate>, TrackerError> list_open() const override {
    if (open_fails) return Err(*open_fails);
    return open;
  }
  Result<std::vector<Candidate>, TrackerError> list_closed_since(std::uint32_t days) const override {
    closed_asks.push_back(days);
    if (closed_fails) return Err(*closed_fails);
    return closed;
  }
  Result<Json, TrackerError> sidecar(std::string_view id) const override {
    sidecar_asks.emplace_back(id);
    if (auto it = sidecar_fails.find(std::string(id)); it != sidecar_fails.end()) return Err(it->second);
    auto it = sidecars.find(std::string(id));
    return it == sidecars.end() ? Json::object() : it->second;
  }
  Result<void, TrackerError> close(std::string_view id) const override {
    closes.emplace_back(id);
    return {};
  }
};

/// A listed item with the given id, state and priority, the rest absent.
inline Candidate candidate(std::string id, State state = State::open, std::string priority = "p2") {
  Candidate c;
  c.node.id = std::move(id);
  c.node.state = state;
  c.priority = std::move(priority);
  return c;
}

/// An item `read` finds, with the given state.
inline TrackerNode item(std::string id, State state) {
  TrackerNode n;
  n.id = std::move(id);
  n.state = state;
  return n;
}

}  // namespace jiv::tracker::testing
