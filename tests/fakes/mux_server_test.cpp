/*
 * Runs a scripted MuxServer on a socket file in the test tree, with WireClient as its peer. A test
 * lists MuxStep values, sends message bodies and compares the reply text byte for byte. The script
 * is one queue shared by the connections, and each message takes the next step, so the order of
 * sends decides which answer comes back. Tests that read the server's log wait on wait_received
 * first, because the server handles messages on its own time.
 */
#include "fakes/mux_server.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/testkit/test_env.h"
#include "mux/session/testing/wire_client.h"

namespace jiv::fakes {
namespace {

using mux_session::testing::WireClient;
using namespace std::chrono_literals;

const std::string kPaneLs = mux_session::testing::control_body(109, "0.0.0", R"("PaneLs")");

std::filesystem::path sock() { return jiv::testing::tree() / "f.sock"; }

std::string reply_to(MuxServer& server, const std::string& body, std::chrono::milliseconds limit = 5s) {
  auto c = WireClient::connect(server.socket());
  EXPECT_TRUE(c);
  EXPECT_TRUE(c->send_body(body));
  auto r = c->read_body(limit);
  if (!r || !*r) return "<none>";
  return **r;
}

TEST(FakeMuxServer, AnswersEachMessageWithTheNextStepInOrder) {
  struct Case {
    MuxStep step;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {mux_ok(), R"("Ok")"},
      {mux_err(7, "no \"pane\""), R"({"Err":{"code":7,"msg":"no \"pane\""}})"},
      {mux_pane_list("[]"), R"({"PaneList":{"panes":[]}})"},
      {mux_wait_done(R"("Timeout")"), R"({"WaitDone":{"outcome":"Timeout"}})"},
      {mux_wait_done(R"({"CommandDone":{"exit":3}})"), R"({"WaitDone":{"outcome":{"CommandDone":{"exit":3}}}})"},
      {mux_info("main", 1, 2, 0), R"({"Info":{"session":"main","clients":1,"squads":2,"panes":0}})"},
      {mux_reply("[1,2]"), "[1,2]"},
  };
  std::vector<MuxStep> script;
  for (const auto& c : cases) script.push_back(c.step);
  MuxServer server(sock(), script);
  for (const auto& c : cases) EXPECT_EQ(reply_to(server, kPaneLs), c.reply);
  // Seven cases sent through reply_to make seven connections, yet they walked through a single
  // script.
  EXPECT_EQ(server.connections(), cases.size());
  EXPECT_EQ(reply_to(server, kPaneLs, 300ms), "<none>") << "an exhausted script answers nothing";
}

TEST(FakeMuxServer, LogsEveryMessageWithItsConnectionAndVariant) {
  MuxServer server(sock(), {mux_ok(), mux_ok(), mux_ok()});
  auto a = WireClient::connect(server.socket());
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->send_body(kPaneLs));
  // Sent on the same connection without reading the first reply, so the log must tell messages
  // apart, not just connections.
  ASSERT_TRUE(a->send_body(R"({"Query":null})"));
  auto b = WireClient::connect(server.socket());
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->send_body(R"({"NoSuchMessage":1})"));
  // A successful send does not mean the server has logged the message yet; copying the log without
  // this wait would race with it.
  ASSERT_TRUE(server.wait_received(3));
  const auto got = server.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].connection, 0u);
  EXPECT_EQ(got[0].variant, "Control");
  EXPECT_EQ(got[0].body, kPaneLs);
  EXPECT_TRUE(got[0].decodes);
  EXPECT_EQ(got[1].variant, "Query");
  // Connections are numbered from 0 in the order they were opened: a is 0, b is 1.
  EXPECT_EQ(got[2].connection, 1u);
  EXPECT_FALSE(got[2].decodes);
  // The body is kept as received even though it does not decode.
  EXPECT_EQ(got[2].body, R"({"NoSuchMessage":1})");
}

TEST(FakeMuxServer, ClosesOrStaysSilentAsScripted) {
  MuxServer server(sock(), {mux_close(), mux_silent(), mux_ok()});
  auto closing = WireClient::connect(server.socket());
  ASSERT_TRUE(closing && closing->send_body(kPaneLs));
  EXPECT_TRUE(closing->closed_within(5s));

  auto silent = WireClient::connect(server.socket());
  ASSERT_TRUE(silent && silent->send_body(kPaneLs));
  ASSERT_TRUE(server.wait_received(2));
  // The outer value must be set (the connection still works) while the inner one is empty (no
  // frame came); a closed connection would be a different outcome.
  auto nothing = silent->read_body(300ms);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing) << "a silent step keeps the connection open and writes nothing";
  // The silent step did not swallow the next one.
  ASSERT_TRUE(silent->send_body(kPaneLs));
  auto next = silent->read_body(5s);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(**next, R"("Ok")");
}

TEST(FakeMuxServer, RepliesWithSeveralFramesAndBroadcasts) {
  MuxStep two = mux_info("s", 0, 1, 1);
  // One step can hold several bodies, and each is sent as its own frame in answer to a single
  // message.
  two.bodies.push_back(mux_ok().bodies[0]);
  MuxServer server(sock(), {two});
  auto c = WireClient::connect(server.socket());
  ASSERT_TRUE(c && c->send_body(R"({"Query":null})"));
  auto first = c->read_body(5s), second = c->read_body(5s);
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_EQ(**first, R"({"Info":{"session":"s","clients":0,"squads":1,"panes":1}})");
  EXPECT_EQ(**second, R"("Ok")");
  // The script is used up by now, so this push shows that a broadcast needs neither a step nor a
  // request.
  server.broadcast(R"({"Notice":{"text":"hi"}})");
  auto pushed = c->read_body(5s);
  ASSERT_TRUE(pushed && *pushed);
  EXPECT_EQ(**pushed, R"({"Notice":{"text":"hi"}})");
}

TEST(FakeMuxServer, RefusesHelperRepliesNoServerCouldSend) {
  EXPECT_THROW(mux_pane_list("[{\"pane_id\":\"x\"}]"), std::runtime_error);
  EXPECT_THROW(mux_wait_done("\"Sometime\""), std::runtime_error);
}

// The composer's launch answers and the wire version a client reads beside the socket.
TEST(FakeMuxServer, AnswersALaunchAndStatesItsWireVersion) {
  MuxServer server(sock(), {mux_launch_answer(3, R"({"kind":"launched","name":"w1","pane":7,"seed_delivered":false})")});
  EXPECT_EQ(reply_to(server, kPaneLs),
            R"({"AgentLaunch":{"request_id":3,"state":{"kind":"launched","name":"w1","pane":7,"seed_delivered":false}}})");
  EXPECT_THROW(mux_launch_answer(1, R"({"kind":"later"})"), std::runtime_error);
  // The version file takes the socket's name with another extension: f.sock gives f.ver.
  const auto ver = jiv::testing::tree() / "f.ver";
  server.set_wire_version("94");
  EXPECT_EQ(jiv::testing::read_file(ver), "94");
  server.set_wire_version(std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(ver));
}

TEST(FakeMuxServer, ReplacesAStaleSocketFileAndRemovesItsOwn) {
  jiv::testing::write_file(sock(), "stale");
  {
    // The inner scope destroys the server before the last check, which looks at what its
    // destructor leaves behind.
    MuxServer server(sock(), {mux_ok()});
    EXPECT_EQ(reply_to(server, kPaneLs), R"("Ok")");
  }
  EXPECT_FALSE(std::filesystem::exists(sock()));
}

}  // namespace
}  // namespace jiv::fakes
