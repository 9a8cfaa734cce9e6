#pragma once
// The server messages the end-to-end tests script: any message as its wire
// body, and the layout broadcast of some workspaces, the active tab's panes and
// the agent rows, as the scripted mux server sends it after the attach.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "mux/wire/messages.h"
#include "mux/wire/version_check.h"

namespace jiv::client::testing {

inline std::string server_body(const proto::ServerMsg& m) {
  std::string out;
  EXPECT_TRUE(proto::append_message(out, m));
  return out;
}

/// The layout of `workspaces` with workspace `active` shown, its panes at their
/// rectangles in a pane area of `rows` × `cols`, `focused` focused, and `agents`.
inline std::string layout_body(const std::vector<proto::SquadMeta>& workspaces, uint64_t active,
                               const std::vector<std::pair<uint64_t, proto::Rect>>& panes, uint64_t focused,
                               uint16_t rows, uint16_t cols, const std::vector<proto::AgentRow>& agents) {
  proto::List ws, rects, rows_of;
  for (const auto& w : workspaces) ws.items.push_back(proto::Value(proto::Record(w)));
  for (const auto& [id, r] : panes)
    rects.items.push_back(proto::Value(proto::List{{proto::Value(id), proto::Value(r)}}));
  for (const auto& a : agents) rows_of.items.push_back(proto::Value(proto::Record(a)));
  return server_body(proto::ServerMsg{
      proto::ServerVariant::Layout,
      {proto::Value(ws), proto::Value(active), proto::Value(rects), proto::Value(focused),
       proto::Value(proto::List{{proto::Value(uint64_t{rows}), proto::Value(uint64_t{cols})}}), proto::Value(rows_of),
       proto::Value(), proto::Value(proto::List{}), proto::Value(proto::List{}), proto::Value(false),
       proto::Value(uint64_t{0}), proto::Value(uint64_t{proto::WIRE_VERSION})}});
}

}  // namespace jiv::client::testing
