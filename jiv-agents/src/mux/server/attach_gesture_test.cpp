// The attach gesture without a seat or a view: a Claude row's session opened in
// a placed pane of its own, focused where it already is, or put in place of the
// focused attached agent; every refusal one notice and nothing spawned.
#include <gtest/gtest.h>

#include <filesystem>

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

struct GestureRig : core_rig::AttachedCore {
  std::vector<std::string> seen;
  GestureRig() : AttachedCore(24, 120) {}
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

}  // namespace
}  // namespace jiv::mux_server
