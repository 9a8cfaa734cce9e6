#pragma once
// The Layout message a scripted server answers an attach with: one workspace,
// its first tab's panes where the server placed them, and the pane area's size.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "mux/wire/messages.h"
#include "mux/wire/version_check.h"

namespace jiv::client::testing {

/// The wire body of a Layout showing `squad` (active, pane 1 focused) with `panes` in a `rows` × `cols` area.
inline std::string layout_message(const proto::SquadMeta& squad,
                                  const std::vector<std::pair<uint64_t, proto::Rect>>& panes, uint16_t rows,
                                  uint16_t cols) {
  using proto::Value;
  proto::List placed;
  for (const auto& [id, r] : panes) placed.items.push_back(Value(proto::List{{Value(id), Value(r)}}));
  std::string out;
  EXPECT_TRUE(proto::append_message(
      out, proto::ServerMsg{proto::ServerVariant::Layout,
                            {Value(proto::List{{Value(proto::Record(squad))}}), Value(squad.id), Value(placed),
                             Value(uint64_t{1}), Value(proto::List{{Value(uint64_t{rows}), Value(uint64_t{cols})}}),
                             Value(proto::List{}), Value(), Value(proto::List{}), Value(proto::List{}), Value(false),
                             Value(uint64_t{0}), Value(uint64_t{proto::WIRE_VERSION})}}));
  return out;
}

}  // namespace jiv::client::testing
