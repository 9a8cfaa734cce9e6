// The sideline selector in the real jiv, in a terminal, against the scripted mux
// server: the frames its keys send, byte for byte, and the panel it paints.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "fakes/mux_server.h"
#include "mux/input/testing/attach_env.h"
#include "mux/pty/testing/term_harness.h"
#include "mux/wire/messages.h"
#include "mux/wire/version_check.h"

namespace jiv::client::selector_e2e_tests {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using namespace std::chrono_literals;
using jiv::mux_pty::testing::TermHarness;
using Strings = std::vector<std::string>;

fs::path mux_dir() { return t::tree() / "m"; }

// Workspace 1 "w" (tab 10 with pane 1), agents alpha in pane 1 and beta with no pane.
std::string layout_body() {
  proto::SquadMeta squad;
  squad.id = 1;
  squad.name = "w";
  squad.canonical_cwd = "/work/proj";
  proto::TabMeta tab;
  tab.id = 10;
  tab.panes.push_back(proto::PaneMeta{1, "sh", std::nullopt, std::nullopt, std::nullopt});
  squad.tabs = {tab};
  proto::AgentRow alpha, beta;
  alpha.name = "alpha";
  alpha.squad = 1;
  alpha.pane_id = 1;
  alpha.attach_id = "att-a";
  beta.name = "beta";
  beta.squad = 1;
  beta.attach_id = "att-b";
  proto::List panes{{proto::Value(proto::List{{proto::Value(uint64_t{1}), proto::Value(proto::Rect{0, 0, 38, 90})}})}};
  proto::List agents{{proto::Value(proto::Record(alpha)), proto::Value(proto::Record(beta))}};
  std::string out;
  EXPECT_TRUE(proto::append_message(
      out, proto::ServerMsg{proto::ServerVariant::Layout,
                            {proto::Value(proto::List{{proto::Value(proto::Record(squad))}}), proto::Value(uint64_t{1}),
                             proto::Value(panes), proto::Value(uint64_t{1}),
                             proto::Value(proto::List{{proto::Value(uint64_t{38}), proto::Value(uint64_t{90})}}),
                             proto::Value(agents), proto::Value(), proto::Value(proto::List{}),
                             proto::Value(proto::List{}), proto::Value(false), proto::Value(uint64_t{0}),
                             proto::Value(uint64_t{proto::WIRE_VERSION})}}));
  return out;
}

struct Attached {
  std::unique_ptr<fakes::MuxServer> server;
  std::unique_ptr<TermHarness> h;

  Attached() {
    fs::create_directories(mux_dir());
    fs::permissions(mux_dir(), fs::perms::owner_all);
    t::write_file(mux_dir() / "main.ver", "96");
    fakes::MuxStep attach;
    attach.kind = fakes::MuxStep::Kind::reply;
    attach.bodies = {layout_body()};
    server = std::make_unique<fakes::MuxServer>(mux_dir() / "main.sock", std::vector<fakes::MuxStep>{attach});
    fs::create_directories(t::tree() / "h");
    fs::create_directories(t::tree() / "work");
    TermHarness::Env env = client::testing::attach_env(mux_dir());
    h = TermHarness::start(40, 120, {t::bin("jiv").string(), "mux", "attach", "main"}, env, t::tree() / "work");
    EXPECT_TRUE(server->wait_received(1));
    EXPECT_TRUE(h->wait_for_screen("alpha")) << h->screen();
    // The reattach digest, when shown, takes the first key.
    h->keys(" ");
    server->wait_received(2, 2s);
  }

  size_t count() const { return server->received().size(); }
  Strings after(size_t skip) const {
    Strings out;
    const auto all = server->received();
    for (size_t i = skip; i < all.size(); ++i) out.push_back(all[i].body);
    return out;
  }
  // Opens the selector and waits for its key line.
  void open_selector() {
    h->keys("\x02w");
    ASSERT_TRUE(h->wait_for_screen("selector: arrows/hjkl move")) << h->screen();
  }
};

TEST(SelectorEndToEnd, EnterAttachesTheAgentBelow) {
  Attached s;
  s.open_selector();
  const size_t base = s.count();
  s.h->keys("j");
  s.h->keys("\r");
  ASSERT_TRUE(s.server->wait_received(base + 1, 20s)) << s.h->screen();
  EXPECT_EQ(s.after(base),
            Strings{R"({"Command":{"AttachAgent":{"id":"att-b","placement":{"target":"CurrentRoute","split":null,"here":false,"tab":null,"at":null,"fallback":"new_tab","thread_pane":false,"portal":null,"portal_new":false,"from":null}}}})"});
  // The selector closed with the action: the next key goes to the pane.
  EXPECT_TRUE(t::eventually([&] { return s.h->screen().find("selector: arrows") == std::string::npos; }))
      << s.h->screen();
  s.h->keys("z");
  ASSERT_TRUE(s.server->wait_received(base + 2, 20s));
  EXPECT_EQ(s.after(base + 1), Strings{R"({"Input":[122]})"});
  s.h->keys("\x02" "d");
  s.h->wait_exit(20s);
}

TEST(SelectorEndToEnd, ReapThroughItsPrompt) {
  Attached s;
  s.open_selector();
  const size_t base = s.count();
  s.h->keys("X");
  ASSERT_TRUE(s.h->wait_for_screen("reap")) << s.h->screen();
  s.h->keys("\r");
  ASSERT_TRUE(s.server->wait_received(base + 1, 20s)) << s.h->screen();
  EXPECT_EQ(s.after(base), Strings{R"({"Command":"ReapAgents"})"});
  s.h->keys("\x02" "d");
  s.h->wait_exit(20s);
}

TEST(SelectorEndToEnd, PanelShowsTheRowsAndTheSelection) {
  Attached s;
  EXPECT_TRUE(s.h->wait_for_screen("+ new workspace")) << s.h->screen();
  s.open_selector();
  const size_t base = s.count();
  s.h->keys("x");  // alpha lives in a pane: no removal from here
  EXPECT_TRUE(s.h->wait_for_screen("no action for this row")) << s.h->screen();
  s.h->keys(".");
  EXPECT_TRUE(s.h->wait_for_screen("pinned alpha")) << s.h->screen();
  s.h->keys("q");
  EXPECT_TRUE(t::eventually([&] { return s.h->screen().find("selector: arrows") == std::string::npos; }))
      << s.h->screen();
  EXPECT_EQ(s.count(), base);  // none of these keys sent anything
  s.h->keys("\x02" "d");
  s.h->wait_exit(20s);
}

}  // namespace
}  // namespace jiv::client::selector_e2e_tests
