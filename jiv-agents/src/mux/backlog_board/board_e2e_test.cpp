// The real jiv attached to the real mux server it starts, with the backlog
// board saved as its sideline view: the board shows the cards of a temporary
// graph served by a real store keeper, and a node changed through the keeper
// leaves the screen at a later kick.
#include <signal.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "board/backlog_model/testing/keeper.h"
#include "board/store_client/store_client.h"
#include "graph/store/testing/graph_test_util.h"
#include "mux/pty/testing/term_harness.h"

namespace jiv::client::backlog_board {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using jiv::testing::tree;

json_text::Json e2e_node(const char* id, const char* status) {
  json_text::Json n = json_text::Json::object();
  n["id"] = id;
  n["title"] = std::string("card ") + id;
  n["status"] = status;
  return n;
}

// Ends the server the client started; it lives in the test's tree.
struct ServerReaper {
  ~ServerReaper() {
    std::ifstream pidfile(tree() / "m" / "main.pid");
    std::string text;
    if (!(pidfile >> text)) return;
    const int pid = std::atoi(text.substr(0, text.find(':')).c_str());
    if (pid > 0) ::kill(pid, SIGKILL);
  }
};

TEST(BoardEndToEnd, TheAttachedClientShowsTheGraphsCardsAndFollowsAChange) {
  const fs::path graph = tree() / "g" / "graph.json";
  jiv::graph_test::seed_at(graph, {e2e_node("kb-1", "ready"), e2e_node("kb-2", "ready")});
  backlog_model::testing::KeeperScope keeper(graph);
  fs::create_directories(tree() / "h");
  fs::create_directories(tree() / "work");
  jiv::testing::write_file(tree() / "a" / "mux-view.json",
                           R"({"experimental_backlog_view": true, "sideline_view": "backlog"})");
  const fs::path marker = tree() / "marker.sh";
  jiv::testing::write_file(marker, "#!/bin/sh\necho READY-42\nexec /bin/sh\n");
  fs::permissions(marker, fs::perms::owner_all);
  ServerReaper reaper;
  auto h = mux_pty::testing::TermHarness::start(
      40, 140, {jiv::testing::bin("jiv").string(), "mux", "attach", "main"},
      {{"JIV_MUX_DIR", (tree() / "m").string()},
       {"JIV_AGENTS_HOME", (tree() / "a").string()},
       {"HOME", (tree() / "h").string()},
       {"SHELL", marker.string()},
       {"JIV_SERVER", std::nullopt},
       {"JIV_SESSION", std::nullopt},
       {"JIV_GRAPH_JSON", graph.string()},
       {"JIV_AGENTS_BIN", jiv::testing::fake_bin("jiv-agents").string()},
       {"JIV_FAKE_DIR", (tree() / "fake").string()},
       {"JIV_AGENTS_WORKER", jiv::testing::bin("jiv-agents-worker").string()},
       {"JIV_TRACKER_BACKEND", std::nullopt},
       {"JIV_BOARD_SCOPE", "all"},
       {"CI", std::nullopt}},
      tree() / "work");
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->wait_for_screen("kb-2", 30s)) << h->screen();
  EXPECT_NE(h->screen().find("kb-1"), std::string::npos) << h->screen();
  EXPECT_NE(h->screen().find("backlog · kanban"), std::string::npos) << h->screen();
  ASSERT_TRUE(store_client::defer(graph, "kb-2", "later"));
  // Kicks come 2 seconds apart; the changed version is folded in at the next one.
  EXPECT_TRUE(jiv::testing::eventually([&] { return h->screen().find("kb-2") == std::string::npos; }, 30s))
      << h->screen();
  EXPECT_NE(h->screen().find("kb-1"), std::string::npos) << h->screen();
  h->keys("\x02" "d");
  EXPECT_EQ(h->wait_exit(20s), 0);
}

}  // namespace
}  // namespace jiv::client::backlog_board
