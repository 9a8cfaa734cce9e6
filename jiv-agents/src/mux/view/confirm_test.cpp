/*
 * Checks, for a table of confirm actions, that each kind reports the expected name and that its
 * question comes out word for word.
 */
#include "mux/view/confirm.h"

#include <gtest/gtest.h>

namespace jiv::client::confirm {
namespace {

// The CloseTab rows depend on these pane counts: tab 11 has three panes, so its question names the
// number, while tab 10 has one and gets the short form. No tab has id 99, which covers an id that
// is not in the list.
std::vector<proto::SquadMeta> one_workspace() {
  proto::SquadMeta ws;
  ws.id = 1;
  ws.name = "main";
  proto::TabMeta solo, trio;
  solo.id = 10;
  solo.panes.resize(1);
  trio.id = 11;
  trio.panes.resize(3);
  ws.tabs = {solo, trio};
  return {ws};
}

TEST(ConfirmTable, EveryKindHasItsNameAndQuestion) {
  struct Case {
    ConfirmAction action;
    std::string_view name;
    std::string question;
  };
  const Case cases[] = {
      {{RemoveWorkspace{1, 4, false}, "main"}, "RemoveWorkspace", "close workspace main (4 panes)?"},
      {{RemoveWorkspace{1, 4, true}, "main"}, "RemoveWorkspace",
       "close workspace main (4 panes) - last workspace, ends the session?"},
      {{StopAgent{1, "alpha", "hs-a"}, "alpha"}, "StopAgent", "stop alpha?"},
      {{RemoveAgent{1, "alpha", {}, false}, "alpha"}, "RemoveAgent", "remove alpha?"},
      {{RemoveAgent{{}, "alpha", {}, true}, "alpha"}, "RemoveAgent", "measure and remove alpha?"},
      {{ReapAgents{}, ""}, "ReapAgents", "reap all exited jiv agents?"},
      {{StopExternal{"att-a", "alpha"}, "alpha"}, "StopExternal", "stop alpha?"},
      // An external row's removal touches no worktree, and its question says nothing of one.
      {{RemoveExternal{"att-a", "alpha"}, "alpha"}, "RemoveExternal", "remove alpha?"},
      {{DismissMember{"att-a", 1}, "alpha"}, "DismissMember", "dismiss alpha?"},
      {{ClearDead{1, {}, 25}, "main"}, "ClearDead", "clear 25 dead row(s) in main?"},
      {{CloseTab{11}, "build"}, "CloseTab", "close tab build and its 3 panes?"},
      {{CloseTab{10}, "solo"}, "CloseTab", "close tab solo?"},
      {{CloseTab{99}, "gone"}, "CloseTab", "close tab gone?"},
  };
  const auto ws = one_workspace();
  for (const Case& c : cases) {
    EXPECT_EQ(kind_name(c.action.kind), c.name);
    // The streamed name tells which kind failed. Several rows share a name, so the expected
    // question in the failure output tells those apart.
    EXPECT_EQ(question(c.action, ws), c.question) << c.name;
  }
}

}  // namespace
}  // namespace jiv::client::confirm
