#pragma once
// The view the menu tests act on: workspace 1 "w" with tab 10 (pane 1) viewed
// and tab 11, agents alpha (pane 1) and beta (paneless, attachable), and the
// messages the actions write, as their wire text.

#include <mutex>
#include <string>
#include <vector>

#include "base/testkit/test_env.h"
#include "mux/input/dispatch.h"
#include "mux/input/menu_exec.h"
#include "mux/view/view.h"

namespace jiv::client::testing {

inline proto::AgentRow alpha() {
  proto::AgentRow a;
  a.name = "alpha";
  a.pane_id = 1;
  a.squad = 1;
  a.tab = 10;
  a.harness_session_id = "hs-a";
  a.attach_id = "att-a";
  return a;
}

inline proto::AgentRow beta() {
  proto::AgentRow b;
  b.name = "beta";
  b.squad = 1;
  b.attach_id = "att-b";
  return b;
}

/// A prompt with the options "1" ("y" and CR) and "2" ("n" and CR), its
/// fingerprint 7 first and 9 last, over 3 lines.
inline proto::AnswerablePrompt allow_prompt() {
  proto::AnswerablePrompt q;
  q.prompt = "Allow?";
  q.options = {{"1", "Yes", {'y', '\r'}}, {"2", "No", {'n', '\r'}}};
  q.fingerprint.fill(0);
  q.fingerprint[0] = 7;
  q.fingerprint[31] = 9;
  q.region_lines = 3;
  return q;
}

inline LayoutView menu_layout(std::vector<proto::AgentRow> agents = {alpha(), beta()}) {
  LayoutView l;
  proto::SquadMeta w;
  w.id = 1;
  w.name = "w";
  w.canonical_cwd = "/work/proj";
  proto::TabMeta a, b;
  a.id = 10;
  a.name = "main";
  b.id = 11;
  b.name = "build";
  a.panes = {proto::PaneMeta{1, "sh", std::nullopt, std::nullopt, std::nullopt}};
  b.panes = {proto::PaneMeta{2, "sh", std::nullopt, std::nullopt, std::nullopt},
             proto::PaneMeta{3, "sh", std::nullopt, std::nullopt, std::nullopt}};
  w.tabs = {a, b};
  w.panes = 3;
  l.workspaces = {w};
  l.panes = {PaneRect{1, proto::Rect{0, 0, 38, 92}}};
  l.active_workspace = 1;
  l.focused_pane = 1;
  l.agents = std::move(agents);
  return l;
}

struct MenuFixture {
  View view{40, 120, "s", menu_layout(), jiv::testing::tree() / "view" / "mux-view.json"};
  std::vector<std::string> sent;  ///< each message's wire text
  std::vector<std::string> writes;
  std::mutex posted_mu;
  std::vector<std::string> posted;  ///< notices of background tasks, under posted_mu
  int bells = 0;
  std::optional<std::string> fail_with;
  row_menu::InputState in;
  DispatchIo io{[this](const proto::ClientMsg& m) -> Result<void, std::string> {
                  if (fail_with) return Err(*fail_with);
                  std::string body;
                  EXPECT_TRUE(proto::append_message(body, m));
                  sent.push_back(body);
                  return {};
                },
                [this] { ++bells; },
                [this](std::string k, std::string v) { writes.push_back(k + "=" + v); },
                [this](std::string t) {
                  std::lock_guard<std::mutex> hold(posted_mu);
                  posted.push_back(std::move(t));
                },
                jiv::testing::fake_bin("jiv-agents").string()};

  void set_agents(std::vector<proto::AgentRow> agents) {
    auto l = view.layout();
    l.agents = std::move(agents);
    view.set_layout(std::move(l));
  }
  std::string notice() const { return view.notice().value_or(""); }
};

}  // namespace jiv::client::testing
