/*
 * Runs the real `observe` against a fake server on a socket in the test tree. Each test scripts
 * the message bodies sent in reply to the attach, then checks which layout and frames were kept,
 * or the error text. What the server received is checked too, since an observation may send
 * nothing beyond its attach. Limits are shortened, because several cases end only by running into
 * one.
 */
#include "mux/client/snapshot_observe.h"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/input/testing/layout_body.h"
#include "fakes/mux_server.h"

namespace jiv::mux_client::snapshot {
namespace {

namespace fs = std::filesystem;
using jiv::fakes::MuxServer;
using jiv::fakes::MuxStep;

// `cells` is separate from the dimensions so that a torn frame can be built: 2 × 3 with 5 cells is
// dropped, with 6 it is kept.
proto::Frame observed_frame(uint16_t rows, uint16_t cols, std::size_t cells, char32_t ch = U'a') {
  proto::Frame f;
  f.rows = rows;
  f.cols = cols;
  f.cells.resize(cells);
  for (auto& c : f.cells) c.c = ch;
  return f;
}

std::string observed_frame_body(uint64_t pane, const proto::Frame& f) {
  return client::testing::server_body(proto::ServerMsg{proto::ServerVariant::Frame, {proto::Value(pane), proto::Value(f)}});
}

// Workspace 1 with panes 1 and 2 side by side in a 10 x 80 area.
std::string two_pane_layout(std::vector<std::pair<uint64_t, proto::Rect>> panes = {{1, proto::Rect{0, 0, 10, 40}},
                                                                                   {2, proto::Rect{0, 40, 10, 40}}}) {
  // The layout's active workspace and focused pane are both 1; a test varies only the visible
  // panes.
  return client::testing::layout_body({client::testing::workspace_w()}, 1, panes, 1, 10, 80, {});
}

MuxStep answer(std::vector<std::string> bodies) {
  MuxStep s;
  s.kind = MuxStep::Kind::reply;
  s.bodies = std::move(bodies);
  return s;
}

// Short limits keep the tests quick; only which messages were kept is asserted.
ObserveLimits short_limits() {
  // `connect` keeps its default, as no test here waits for a connection to time out.
  ObserveLimits l;
  l.deadline = std::chrono::milliseconds(1500);
  l.quiet = std::chrono::milliseconds(300);
  l.settle = std::chrono::milliseconds(800);
  return l;
}

fs::path sock() { return jiv::testing::tree() / "s.sock"; }

TEST(SnapshotObserve, AnnouncesOnlyAnAttachAndKeepsTheVisiblePanesFrames) {
  MuxServer server(sock(), {answer({observed_frame_body(9, observed_frame(2, 2, 4)),  // a pane not in the layout
                                    observed_frame_body(1, observed_frame(2, 3, 5)),  // torn: dropped
                                    two_pane_layout(), observed_frame_body(1, observed_frame(2, 3, 6, U'x')),
                                    observed_frame_body(2, observed_frame(1, 1, 1, U'y'))})});
  auto seen = observe(sock(), "/work/proj", std::nullopt, short_limits());
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ(seen->layout.panes.size(), 2u);
  // Pane 9 is gone although its frame was valid, and pane 1 holds the whole frame that followed
  // the torn one.
  ASSERT_EQ(seen->frames.size(), 2u);
  EXPECT_EQ(seen->frames.at(1).cells.at(0).c, U'x');
  EXPECT_EQ(seen->frames.at(2).cells.at(0).c, U'y');
  const auto got = server.received();
  // Exactly one message arrived, so no input, resize or detach followed the attach; its zero rows
  // say that no size was asked for.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].variant, "Attach");
  EXPECT_NE(got[0].body.find("\"cwd\":\"/work/proj\""), std::string::npos) << got[0].body;
  EXPECT_NE(got[0].body.find("\"rows\":0"), std::string::npos) << got[0].body;
}

TEST(SnapshotObserve, EmptyVisibleListAndMissingFramesFinishWithWhatIsHeld) {
  {
    // With no visible panes there is nothing to wait for, so the layout alone completes the
    // observation.
    MuxServer server(sock(), {answer({two_pane_layout({})})});
    auto seen = observe(sock(), "", std::nullopt, short_limits());
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_TRUE(seen->frames.empty());
  }
  {
    // Pane 2 never draws validly: the quiet period ends the wait with pane 1 alone.
    MuxServer server(sock(), {answer({two_pane_layout(), observed_frame_body(1, observed_frame(1, 1, 1)),
                                      observed_frame_body(2, observed_frame(1, 2, 1))})});
    auto seen = observe(sock(), "", std::nullopt, short_limits());
    ASSERT_TRUE(seen) << seen.error();
    // Pane 2's frame claims 1 × 2 but has one cell, so it is dropped and the pane stays absent
    // without making the result an error.
    ASSERT_EQ(seen->frames.size(), 1u);
    EXPECT_TRUE(seen->frames.contains(1));
  }
}

TEST(SnapshotObserve, ASizedObservationWaitsForTheSettleAndTakesLaterFrames) {
  MuxServer server(sock(), {answer({two_pane_layout({{1, proto::Rect{0, 0, 10, 80}}}),
                                    observed_frame_body(1, observed_frame(1, 1, 1, U'o'))})});
  std::thread later([&] {
    // Waits for the attach first, so the 100 ms pause starts from a connected client and the
    // broadcast has someone to reach.
    server.wait_received(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.broadcast(observed_frame_body(1, observed_frame(1, 1, 1, U'n')));
  });
  auto limits = short_limits();
  limits.settle = std::chrono::milliseconds(2500);  // room for the late frame on a loaded machine
  auto seen = observe(sock(), "/p", std::pair<uint16_t, uint16_t>{30, 100}, limits);
  // Joined before the first `ASSERT`, which returns from the test on failure; destroying a thread
  // that is still joinable would end the whole process.
  later.join();
  ASSERT_TRUE(seen) << seen.error();
  // An unsized observation would have returned with 'o', as the only visible pane was already
  // drawn; the settle time lets 'n' replace it.
  EXPECT_EQ(seen->frames.at(1).cells.at(0).c, U'n');
  const auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].body.find("\"rows\":30"), std::string::npos) << got[0].body;
  EXPECT_NE(got[0].body.find("\"cols\":100"), std::string::npos) << got[0].body;
}

TEST(SnapshotObserve, FailureTexts) {
  // Nothing listens on the socket yet. Only the start and end of the message are compared, since
  // the middle is the system's own error text.
  auto none = observe(sock(), "", std::nullopt, short_limits());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().rfind("cannot connect to " + sock().string() + ": ", 0), 0u) << none.error();
  EXPECT_TRUE(none.error().ends_with("; list servers with `jiv mux ls`")) << none.error();
  {
    // A frame without a layout is not a usable picture, so the wait runs to the deadline, 1.5 s
    // here, and fails.
    MuxServer server(sock(), {answer({observed_frame_body(1, observed_frame(1, 1, 1))})});
    auto seen = observe(sock(), "", std::nullopt, short_limits());
    ASSERT_FALSE(seen);
    EXPECT_EQ(seen.error(), "server sent no layout within 10s");
  }
  {
    MuxServer server(sock(), {answer({client::testing::server_body(
                                  proto::ServerMsg{proto::ServerVariant::Bye, {proto::Value(std::string("full"))}})})});
    auto seen = observe(sock(), "", std::nullopt, short_limits());
    ASSERT_FALSE(seen);
    EXPECT_EQ(seen.error(), "server refused the attach: full");
  }
  {
    MuxServer server(sock(), {jiv::fakes::mux_close()});
    auto seen = observe(sock(), "", std::nullopt, short_limits());
    ASSERT_FALSE(seen);
    // A connection closed before a layout is a read failure and not a timeout; only the prefix is
    // fixed.
    EXPECT_EQ(seen.error().rfind("read failed: ", 0), 0u) << seen.error();
  }
}

}  // namespace
}  // namespace jiv::mux_client::snapshot
