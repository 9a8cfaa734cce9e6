/*
 * Checks that waking an app-server connection ends a wait on it and leaves the connection usable.
 * A scripted fake server answers over a socket; the test wakes the connection once before waiting
 * and once from a second thread, and expects TimedOut both times. It then sends a request and
 * expects the reply whole, so a cut-short wait must not spoil the read that follows.
 */
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "drivers/codex/codex_inject.h"
#include "fakes/codex_app_server.h"

namespace jiv::codex_inject {
namespace {

using fakes::AppFrame;
using Kind = AppServerConn::Message::Kind;

TEST(AppServerWake, a_wake_ends_the_wait_and_the_pending_read_still_delivers_the_next_message) {
  fakes::FakeAppServer server(testing::tree() / "app.sock");
  server.set_script([](const std::string&, const std::string& method, const std::string&) {
    if (method == "initialize") return std::vector<AppFrame>{AppFrame::of(R"({"id":"init","result":{}})")};
    return std::vector<AppFrame>{AppFrame::of(R"({"id":7,"result":{}})")};
  });
  auto conn = connect_app_server(server.socket());
  ASSERT_TRUE(conn.has_value());
  // A wake given before the wait is not lost.
  conn->wake();
  // With a limit of an hour, a quick TimedOut can come from the wake alone.
  EXPECT_EQ(conn->next_message(std::chrono::hours(1)).kind, Kind::TimedOut);
  // A wake from another thread ends a wait that nothing else would end.
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    conn->wake();
  });
  EXPECT_EQ(conn->next_message(std::chrono::hours(1)).kind, Kind::TimedOut);
  waker.join();
  ASSERT_TRUE(conn->send_text(R"({"id":7,"method":"x","params":{}})").has_value());
  auto msg = conn->next_message(std::chrono::seconds(20));
  ASSERT_EQ(msg.kind, Kind::Text);
  EXPECT_EQ(msg.text, R"({"id":7,"result":{}})");
}

}  // namespace
}  // namespace jiv::codex_inject
