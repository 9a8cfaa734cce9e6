// A live worker pane moved into a portal seat: it keeps its pane id and
// process, leaves its tab a shell when it was the only pane there, takes an
// asked seat's viewer's place, and stops being a workspace member.
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/server/core.h"
#include "mux/server/testing/attached_core.h"
#include "mux/tree/tree.h"

namespace jiv::mux_server {
namespace {

using proto::CommandVariant;

mux_agents::RegistryAgent worker_row(std::string name, uint64_t pane) {
  mux_agents::RegistryAgent a;
  a.name = std::move(name);
  a.harness = "codex";
  a.cwd = "/r";
  a.mux = agents_view::MuxBinding{"dev", pane};
  return a;
}

struct ReseatRig : core_rig::AttachedCore {
  ReseatRig() : AttachedCore(24, 80) {}

  // The one answer, as "Notice: …" or "Err N: …".
  std::string reseat(uint64_t pane, std::optional<uint8_t> seat = std::nullopt) {
    auto slot = std::make_shared<ControlReply>();
    core.reseat_pane_into_portal(pane, seat, std::make_shared<ReplySender>(slot));
    EXPECT_TRUE(until([&] { return slot->settled(); }));
    const auto m = slot->take();
    if (!m) return "none";
    if (m->variant == proto::ServerVariant::Notice) return "Notice: " + std::get<std::string>(m->fields[0].data);
    if (m->variant == proto::ServerVariant::Err)
      return "Err " + std::to_string(std::get<uint64_t>(m->fields[0].data)) + ": " +
             std::get<std::string>(m->fields[1].data);
    return "other";
  }
  uint64_t grow(CommandVariant v, std::vector<proto::Value> fields = {}) {
    const size_t before = core.pane_count();
    (void)core.command(1, proto::Command{v, std::move(fields)});
    EXPECT_TRUE(until([&] { return core.pane_count() == before + 1; }));
    const auto& s = squad();
    return s.tabs.at(s.active_index()).focus;
  }
  std::vector<std::vector<uint64_t>> tab_leaves() const {
    std::vector<std::vector<uint64_t>> out;
    for (const auto& t : squad().tabs) out.push_back(tree::leaves(t.root));
    return out;
  }
};

TEST(PortalReseat, RefusalsAnswerWhyAndLeaveTheLayoutAsItWas) {
  ReseatRig rig;
  const uint64_t a = rig.squad().tabs.front().focus;
  const uint64_t b = rig.grow(CommandVariant::SplitDir, {proto::Dir::Right});
  const auto before = rig.tab_leaves();
  struct Case {
    std::vector<mux_agents::RegistryAgent> rows;
    uint64_t pane;
    std::string answer;
  };
  auto dead = worker_row("gone", a);
  dead.exited = true;
  const std::string pa = std::to_string(a);
  const Case cases[] = {
      {{}, 999, "Err 8: no such pane: 999"},
      {{}, a, "Err 4: pane " + pa + " has no unique live worker row"},
      {{dead}, a, "Err 4: pane " + pa + " has no unique live worker row"},
      {{worker_row("w1", a), worker_row("w2", a)}, a, "Err 4: pane " + pa + " has no unique live worker row (matches: 2)"},
  };
  for (const Case& c : cases) {
    rig.core.set_agent_rows(c.rows);
    EXPECT_EQ(rig.reseat(c.pane), c.answer);
    EXPECT_EQ(rig.tab_leaves(), before);
    EXPECT_TRUE(rig.core.seats().portals.empty());
  }
  // A pane that already occupies a seat stays where it is.
  rig.core.seats().portals[7] = portal_reach::Portal{"w", b, rig.squad().tabs.front().id};
  rig.core.set_agent_rows({worker_row("w", b)});
  EXPECT_EQ(rig.reseat(b), "Notice: already seated: portal 7 (pane " + std::to_string(b) + ")");
  EXPECT_EQ(rig.tab_leaves(), before);
}

TEST(PortalReseat, ATabsOnlyPaneMovesToTheLowestFreeSeatInATabOfItsOwnAndLeavesAShell) {
  ReseatRig rig;
  const uint64_t pane = rig.squad().tabs.front().focus;
  const uint64_t first_tab = rig.squad().tabs.front().id;
  rig.core.set_agent_rows({worker_row("scout", pane)});
  rig.core.record_worker_pane(pane, "scout", "/r");
  const uint64_t squad = rig.squad().id;
  ASSERT_EQ(rig.core.members().squad_members.at(squad).size(), 1u);
  // Seat 0 is someone else's.
  rig.core.seats().portals[0] = portal_reach::Portal{"other", 0, 0};

  EXPECT_EQ(rig.reseat(pane), "Notice: reseat -> scout (portal 1, pane " + std::to_string(pane) + ")");
  const auto& tabs = rig.squad().tabs;
  ASSERT_EQ(tabs.size(), 2u);
  const auto shell = tree::leaves(tabs[0].root);
  ASSERT_EQ(shell.size(), 1u);
  EXPECT_NE(shell[0], pane);
  EXPECT_EQ(tabs[0].focus, shell[0]);
  EXPECT_EQ(tree::leaves(tabs[1].root), std::vector<uint64_t>{pane});
  EXPECT_EQ(tabs[1].name, std::optional<std::string>("scout"));
  EXPECT_EQ(rig.core.seats().portals.at(1), (portal_reach::Portal{"scout", pane, tabs[1].id}));
  EXPECT_EQ(rig.core.pane_count(), 2u) << "the pane kept its entry";
  EXPECT_EQ(rig.core.clients().front().view_tab, first_tab) << "no client's view moved";
  EXPECT_TRUE(rig.core.members().squad_members.at(squad).empty()) << "the row is no member any more";
  EXPECT_TRUE(rig.core.members().worker_panes.empty());
  EXPECT_EQ(rig.reseat(pane), "Notice: already seated: portal 1 (pane " + std::to_string(pane) + ")");
}

TEST(PortalReseat, AnAskedSeatsViewerIsReplacedWhereItStood) {
  ReseatRig rig;
  const uint64_t worker = rig.squad().tabs.front().focus;
  const uint64_t other = rig.grow(CommandVariant::SplitDir, {proto::Dir::Right});
  const uint64_t viewer = rig.grow(CommandVariant::NewTab);
  const uint64_t viewer_tab = rig.squad().tabs.back().id;
  rig.core.seats().portals[4] = portal_reach::Portal{"old-row", viewer, viewer_tab};
  auto row = worker_row("scout", worker);
  row.attach_id = "0a1b2c3d";
  rig.core.set_agent_rows({row});

  EXPECT_EQ(rig.reseat(worker, 4), "Notice: reseat -> scout (portal 4, pane " + std::to_string(worker) + ")");
  EXPECT_EQ(rig.tab_leaves(), (std::vector<std::vector<uint64_t>>{{other}, {worker}}));
  EXPECT_EQ(rig.squad().tabs.back().focus, worker);
  EXPECT_EQ(rig.core.seats().portals.at(4), (portal_reach::Portal{"0a1b2c3d", worker, viewer_tab}));
  EXPECT_EQ(rig.core.viewer_panes().at("0a1b2c3d"), worker);
  EXPECT_EQ(rig.core.pane_count(), 2u) << "the old viewer ended";
}

}  // namespace
}  // namespace jiv::mux_server
