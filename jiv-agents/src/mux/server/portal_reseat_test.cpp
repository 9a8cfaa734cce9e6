// A live worker pane moved into a portal seat: it keeps its pane id and
// process, leaves its tab a shell when it was the only pane there, takes an
// asked seat's viewer's place, and stops being a workspace member.
#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "mux/rows/registry_rows.h"
#include "mux/server/core.h"
#include "mux/server/testing/attached_core.h"
#include "mux/admission/census.h"
#include "mux/tree/tree.h"

namespace jiv::mux_server {
namespace {

using proto::CommandVariant;

// The binding names session "dev", which must be the rig's own session for the lookup to match. No
// attach id is set, so a seat taken by such a row is keyed by its name.
mux_agents::RegistryAgent worker_row(std::string name, uint64_t pane) {
  mux_agents::RegistryAgent a;
  a.name = std::move(name);
  a.harness = "codex";
  a.cwd = "/r";
  a.mux = agents_view::MuxBinding{"dev", pane};
  return a;
}

// Wraps a Core with one attached client and turns its asynchronous answers into plain strings and
// ids. The tests drive it with reseat and grow, then compare tab_leaves and the seats.
struct ReseatRig : core_rig::AttachedCore {
  ReseatRig() : AttachedCore(24, 80) {}

  // The one answer, as "Notice: …" or "Err N: …".
  std::string reseat(uint64_t pane, std::optional<uint8_t> seat = std::nullopt) {
    // The slot is shared with the sender because the answer can arrive after the call returns:
    // moving a tab's only pane first waits for a shell to start. Refusals are settled at once, and
    // until covers both.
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
  // Sends the command as client 1 and waits for exactly one more pane. It returns the active tab's
  // focus, so it suits only commands that focus the pane they open.
  uint64_t grow(CommandVariant v, std::vector<proto::Value> fields = {}) {
    const size_t before = core.pane_count();
    (void)core.command(1, proto::Command{v, std::move(fields)});
    EXPECT_TRUE(until([&] { return core.pane_count() == before + 1; }));
    const auto& s = squad();
    return s.tabs.at(s.active_index()).focus;
  }
  // The notices the client was sent since the last look, blanks left out.
  std::vector<std::string> notices_now() {
    std::vector<std::string> out;
    // Drains the outbox up to the point where it would wait, so messages of other kinds are
    // consumed too. Notices that mention a keeper are left out, which keeps them from upsetting
    // exact comparisons.
    for (auto step = box->next(); step.kind != Outbox::Step::Kind::wait && step.kind != Outbox::Step::Kind::stop;
         step = box->next())
      if (step.kind == Outbox::Step::Kind::message && step.msg.variant == proto::ServerVariant::Notice)
        if (auto t = std::get<std::string>(step.msg.fields[0].data); !t.empty() && t.find("keeper") == std::string::npos)
          out.push_back(std::move(t));
    return out;
  }
  // One list of pane ids per tab, in tab order. Comparing two such snapshots shows a pane that
  // moved, vanished or changed tab.
  std::vector<std::vector<uint64_t>> tab_leaves() const {
    std::vector<std::vector<uint64_t>> out;
    for (const auto& t : squad().tabs) out.push_back(tree::leaves(t.root));
    return out;
  }
};

TEST(PortalReseat, RefusalsAnswerWhyAndLeaveTheLayoutAsItWas) {
  ReseatRig rig;
  const uint64_t a = rig.squad().tabs.front().focus;
  // The split gives the tab two panes, so a reseat wrongly let through would show as a changed
  // leaf list.
  const uint64_t b = rig.grow(CommandVariant::SplitDir, {proto::Dir::Right});
  const auto before = rig.tab_leaves();
  struct Case {
    std::vector<mux_agents::RegistryAgent> rows;
    uint64_t pane;
    std::string answer;
  };
  // An exited row does not count as a live worker, so this case must answer just like having no
  // row at all.
  auto dead = worker_row("gone", a);
  dead.exited = true;
  const std::string pa = std::to_string(a);
  // The cases follow the order of the checks: an unknown pane, no row, only an exited row, then
  // two rows for one pane. Only the last answer carries a count.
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
  // The row is valid for a reseat, so the notice shows that the seat check comes before the row
  // lookup.
  rig.core.set_agent_rows({worker_row("w", b)});
  EXPECT_EQ(rig.reseat(b), "Notice: already seated: portal 7 (pane " + std::to_string(b) + ")");
  EXPECT_EQ(rig.tab_leaves(), before);
}

TEST(PortalReseat, ATabsOnlyPaneMovesToTheLowestFreeSeatInATabOfItsOwnAndLeavesAShell) {
  ReseatRig rig;
  const uint64_t pane = rig.squad().tabs.front().focus;
  const uint64_t first_tab = rig.squad().tabs.front().id;
  rig.core.set_agent_rows({worker_row("scout", pane)});
  // Makes the pane a workspace member, and the assertion below confirms it. Otherwise the empty
  // member list checked at the end would prove nothing.
  rig.core.record_worker_pane(pane, "scout", "/r");
  const uint64_t squad = rig.squad().id;
  ASSERT_EQ(rig.core.members().squad_members.at(squad).size(), 1u);
  // Seat 0 is someone else's.
  rig.core.seats().portals[0] = portal_reach::Portal{"other", 0, 0};

  // Seat 0 is occupied, so the lowest free one is 1.
  EXPECT_EQ(rig.reseat(pane), "Notice: reseat -> scout (portal 1, pane " + std::to_string(pane) + ")");
  const auto& tabs = rig.squad().tabs;
  ASSERT_EQ(tabs.size(), 2u);
  const auto shell = tree::leaves(tabs[0].root);
  ASSERT_EQ(shell.size(), 1u);
  // The first tab survives with a different pane in it, the shell that was started to take the
  // worker's place.
  EXPECT_NE(shell[0], pane);
  EXPECT_EQ(tabs[0].focus, shell[0]);
  EXPECT_EQ(tree::leaves(tabs[1].root), std::vector<uint64_t>{pane});
  EXPECT_EQ(tabs[1].name, std::optional<std::string>("scout"));
  EXPECT_EQ(rig.core.seats().portals.at(1), (portal_reach::Portal{"scout", pane, tabs[1].id}));
  // The two are the moved worker and the new shell.
  EXPECT_EQ(rig.core.pane_count(), 2u) << "the pane kept its entry";
  EXPECT_EQ(rig.core.clients().front().view_tab, first_tab) << "no client's view moved";
  EXPECT_TRUE(rig.core.members().squad_members.at(squad).empty()) << "the row is no member any more";
  EXPECT_TRUE(rig.core.members().worker_panes.empty());
  // A second request finds the pane in its seat and reports that instead of moving it again.
  EXPECT_EQ(rig.reseat(pane), "Notice: already seated: portal 1 (pane " + std::to_string(pane) + ")");
}

TEST(PortalReseat, AnAskedSeatsViewerIsReplacedWhereItStood) {
  ReseatRig rig;
  const uint64_t worker = rig.squad().tabs.front().focus;
  const uint64_t other = rig.grow(CommandVariant::SplitDir, {proto::Dir::Right});
  // The layout is now {worker, other} in the first tab and {viewer} in the second. The worker has
  // a sibling, so this test takes the path that needs no shell.
  const uint64_t viewer = rig.grow(CommandVariant::NewTab);
  const uint64_t viewer_tab = rig.squad().tabs.back().id;
  rig.core.seats().portals[4] = portal_reach::Portal{"old-row", viewer, viewer_tab};
  auto row = worker_row("scout", worker);
  // With an attach id the seat is keyed by that id instead of the name, and viewer_panes must lead
  // from it to the worker.
  row.attach_id = "0a1b2c3d";
  rig.core.set_agent_rows({row});

  EXPECT_EQ(rig.reseat(worker, 4), "Notice: reseat -> scout (portal 4, pane " + std::to_string(worker) + ")");
  // The worker left its sibling behind and stands in the viewer's old tab, so there are still two
  // tabs and no third was opened.
  EXPECT_EQ(rig.tab_leaves(), (std::vector<std::vector<uint64_t>>{{other}, {worker}}));
  EXPECT_EQ(rig.squad().tabs.back().focus, worker);
  EXPECT_EQ(rig.core.seats().portals.at(4), (portal_reach::Portal{"0a1b2c3d", worker, viewer_tab}));
  EXPECT_EQ(rig.core.viewer_panes().at("0a1b2c3d"), worker);
  // Three panes existed before; the viewer is gone and no shell was added.
  EXPECT_EQ(rig.core.pane_count(), 2u) << "the old viewer ended";
}

// A pane running `argv` placed by the control verb a script would send; its id.
uint64_t run_pane(ReseatRig& rig, std::vector<std::string> argv) {
  // Returns 0 when no pane was spawned, so callers check for that before using the id.
  auto slot = std::make_shared<ControlReply>();
  msg::Control m;
  proto::List words;
  for (auto& a : argv) words.items.emplace_back(std::move(a));
  m.verb = proto::ControlVerb{proto::ControlVariant::PaneRun,
                              {std::string("/r"), std::move(words), proto::Value(), proto::Value(), false,
                               proto::Record(proto::PanePlacement{}), proto::Value()}};
  m.reply = std::make_shared<ReplySender>(slot);
  (void)rig.core.control(m);
  // Drops the local reference before waiting, so only what the Core holds can still answer.
  m.reply.reset();
  EXPECT_TRUE(rig.until([&] { return slot->settled(); }));
  const auto a = slot->take();
  if (!a || a->variant != proto::ServerVariant::PaneSpawned) return 0;
  return std::get<uint64_t>(a->fields[0].data);
}

TEST(PortalStandins, IdlePlaceholdersAnOlderServerLeftAreClosedAndEverythingElseStays) {
  // Written before the rig starts. The prune takes its rows from the registry and not from
  // set_agent_rows, so gone-row without a binding and bound with one have to be on disk.
  jiv::testing::write_file(agents_view::registry_path(),
                           R"({"agents":[{"name":"gone-row"},{"name":"bound","mux":{"session":"dev","pane_id":99}}]})");
  ReseatRig rig;
  const uint64_t shell = rig.squad().tabs.front().focus;
  // The env command sets the variables and then becomes sleep itself, so the pane's process has no
  // child and counts as idle.
  auto idle = [](std::vector<std::string> env) {
    std::vector<std::string> argv{"env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {"sleep", "60"});
    return argv;
  };
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> pruned_as;  // none: kept
    std::string label = "pane";
  };
  // Four of the nine cases are pruned, each for a different reason. In the last one, the command
  // after sleep makes sh stay and run sleep as a child, which protects the pane although portal7
  // would match.
  const Case cases[] = {
      {idle({"JIV_AGENT_SELF=portal12"}), "portalN stand-in shell", "portal12"},
      {idle({"JIV_AGENT_SELF=portal"}), std::nullopt},
      {idle({"JIV_AGENT_SELF=portal1a"}), std::nullopt},
      {idle({"JIV_PORTAL_HELD=0a1b2c3d"}), "held screen with no portal entry"},
      {idle({"JIV_VIEW_TRANSIENT=1"}), "leftover transient view"},
      {idle({"JIV_AGENT_SELF=gone-row"}), "shell stand-in for a paneless row", "gone-row"},
      {idle({"JIV_AGENT_SELF=bound"}), std::nullopt},
      {idle({"JIV_AGENT_SELF=nobody"}), std::nullopt},
      // Something runs in it: its process has a child.
      {{"env", "JIV_AGENT_SELF=portal7", "sh", "-c", "sleep 60; true"}, std::nullopt},
  };
  std::vector<uint64_t> panes;
  for (const Case& c : cases) {
    panes.push_back(run_pane(rig, c.argv));
    ASSERT_NE(panes.back(), 0u);
  }
  // A seated viewer is no stand-in, whatever it carries.
  const uint64_t seated = run_pane(rig, idle({"JIV_AGENT_SELF=portal3"}));
  // Its portal3 name alone would get it pruned; being listed in a seat is what saves it.
  rig.core.seats().portals[3] = portal_reach::Portal{"row", seated, rig.squad().tabs.front().id};
  // The sh of the busy case has started its sleep by now only once its child is there.
  ASSERT_TRUE(rig.until([&] { return process_admission::pid_has_child(rig.core.panes().at(panes.back()).pid).value_or(false); }));
  (void)rig.notices_now();
  rig.core.prune_portal_standins();
  std::vector<std::string> want;
  // A pane must be missing exactly when its case names a reason. The expected notices are built in
  // case order, which is also the order in which the prune visits the panes.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(rig.core.panes().count(panes[i]) == 0, cases[i].pruned_as.has_value()) << cases[i].argv[1];
    if (cases[i].pruned_as)
      want.push_back("restore: pruned " + *cases[i].pruned_as + " (pane " + std::to_string(panes[i]) + ", " +
                     cases[i].label + "); it is no portal and nothing is lost");
  }
  want.push_back("restore: pruned 4 stand-in pane(s) an older server left");
  EXPECT_EQ(rig.notices_now(), want);
  EXPECT_TRUE(rig.core.panes().count(seated));
  // The rig's first shell carries none of the marks, so it stays.
  EXPECT_TRUE(rig.core.panes().count(shell));
}

TEST(PortalStandins, TheLastPaneOfTheSessionIsNeverClosed) {
  ReseatRig rig;
  const uint64_t shell = rig.squad().tabs.front().focus;
  // This pane carries a mark that would get it pruned, so only the rule about the last pane can
  // keep it.
  const uint64_t view = run_pane(rig, {"env", "JIV_VIEW_TRANSIENT=1", "sleep", "60"});
  ASSERT_NE(view, 0u);
  auto slot = std::make_shared<ControlReply>();
  msg::Control kill;
  kill.verb = proto::ControlVerb{proto::ControlVariant::PaneKill, {shell, proto::Value()}};
  kill.reply = std::make_shared<ReplySender>(slot);
  (void)rig.core.control(kill);
  // Confirms that the shell is gone; with two panes left the view would be closed and the test
  // would check something else.
  ASSERT_EQ(rig.core.pane_count(), 1u);
  rig.core.prune_portal_standins();
  EXPECT_EQ(rig.core.pane_count(), 1u);
  EXPECT_TRUE(rig.core.panes().count(view));
}

}  // namespace
}  // namespace jiv::mux_server
