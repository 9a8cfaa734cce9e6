#pragma once
// The server messages the end-to-end tests script: any message as its wire
// body, and the layout broadcast of some workspaces, the active tab's panes and
// the agent rows, as the scripted mux server sends it after the attach; with
// the one-workspace, one-pane layout most of them answer the attach with.

#include <cstdint>
#include <optional>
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
/// rectangles in a pane area of `rows` × `cols`, `focused` focused, and `agents`;
/// it reports the server's wire version `wire` (none, as an older server).
inline std::string layout_body(const std::vector<proto::SquadMeta>& workspaces, uint64_t active,
                               const std::vector<std::pair<uint64_t, proto::Rect>>& panes, uint64_t focused,
                               uint16_t rows, uint16_t cols, const std::vector<proto::AgentRow>& agents,
                               std::optional<uint64_t> wire = proto::WIRE_VERSION) {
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
       proto::Value(uint64_t{0}), wire ? proto::Value(*wire) : proto::Value()}});
}

/// The wire body of a Layout showing `squad` (active, pane 1 focused) with `panes` in a `rows` × `cols` area.
inline std::string layout_message(const proto::SquadMeta& squad,
                                  const std::vector<std::pair<uint64_t, proto::Rect>>& panes, uint16_t rows,
                                  uint16_t cols) {
  return layout_body({squad}, squad.id, panes, 1, rows, cols, {});
}

/// Workspace 1 "w" in `cwd` with tab 10 holding pane 1 ("sh").
inline proto::SquadMeta workspace_w(std::string cwd = "/work/proj") {
  proto::SquadMeta squad;
  squad.id = 1;
  squad.name = "w";
  squad.canonical_cwd = std::move(cwd);
  proto::TabMeta tab;
  tab.id = 10;
  tab.panes.push_back(proto::PaneMeta{1, "sh", std::nullopt, std::nullopt, std::nullopt});
  squad.tabs = {tab};
  return squad;
}

/// Workspace `squad` (by default workspace_w) with pane 1 filling a `rows` × `cols` pane area, focused, and `agents`.
inline std::string one_pane_layout(uint16_t rows, uint16_t cols, const std::vector<proto::AgentRow>& agents = {},
                                   const proto::SquadMeta& squad = workspace_w(),
                                   std::optional<uint64_t> wire = proto::WIRE_VERSION) {
  return layout_body({squad}, squad.id, {{1, proto::Rect{0, 0, rows, cols}}}, 1, rows, cols, agents, wire);
}

}  // namespace jiv::client::testing
