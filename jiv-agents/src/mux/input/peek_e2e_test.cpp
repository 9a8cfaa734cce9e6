// The peek in the real jiv, in a terminal, against the scripted mux server: the
// request the selector's Space sends, which of the server's bodies the screen
// shows, and the answer a digit sends to the prompt on the agent's screen.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/input/testing/attached.h"
#include "mux/input/testing/layout_body.h"
#include "mux/wire/messages.h"

namespace jiv::client::peek_e2e_tests {
namespace {

namespace t = jiv::testing;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

proto::AgentRow agent(const std::string& name, std::optional<uint64_t> pane) {
  proto::AgentRow a;
  a.name = name;
  a.squad = 1;
  a.pane_id = pane;
  return a;
}

// Workspace 1 "w" with tab 10 holding pane 1, and `agents`.
std::string layout_of(const std::vector<proto::AgentRow>& agents) {
  return client::testing::one_pane_layout(38, 90, agents);
}

// alpha in pane 1, asking "Allow?" with options 1 and 2.
std::string asking_layout() {
  auto alpha = agent("alpha", 1);
  proto::AnswerablePrompt q;
  q.prompt = "Allow?";
  q.options = {{"1", "Yes", {'y'}}, {"2", "No", {'n', '\r'}}};
  q.fingerprint.fill(1);
  q.region_lines = 4;
  alpha.answerable = q;
  return layout_of({alpha});
}

std::string peek_body(uint64_t seq, const std::string& line) {
  return client::testing::server_body(
      proto::ServerMsg{proto::ServerVariant::PeekBody, {proto::Value(seq), proto::Value(std::string("alpha")),
                                                        proto::Value(proto::List{{proto::Value(line)}})}});
}

std::string notice_body(const std::string& text) {
  return client::testing::server_body(proto::ServerMsg{proto::ServerVariant::Notice, {proto::Value(text)}});
}

// jiv attached with `layout`, and the peek's own steps.
struct Attached : client::testing::AttachedJiv {
  explicit Attached(const std::string& layout) : AttachedJiv(layout, "alpha") {}

  // The number of the latest peek request the server received.
  uint64_t latest_seq() const {
    uint64_t seq = 0;
    for (const auto& b : after(0))
      if (const auto at = b.find("\"PeekAgent\""); at != std::string::npos)
        seq = std::stoull(b.substr(b.find("\"seq\":", at) + 6));
    return seq;
  }
  // Opens the selector on the focused agent and peeks it: the request it sends.
  Strings peek_first_row() {
    h->keys("\x02w");
    EXPECT_TRUE(h->wait_for_screen("selector: arrows/hjkl move")) << h->screen();
    const size_t base = count();
    h->keys(" ");
    EXPECT_TRUE(server->wait_received(base + 1, 20s));
    EXPECT_TRUE(h->wait_for_screen("loading…")) << h->screen();
    return after(base);
  }
};

TEST(PeekEndToEnd, SpaceAsksTheServerAndOnlyTheLatestBodyShows) {
  Attached a(asking_layout());
  auto& server = *a.server;
  auto& h = a.h;
  // The peek's own refreshes may come in between on a slow machine; they are not what this test reads.
  const auto after = [&](size_t skip) {
    Strings out;
    for (auto& b : a.after(skip))
      if (b.find("PeekAgent") == std::string::npos) out.push_back(std::move(b));
    return out;
  };
  EXPECT_EQ(a.peek_first_row(), Strings{R"({"Command":{"PeekAgent":{"name":"alpha","seq":1}}})"});

  // An answer to an older request is dropped; the notice after it marks that it was read.
  server.broadcast(peek_body(0, "stale body"));
  server.broadcast(notice_body("marker"));
  ASSERT_TRUE(h->wait_for_screen("marker")) << h->screen();
  EXPECT_EQ(h->screen().find("stale body"), std::string::npos) << h->screen();
  EXPECT_NE(h->screen().find("loading…"), std::string::npos) << h->screen();
  // A slow machine may have asked again by now; the answer is to the latest request.
  server.broadcast(peek_body(a.latest_seq(), "fresh body"));
  ASSERT_TRUE(h->wait_for_screen("fresh body")) << h->screen();

  // "3" names no option: the bell and nothing sent; "2" answers; "q" gives the selector back.
  const size_t base = server.received().size();
  h->keys("3");
  EXPECT_TRUE(t::eventually([&] { return h->saw("\x07"); })) << h->screen();
  h->keys("2");
  ASSERT_TRUE(t::eventually([&] { return after(base).size() == 1; }, 20s));
  h->keys("q");
  ASSERT_TRUE(t::eventually([&] { return h->screen().find("fresh body") == std::string::npos; }, 20s)) << h->screen();
  EXPECT_NE(h->screen().find("selector: arrows/hjkl move"), std::string::npos) << h->screen();
  EXPECT_EQ(after(base),
            Strings{R"({"PaneAnswer":{"pane":1,"fingerprint":[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,)"
                    R"(1,1,1,1,1],"region_lines":4,"keystroke":[110,13]}})"});
  h->keys("\x1b");
  ASSERT_TRUE(t::eventually([&] { return h->screen().find("selector: arrows") == std::string::npos; }, 20s))
      << h->screen();
  a.detach();
}

TEST(PeekEndToEnd, TheLayoutMovesThePeekAndABodyIsRefreshed) {
  Attached a(layout_of({agent("alpha", 1), agent("beta", std::nullopt)}));
  EXPECT_EQ(a.peek_first_row(), Strings{R"({"Command":{"PeekAgent":{"name":"alpha","seq":1}}})"});
  // Answered, the peek asks again once its pause is over, with the next number.
  size_t base = a.count();
  a.server->broadcast(peek_body(1, "first body"));
  ASSERT_TRUE(a.h->wait_for_screen("first body")) << a.h->screen();
  ASSERT_TRUE(a.server->wait_received(base + 1, 20s));
  EXPECT_EQ(a.after(base), Strings{R"({"Command":{"PeekAgent":{"name":"alpha","seq":2}}})"});
  // alpha's row goes: the peek moves to the agent that takes its place.
  base = a.count();
  a.server->broadcast(layout_of({agent("beta", std::nullopt)}));
  ASSERT_TRUE(a.server->wait_received(base + 1, 20s));
  EXPECT_EQ(a.after(base), Strings{R"({"Command":{"PeekAgent":{"name":"beta","seq":3}}})"});
  // The request goes out before the moved peek is drawn: wait for it on screen, so
  // that its going away below is the empty layout's doing and not an old frame.
  ASSERT_TRUE(a.h->wait_for_screen("loading…", 20s)) << a.h->screen();
  // No agent left: the peek closes.
  a.server->broadcast(layout_of({}));
  EXPECT_TRUE(t::eventually([&] { return a.h->screen().find("loading…") == std::string::npos; }, 20s))
      << a.h->screen();
  a.h->keys("\x1b");
  EXPECT_TRUE(t::eventually([&] { return a.h->screen().find("selector: arrows") == std::string::npos; }, 20s));
  a.detach();
}

}  // namespace
}  // namespace jiv::client::peek_e2e_tests
