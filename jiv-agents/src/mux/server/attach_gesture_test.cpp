// The attach gesture without a seat or a view: a Claude row's session opened in
// a placed pane of its own, focused where it already is, or put in place of the
// focused attached agent; every refusal one notice and nothing spawned. A
// Claude row opens by its re-entry plan, through the gesture and the thread door.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/testkit/test_env.h"
#include "mux/server/testing/attached_core.h"
#include "mux/tree/tree.h"

namespace jiv::mux_server {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using proto::CommandVariant;
using proto::ServerVariant;

// The Claude stand-in answers `claude attach` on the search path and stays attached.
std::map<std::string, std::optional<std::string>> claude_on_path() {
  const fs::path bin = t::tree() / "bin";
  fs::create_directories(bin);
  std::error_code ec;
  fs::create_symlink(t::fake_bin("claude"), bin / "claude", ec);
  return {{"PATH", bin.string() + ":/usr/bin:/bin"},
          {"FAKE_CLAUDE_ATTACH_MS", "60000"},
          {"JIV_FAKE_DIR", (t::tree() / "fake").string()}};
}

mux_agents::RegistryAgent claude_row(std::string name, std::string id) {
  mux_agents::RegistryAgent a;
  a.name = std::move(name);
  a.attach_id = std::move(id);
  a.harness = "claude";
  a.cwd = "/r";
  return a;
}

// The agent program the server asks for a Claude row's re-entry plan: it notes
// every ask, enters scout with an identity of the plan's own in front of the
// attach, guide plainly, and refuses every other name as the resolver does.
fs::path plan_program() {
  const fs::path program = t::tree() / "plans" / "jiv-agents";
  fs::create_directories(program.parent_path());
  t::write_file(program, "#!/bin/sh\n"
                         "printf '%s\\n' \"$*\" >> \"" + (t::tree() / "plans" / "asked").string() + "\"\n"
                         "case \"$2\" in\n"
                         "scout) echo '{\"resolved\":true,\"argv\":[\"claude\",\"attach\",\"0a1b2c3d\"],"
                         "\"env\":{\"JIV_AGENT_SELF\":\"planned-scout\"}}' ;;\n"
                         "guide) echo '{\"resolved\":true,\"argv\":[\"claude\",\"attach\",\"0000beef\"]}' ;;\n"
                         "*) echo \"reentry: refused: $2 has no live session\" >&2; exit 1 ;;\n"
                         "esac\n");
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

// The plans asked for so far, one line each.
std::vector<std::string> plans_asked() {
  std::vector<std::string> out;
  std::istringstream in(t::read_file(t::tree() / "plans" / "asked"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct GestureRig : core_rig::AttachedCore {
  std::vector<std::string> seen;
  GestureRig() : AttachedCore(24, 120) {
    core.set_agents_program([program = plan_program().string()] { return program; });
  }
  void attach(std::string id, proto::PanePlacement pl = {}) {
    (void)core.command(1, proto::Command{CommandVariant::AttachAgent, {proto::Value(std::move(id)), proto::Record(pl)}});
  }
  std::vector<std::string> notices() {
    for (auto step = box->next(); step.kind != Outbox::Step::Kind::wait && step.kind != Outbox::Step::Kind::stop;
         step = box->next())
      if (step.kind == Outbox::Step::Kind::message && step.msg.variant == ServerVariant::Notice) {
        auto text = std::get<std::string>(step.msg.fields[0].data);
        // The stand-in runs without a keeper in some trees; that notice is not the gesture's.
        if (!text.empty() && text.find("keeper") == std::string::npos) seen.push_back(std::move(text));
      }
    return std::exchange(seen, {});
  }
  const tree::Tab& view_tab() const {
    const Client& c = core.clients().front();
    auto at = core.workspaces().find_tab(c.view_tab);
    return core.workspaces().squad(at->first)->tabs[at->second];
  }
};

TEST(AttachGesture, RefusalsAreOneNoticeAndSpawnNothing) {
  t::EnvScope env(claude_on_path());
  GestureRig rig;
  rig.core.set_agent_rows({claude_row("scout", "0a1b2c3d")});
  (void)rig.notices();
  proto::PanePlacement here_split;
  here_split.here = true;
  here_split.split = proto::Dir::Right;
  proto::PanePlacement here_elsewhere;
  here_elsewhere.here = true;
  here_elsewhere.target.v = proto::PaneTarget::SquadName{"other"};
  proto::PanePlacement stale;
  stale.at = 999;
  proto::PanePlacement here;
  here.here = true;
  struct Case {
    std::string id;
    proto::PanePlacement placement;
    std::string notice;
  };
  const Case cases[] = {
      {"0a1b2c3g", {}, "not an attachable agent"},
      {"0a1b2c3", {}, "not an attachable agent"},
      {"0a1b2c3e", {}, "no such agent"},
      {"0a1b2c3d", here_split, "open-here takes no split or target"},
      {"0a1b2c3d", here_elsewhere, "open-here takes no split or target"},
      {"0a1b2c3d", stale, "stale drop: that pane is gone"},
      // The tab's only pane is a shell the server never saw at a prompt: it may be in use.
      {"0a1b2c3d", here, "tab is not empty - use split or new tab"},
  };
  for (const Case& c : cases) {
    rig.attach(c.id, c.placement);
    EXPECT_EQ(rig.notices(), std::vector<std::string>{c.notice}) << c.id;
    EXPECT_EQ(rig.core.pane_count(), 1u);
  }
}

TEST(AttachGesture, ARowOpensOnceInAPaneOfItsOwnAndIsFocusedWhereItIsAfterwards) {
  t::EnvScope env(claude_on_path());
  GestureRig rig;
  rig.core.set_agent_rows({claude_row("scout", "0a1b2c3d")});
  (void)rig.notices();
  const uint64_t shell = rig.view_tab().focus;
  proto::PanePlacement right;
  right.split = proto::Dir::Right;
  rig.attach("0a1b2c3d", right);
  rig.attach("0a1b2c3d", right);
  EXPECT_EQ(rig.notices(), std::vector<std::string>{"0a1b2c3d is still opening"});
  ASSERT_TRUE(rig.until([&] { return rig.core.members().attach_panes.count("0a1b2c3d") > 0; }));
  const uint64_t pane = rig.core.members().attach_panes.at("0a1b2c3d");
  EXPECT_EQ(tree::leaves(rig.view_tab().root), (std::vector<uint64_t>{shell, pane}));
  EXPECT_EQ(rig.core.pane_count(), 2u);

  // Focus moves away; the next gesture brings it back instead of a second pane.
  (void)rig.core.command(1, proto::Command{CommandVariant::FocusDir, {proto::Dir::Left}});
  ASSERT_EQ(rig.view_tab().focus, shell);
  (void)rig.notices();
  rig.attach("0a1b2c3d");
  EXPECT_EQ(rig.notices(), std::vector<std::string>{"already attached; focused existing pane"});
  EXPECT_EQ(rig.view_tab().focus, pane);
  EXPECT_EQ(rig.core.pane_count(), 2u);
}

TEST(AttachGesture, OpenHereTakesTheFocusedAgentsPlace) {
  t::EnvScope env(claude_on_path());
  GestureRig rig;
  rig.core.set_agent_rows({claude_row("scout", "0a1b2c3d"), claude_row("guide", "0000beef")});
  proto::PanePlacement newtab;
  newtab.tab = proto::TabSel{proto::TabSel::Kind::New, 0, {}};
  rig.attach("0a1b2c3d", newtab);
  ASSERT_TRUE(rig.until([&] { return rig.core.members().attach_panes.count("0a1b2c3d") > 0; }))
      << ::testing::PrintToString(rig.notices());
  const uint64_t scout = rig.core.members().attach_panes.at("0a1b2c3d");
  ASSERT_EQ(rig.view_tab().focus, scout) << "the view follows the new pane";
  (void)rig.notices();
  proto::PanePlacement here;
  here.here = true;
  rig.attach("0000beef", here);
  ASSERT_TRUE(rig.until([&] { return rig.core.members().attach_panes.count("0000beef") > 0; }))
      << ::testing::PrintToString(rig.notices());
  const uint64_t guide = rig.core.members().attach_panes.at("0000beef");
  EXPECT_EQ(rig.notices(), std::vector<std::string>{"opened here; 0a1b2c3d detached (watch-only)"});
  EXPECT_EQ(tree::leaves(rig.view_tab().root), std::vector<uint64_t>{guide});
  EXPECT_EQ(rig.view_tab().focus, guide);
  EXPECT_FALSE(rig.core.panes().count(scout)) << "the displaced agent's viewer ended";
}

// A Claude row opens by the plan the agent side resolves: its own argv and
// environment, never a command line the server guessed; a refused plan reaches
// the operator as its first line, opens nothing and leaves the row free to ask again.
TEST(AttachGesture, AClaudeRowOpensByItsPlanAndARefusedPlanOpensNothing) {
  t::EnvScope env(claude_on_path());
  GestureRig rig;
  rig.core.set_agent_rows({claude_row("scout", "0a1b2c3d"), claude_row("ghost", "0badf00d")});
  (void)rig.notices();
  const std::string refusal = "reentry: refused: ghost has no live session";
  for (int ask = 0; ask < 2; ++ask) {
    rig.attach("0badf00d");
    std::vector<std::string> told;
    ASSERT_TRUE(rig.until([&] {
      for (auto& n : rig.notices()) told.push_back(std::move(n));
      return !told.empty();
    }));
    EXPECT_EQ(told, std::vector<std::string>{refusal}) << "ask " << ask;
    EXPECT_EQ(rig.core.pane_count(), 1u);
  }
  rig.attach("0a1b2c3d");
  ASSERT_TRUE(rig.until([&] { return rig.core.members().attach_panes.count("0a1b2c3d") > 0; }))
      << ::testing::PrintToString(rig.notices());
  const uint64_t pane = rig.core.members().attach_panes.at("0a1b2c3d");
  EXPECT_EQ(rig.core.panes().at(pane).agent_self, "planned-scout") << "the plan's environment came in front of it";
  // Already on screen: focused, and no plan is asked for.
  (void)rig.notices();
  rig.attach("0a1b2c3d");
  EXPECT_EQ(rig.notices(), std::vector<std::string>{"already attached; focused existing pane"});
  const std::string asked_ghost = "reentry-plan ghost --transition revive";
  EXPECT_EQ(plans_asked(),
            (std::vector<std::string>{asked_ghost, asked_ghost, "reentry-plan scout --transition revive"}));
}

// The thread door's reach of a Claude row waits for the row's plan and answers
// once: the seat its plan's viewer took, or the plan's refusal with the seat left
// free; a transient view the same.
TEST(ThreadDoorReentry, ASeatIsOpenedByThePlanAndARefusedPlanIsTheOneReply) {
  t::EnvScope env(claude_on_path());
  GestureRig rig;
  const std::vector<mux_agents::RegistryAgent> rows{claude_row("scout", "0a1b2c3d"), claude_row("ghost", "0badf00d")};
  auto ask = [&](std::string name, uint8_t seat, proto::PanePlacement pl = {}) {
    auto slot = std::make_shared<ControlReply>();
    Core::ThreadRequest req;
    req.name = std::move(name);
    req.seat = seat;
    req.placement = std::move(pl);
    req.rows = rows;
    req.reply = std::make_shared<ReplySender>(slot);
    rig.core.portal_ctl(std::move(req));
    return slot;
  };
  auto text_of = [](const std::optional<proto::ServerMsg>& m) {
    if (!m) return std::string("(no reply)");
    std::string out = m->variant == ServerVariant::Err ? "err " : "notice ";
    for (const auto& f : m->fields)
      if (const auto* s = std::get_if<std::string>(&f.data)) out += *s;
    return out;
  };
  auto scout = ask("scout", 2);
  EXPECT_FALSE(scout->settled()) << "the reply waits for the plan";
  EXPECT_TRUE(rig.core.seats().seats_opening.count(2)) << "the seat is opening while the plan is asked for";
  EXPECT_EQ(text_of(ask("ghost", 3)->take()), "err a portal reach is still resolving; try again in a moment");
  ASSERT_TRUE(rig.until([&] { return scout->settled(); }));
  EXPECT_EQ(text_of(scout->take()), "notice thread pane -> scout (portal 2)");
  ASSERT_TRUE(rig.core.seats().portals.count(2));
  EXPECT_EQ(rig.core.panes().at(rig.core.seats().portals.at(2).viewer_pane).agent_self, "planned-scout");

  auto ghost = ask("ghost", 3);
  ASSERT_TRUE(rig.until([&] { return ghost->settled(); }));
  EXPECT_EQ(text_of(ghost->take()), "err reentry: refused: ghost has no live session");
  EXPECT_FALSE(rig.core.seats().portals.count(3));
  EXPECT_TRUE(rig.core.seats().seats_opening.empty() && rig.core.seats().views_opening.empty());
  EXPECT_EQ(plans_asked(), (std::vector<std::string>{"reentry-plan scout --transition revive",
                                                     "reentry-plan ghost --transition revive"}));

  // A transient view enters the same way, and takes no seat.
  proto::PanePlacement view;
  view.view = true;
  auto viewed = ask("scout", 0, view);
  EXPECT_FALSE(viewed->settled());
  ASSERT_TRUE(rig.until([&] { return viewed->settled(); }));
  const std::string landed = text_of(viewed->take());
  EXPECT_EQ(landed.rfind("notice view pane -> scout (pane ", 0), 0u) << landed;
  const uint64_t pane = std::stoull(landed.substr(landed.rfind(' ') + 1));
  EXPECT_EQ(rig.core.panes().at(pane).agent_self, "planned-scout");
  EXPECT_TRUE(rig.core.panes().at(pane).view_transient);
  auto refused = ask("ghost", 0, view);
  ASSERT_TRUE(rig.until([&] { return refused->settled(); }));
  EXPECT_EQ(text_of(refused->take()), "err reentry: refused: ghost has no live session");
  EXPECT_TRUE(rig.core.seats().views_opening.empty());
  EXPECT_EQ(plans_asked().size(), 4u);
}

}  // namespace
}  // namespace jiv::mux_server
