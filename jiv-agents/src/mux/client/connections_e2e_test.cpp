// The real jiv attached in a terminal to the scripted server with the jiv
// stand-in as its account verbs: the connections overlay opens, reads the
// listings, runs a verb and reads again.

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/input/testing/attached.h"
#include "mux/input/testing/layout_body.h"

namespace jiv::mux_client {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using namespace std::chrono_literals;

TEST(ConnectionsEndToEnd, OpensReadsRunsAVerbAndCloses) {
  const fs::path answers = t::tree() / "fake" / "answers";
  fs::create_directories(answers);
  t::write_file(answers / "accounts-list-json",
                R"([{"id":"work","harness":"claude","auth":"managed","active":true},)"
                R"({"id":"home","harness":"codex","auth":"oauth"}])");
  t::write_file(answers / "accounts-combos", R"([{"name":"day","members":["work","home"],"strategy":"fill"}])");
  t::write_file(answers / "accounts-list", "* work  claude  managed  identity=Ann (a@x)\n");
  client::testing::AttachedJiv a(client::testing::one_pane_layout(38, 92, {}, client::testing::workspace_w((t::tree() / "work").string())),
                                 "w ");
  a.h->keys("\x02" "A");
  ASSERT_TRUE(a.h->wait_for_screen("connections   [Accounts] Order")) << a.h->screen();
  ASSERT_TRUE(a.h->wait_for_screen("Ann (a@x)")) << a.h->screen();
  EXPECT_NE(a.h->screen().find("home     codex"), std::string::npos) << a.h->screen();
  // Down (folded to j) and u: the use verb runs, its notice shows, the listings are read again.
  a.h->keys("\x1b[Bu");
  ASSERT_TRUE(a.h->wait_for_screen("! config accounts use home ok")) << a.h->screen();
  const std::string calls = t::read_file(t::tree() / "fake" / "calls.jsonl");
  EXPECT_NE(calls.find(R"(["config","accounts","use","home"])"), std::string::npos) << calls;
  // The Order tab shows the combo with its members under it.
  a.h->keys("\t");
  ASSERT_TRUE(a.h->wait_for_screen("day  [fill]")) << a.h->screen();
  EXPECT_TRUE(a.h->wait_for_screen("» 1. work")) << a.h->screen();
  a.h->keys("\x1b");
  EXPECT_TRUE(t::eventually([&] { return a.h->screen().find("[Order]") == std::string::npos; }, 10s)) << a.h->screen();
  a.detach();
}

}  // namespace
}  // namespace jiv::mux_client
