// The real jiv in a terminal against the scripted server: the needs overlay
// lists what waits on the operator from the layout's agent rows and the needs
// fold the jiv-agents stand-in prints, most urgent first, each under its agent.

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/input/testing/attached.h"
#include "mux/input/testing/layout_body.h"

namespace jiv::mux_client {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using namespace std::chrono_literals;

// Sets only what the rows here have in common; a test adds fields such as `cwd_base` or
// `answerable` to the row it gets back.
proto::AgentRow needing(std::string name, std::optional<proto::AgentBadge> badge) {
  proto::AgentRow a;
  a.name = std::move(name);
  a.squad = 1;
  a.badge = badge;
  return a;
}

TEST(NeedsEndToEnd, TheOverlayListsTheAgentsAndTheFoldsNeedsMostUrgentFirst) {
  auto cy = needing("cy", proto::AgentBadge::working);
  // The `review_wedged` entry below has no name. Its node `n-5` is the one value it shares with
  // this row, and the test expects its evidence to show under cy.
  cy.cwd_base = "n-5";
  const std::vector<proto::AgentRow> agents = {needing("ada", proto::AgentBadge::blocked),
                                               needing("bo", proto::AgentBadge::done), cy,
                                               needing("dee", proto::AgentBadge::working)};
  fs::create_directories(t::tree() / "fake" / "answers");
  std::ofstream(t::tree() / "fake" / "answers" / "needs-fold.out")
      << R"([{"kind": "review_wedged", "session_id": "s-cy", "node": "n-5", "ts": "2026-01-01T00:00:00Z",)"
      << R"( "evidence": "review stuck", "live": false},)"
      << R"( {"kind": "stale_claims", "session_id": "s-ghost", "name": "ghost", "ts": "2026-01-02T00:00:00Z",)"
      << R"( "evidence": "claims held", "live": true},)"
      << R"( {"kind": "budget_stop", "session_id": "s-gone", "ts": "", "evidence": "over budget", "live": false}])";
  const auto squad = client::testing::workspace_w();
  client::testing::AttachedJiv s(
      client::testing::layout_body({squad}, squad.id, {{1, proto::Rect{0, 0, 38, 92}}}, 1, 38, 92, agents), "w ",
      {.extra = {{"JIV_AGENTS_BIN", t::fake_bin("jiv-agents").string()}}});
  // The literal is in two parts because a hex escape takes in every hex digit that follows:
  // "\x02a" would be the single character 0x2A, an asterisk.
  s.h->keys("\x02" "a");
  // This row's text comes from the fold, so once it shows, the screen taken next holds the fold's
  // needs as well as the layout's badges.
  ASSERT_TRUE(s.h->wait_for_screen("\u23f3 cy  review stuck")) << s.h->screen();
  const std::string screen = s.h->screen();
  const auto at = [&](const std::string& text) { return screen.find(text); };
  const auto ghost = at("\u2049 ghost  claims held"), ada = at("\u25b2 ada  needs focus  \u26a0 focus"),
             cyw = at("\u23f3 cy  review stuck"), bo = at("\u2713 bo  done, unseen");
  // Presence is checked before order because npos is the largest size_t: with bo missing, `cyw <
  // bo` would still hold.
  ASSERT_NE(ghost, std::string::npos) << screen;
  ASSERT_NE(ada, std::string::npos) << screen;
  ASSERT_NE(bo, std::string::npos) << screen;
  EXPECT_LT(ghost, ada) << screen;
  EXPECT_LT(ada, cyw) << screen;
  EXPECT_LT(cyw, bo) << screen;
  EXPECT_EQ(at("over budget"), std::string::npos) << "a gone session that names no agent is left out\n" << screen;
  // A working agent's name may show elsewhere on the screen, so dee is looked for only in the form
  // of an overlay row: a glyph, the name and two spaces.
  for (const char* glyph : {"\u25b2", "\u2713", "\u23f3", "\u23f9", "\u2049"})
    EXPECT_EQ(at(std::string(glyph) + " dee  "), std::string::npos) << "a working agent needs nothing\n" << screen;
  s.h->keys("\x1b");
  EXPECT_TRUE(t::eventually([&] { return s.h->screen().find("needs me") == std::string::npos; }, 20s))
      << s.h->screen();
  s.detach();
}

// A layout that puts a more urgent agent in front keeps the selection on its agent.
TEST(NeedsEndToEnd, TheSelectionFollowsItsAgentWhenALayoutReordersTheQueue) {
  const auto squad = client::testing::workspace_w();
  // The geometry stays the same from one layout to the next, so the broadcast below changes
  // nothing but the agent rows.
  const auto layout = [&](const std::vector<proto::AgentRow>& agents) {
    return client::testing::layout_body({squad}, squad.id, {{1, proto::Rect{0, 0, 38, 92}}}, 1, 38, 92, agents);
  };
  client::testing::AttachedJiv s(layout({needing("ada", proto::AgentBadge::blocked)}), "w ");
  s.h->keys("\x02" "a");
  ASSERT_TRUE(s.h->wait_for_screen("\u25b8 \u25b2 ada  needs focus")) << s.h->screen();
  auto abe = needing("abe", proto::AgentBadge::blocked);
  // Both agents are blocked; the prompt is what sets abe apart, giving "needs an answer" where ada
  // has "needs focus".
  abe.answerable = proto::AnswerablePrompt{"Proceed?", {{"1", "Yes", {'1'}}}, {}, 0};
  s.server->broadcast(layout({needing("ada", proto::AgentBadge::blocked), abe}));
  ASSERT_TRUE(s.h->wait_for_screen("  \u25b2 abe  needs an answer")) << s.h->screen();
  EXPECT_TRUE(s.h->wait_for_screen("\u25b8 \u25b2 ada  needs focus")) << s.h->screen();
  s.h->keys("q");
  EXPECT_TRUE(t::eventually([&] { return s.h->screen().find("needs me") == std::string::npos; }, 20s))
      << s.h->screen();
  s.detach();
}

}  // namespace
}  // namespace jiv::mux_client
