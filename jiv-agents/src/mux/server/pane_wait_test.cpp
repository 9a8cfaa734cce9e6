// A pane's change feed: the newest value only, the feed's end when the pane's
// sender goes, and what the output drain publishes on it.
#include "mux/server/pane_wait.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/server/core.h"

namespace jiv::mux_server {
namespace {

using namespace std::chrono_literals;
using Wake = WaitReceiver::Wake;

std::chrono::steady_clock::time_point passed() { return std::chrono::steady_clock::now() - 1s; }
std::chrono::steady_clock::time_point far() { return std::chrono::steady_clock::now() + 60s; }

TEST(MuxPaneWait, AReceiverSeesOnlyTheNewestValueAndEachOnce) {
  WaitSender tx;
  auto before = tx.subscribe();
  EXPECT_EQ(before->wait_until(passed()), Wake::timeout) << "what was there at subscription is not news";
  tx.publish([](WaitTick& t) { t.block_seq = 1; });
  tx.publish([](WaitTick& t) { t.block_seq = 2; });
  ASSERT_EQ(before->wait_until(far()), Wake::changed);
  EXPECT_EQ(before->take().block_seq, 2u);
  EXPECT_EQ(before->wait_until(passed()), Wake::timeout) << "a value taken is seen";
  auto later = tx.subscribe();
  EXPECT_EQ(later->take().block_seq, 2u);
  EXPECT_EQ(tx.receiver_count(), 2u);
  later.reset();
  EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST(MuxPaneWait, DroppingTheSenderEndsTheFeedAfterItsLastValue) {
  auto tx = std::make_unique<WaitSender>();
  auto rx = tx->subscribe();
  std::thread waiter([&] { EXPECT_EQ(rx->wait_until(far()), Wake::changed); });
  tx->publish([](WaitTick& t) { t.exited = true; });
  waiter.join();
  tx->publish([](WaitTick& t) { t.block_seq = 9; });
  tx.reset();
  EXPECT_EQ(rx->wait_until(far()), Wake::changed) << "the value before the end is read first";
  EXPECT_EQ(rx->take().block_seq, 9u);
  EXPECT_EQ(rx->wait_until(far()), Wake::closed);
}

struct FeedRig {
  std::shared_ptr<Published> published = std::make_shared<Published>();
  Core core{"dev", jiv::testing::tree() / "dev.sock", published};
  mux_pty::PaneChannels channels;
  void pane(uint64_t id) {
    auto child = mux_pty::LocalPty::spawn_cmd_with_permit({"sleep", "600"}, 24, 80, std::nullopt, "dev", id, channels,
                                                          {});
    ASSERT_TRUE(child);
    ASSERT_TRUE(core.register_pane(id, std::make_unique<mux_pty::PtyShell>(std::move(*child)), 24, 80, ""));
  }
  void output(uint64_t id, std::string bytes) {
    mux_pty::PaneChunk chunk;
    chunk.bytes = std::move(bytes);
    (void)core.drain_pty_output(*channels.output, std::pair{id, std::move(chunk)});
  }
};

TEST(MuxPaneWait, TheDrainPublishesTheScreenAndTheNewestCommandBlock) {
  FeedRig rig;
  rig.pane(3);
  const WaitSender* feed = rig.core.wait_feed(3);
  ASSERT_NE(feed, nullptr);
  auto rx = feed->subscribe();
  struct Step {
    std::string bytes;
    uint64_t seq;
    BlockExit exit;
    const char* screen_has;
  };
  const std::vector<Step> steps = {
      {"hello\r\n", 0, {}, "hello"},
      {"\x1b]133;C\x07running\r\n", 0, {}, "running"},
      {"\x1b]133;D;3\x07", 0, {BlockExit::Kind::Status, 3}, "running"},
      {"\x1b]133;C\x07next\r\n", 1, {}, "next"},
      {"\x1b]133;D\x07", 1, {BlockExit::Kind::NoStatus, 0}, "next"},
  };
  for (const Step& s : steps) {
    rig.output(3, s.bytes);
    ASSERT_EQ(rx->wait_until(far()), Wake::changed) << s.screen_has;
    const WaitTick t = rx->take();
    EXPECT_EQ(t.block_seq, s.seq) << s.screen_has;
    EXPECT_EQ(t.block_exit, s.exit) << s.screen_has;
    EXPECT_NE(t.screen->find(s.screen_has), std::string::npos) << *t.screen;
    EXPECT_FALSE(t.exited);
  }
}

TEST(MuxPaneWait, ThePanesFeedEndsWhenThePaneGoesOrItsIdIsRegisteredAgain) {
  FeedRig rig;
  rig.pane(4);
  auto first = rig.core.wait_feed(4)->subscribe();
  rig.pane(4);
  EXPECT_EQ(first->wait_until(far()), Wake::closed) << "a new pane under the id has a feed of its own";
  auto second = rig.core.wait_feed(4)->subscribe();
  rig.core.drop_pane_entry(4);
  EXPECT_EQ(second->wait_until(far()), Wake::changed) << "a dropped pane's last value says it exited";
  EXPECT_TRUE(second->take().exited);
  EXPECT_EQ(second->wait_until(far()), Wake::closed);
  EXPECT_EQ(rig.core.wait_feed(4), nullptr);
}

}  // namespace
}  // namespace jiv::mux_server
