// The server's board reader against sources that count their calls: what it
// reads while clients are attached (and that it reads nothing while none is),
// when it reads the nodes again, how it speaks of sweep failures, and how it ends.

#include "mux/server/board_reader.h"

#include <chrono>
#include <deque>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace jiv::mux_server::board_reader {
namespace {

using namespace std::chrono_literals;
using backlog_view::LiveClaims;
using backlog_view::Version;

// Both texts share this node, so the number of cards in a sent board, 1 or 2, tells which snapshot
// it came from.
const std::string kOneNode = R"({"entries":[{"id":"ab-1234","status":"ready","project":"web"}]})";
const std::string kTwoNodes =
    R"({"entries":[{"id":"ab-1234","status":"ready","project":"web"},{"id":"ab-5678","status":"ready"}]})";

// Sources that answer from scripts (the last answer repeats) and count every call.
struct Rig {
  // Unless a test sets other scripts, the reader sees version 1, one node and a good sweep without
  // claims.
  std::deque<std::optional<Version>> versions{Version{1, 0}};
  std::deque<std::optional<std::string>> snapshots{kOneNode};
  std::deque<std::optional<LiveClaims>> sweeps{LiveClaims{}};
  std::deque<std::optional<std::string>> tracks{kOneNode};
  size_t version_calls = 0, node_calls = 0, sweep_calls = 0, tracker_calls = 0;
  std::vector<msg::Backlog> sent;
  std::vector<std::string> printed;
  // Moves only when a test moves it, so periods fall due exactly. The reader takes its first due
  // times from it when built, which makes the first pass sweep at once.
  std::chrono::steady_clock::time_point now{std::chrono::hours(5)};
  bool core_gone = false;

  template <class T>
  static T next(std::deque<T>& q) {
    // Copied before the pop, and the last entry is never removed, so it answers all later calls. A
    // script must not be empty, as front() needs an entry.
    T v = q.front();
    if (q.size() > 1) q.pop_front();
    return v;
  }
  // The callbacks hold a pointer to this rig, so it must outlive the reader and stay where it is.
  // In return, a script replaced in mid-test takes effect at the next call.
  Sources sources(bool external = false) {
    Sources s;
    // The comma operator counts the call first and then returns the scripted answer; the next
    // three callbacks do the same.
    s.version = [this] { return ++version_calls, next(versions); };
    s.nodes = [this] { return ++node_calls, next(snapshots); };
    s.tracker = [this] { return ++tracker_calls, next(tracks); };
    s.sweep = [this] { return ++sweep_calls, next(sweeps); };
    s.send = [this](msg::Backlog m) {
      // A refused board is not recorded, so `sent` holds just what the Core accepted.
      if (core_gone) return false;
      sent.push_back(std::move(m));
      return true;
    };
    s.print = [this](const std::string& l) { printed.push_back(l); };
    s.monotonic = [this] { return now; };
    s.external = external;
    return s;
  }
};

TEST(BoardReader, TheFirstPassSweepsAndProbesAndAnUnchangedVersionReadsNoNodes) {
  Rig rig;
  rig.sweeps = {LiveClaims{{"ab-1234", "s1"}}};
  Reader r(rig.sources(), {});
  ASSERT_TRUE(r.pass());
  EXPECT_EQ(rig.sweep_calls, 1u);
  EXPECT_EQ(rig.version_calls, 1u);
  EXPECT_EQ(rig.node_calls, 1u);
  ASSERT_EQ(rig.sent.size(), 1u);
  EXPECT_EQ(rig.sent[0].cards.size(), 1u);
  EXPECT_EQ(rig.sent[0].claims, (LiveClaims{{"ab-1234", "s1"}}));
  // A second later: one probe, no node read, and nothing to say.
  rig.now += 1s;
  // The probe returns version 1, which the reader already holds, so the node read is skipped.
  ASSERT_TRUE(r.pass());
  EXPECT_EQ(rig.version_calls, 2u);
  EXPECT_EQ(rig.node_calls, 1u);
  EXPECT_EQ(rig.sweep_calls, 1u) << "the next sweep is 10 s after the last";
  EXPECT_EQ(rig.sent.size(), 1u);
  // A new version is read and sent.
  rig.versions = {Version{2, 0}};
  rig.snapshots = {kTwoNodes};
  // The clock has not moved since the last pass: the version probe has no period of its own inside
  // pass(), the pacing comes from run().
  ASSERT_TRUE(r.pass());
  EXPECT_EQ(rig.node_calls, 2u);
  ASSERT_EQ(rig.sent.size(), 2u);
  EXPECT_EQ(rig.sent[1].cards.size(), 2u);
}

TEST(BoardReader, AClaimOverlayChangeAloneSendsOneUpdate) {
  Rig rig;
  Reader r(rig.sources(), {});
  ASSERT_TRUE(r.pass());
  ASSERT_EQ(rig.sent.size(), 1u);
  rig.sweeps = {LiveClaims{{"ab-1234", "s9"}}};
  // Exactly one period on, the sweep is due, because the reader skips it only while the time is
  // before the due time.
  rig.now += 10s;
  ASSERT_TRUE(r.pass());
  EXPECT_EQ(rig.sweep_calls, 2u);
  // The new claims are laid over the nodes already held, without reading them again.
  EXPECT_EQ(rig.node_calls, 1u);
  ASSERT_EQ(rig.sent.size(), 2u);
  EXPECT_EQ(rig.sent[1].claims, (LiveClaims{{"ab-1234", "s9"}}));
  rig.now += 10s;
  ASSERT_TRUE(r.pass());
  EXPECT_EQ(rig.sent.size(), 2u) << "the same overlay again says nothing";
}

// A failed read leaves the held version at 1 while the probe says 2, so the two keep differing and
// each pass reads again.
TEST(BoardReader, AFailedNodeReadIsRetriedEachPassUntilItSucceeds) {
  Rig rig;
  Reader r(rig.sources(), {});
  ASSERT_TRUE(r.pass());
  rig.versions = {Version{2, 0}};
  // Two failures and then a success, one per pass: with the first pass's read that makes 1 + 3 = 4
  // node calls.
  rig.snapshots = {std::nullopt, std::nullopt, kTwoNodes};
  for (int i = 0; i < 3; ++i) {
    rig.now += 1s;
    ASSERT_TRUE(r.pass());
  }
  EXPECT_EQ(rig.node_calls, 4u) << "every pass after the version moved read the nodes";
  EXPECT_EQ(rig.sent.back().cards.size(), 2u);
  rig.now += 1s;
  ASSERT_TRUE(r.pass());
  EXPECT_EQ(rig.node_calls, 4u) << "once read, the version stands";
}

TEST(BoardReader, AFailedProbeAfterAKnownVersionTriesARead) {
  Rig rig;
  Reader r(rig.sources(), {});
  ASSERT_TRUE(r.pass());
  // No version differs from the held version 1, so one read is tried. The same pass then drops the
  // held version, and the next probe compares none with none.
  rig.versions = {std::nullopt};
  rig.snapshots = {std::nullopt};
  rig.now += 1s;
  ASSERT_TRUE(r.pass());
  EXPECT_EQ(rig.node_calls, 2u);
  rig.now += 1s;
  ASSERT_TRUE(r.pass());
  EXPECT_EQ(rig.node_calls, 2u) << "no version against no version is no change";
}

TEST(BoardReader, SweepFailuresAreSaidOnceAtTheThirdAndRecoveryOnce) {
  struct Case {
    std::vector<std::optional<LiveClaims>> sweeps;
    std::vector<std::string> printed;
  };
  const LiveClaims ok{{"ab-1234", "s1"}};
  const std::string failed = "jiv mux: claim sweep failed; keeping last-good overlay";
  const std::string recovered = "jiv mux: claim sweep recovered";
  // In the first row two failures followed by a success print nothing, since no warning was given
  // to recover from. The third failure prints the warning, a fourth adds nothing, and of two good
  // sweeps after it only the first reports recovery.
  for (const Case& c : std::vector<Case>{
           {{std::nullopt, std::nullopt, ok}, {}},
           {{std::nullopt, std::nullopt, std::nullopt}, {failed}},
           {{std::nullopt, std::nullopt, std::nullopt, std::nullopt}, {failed}},
           {{std::nullopt, std::nullopt, std::nullopt, std::nullopt, ok, ok}, {failed, recovered}},
       }) {
    Rig rig;
    rig.sweeps.assign(c.sweeps.begin(), c.sweeps.end());
    Reader r(rig.sources(), {});
    for (size_t i = 0; i < c.sweeps.size(); ++i) {
      ASSERT_TRUE(r.pass());
      // A whole sweep period between passes makes each pass use up exactly one scripted answer.
      rig.now += 10s;
    }
    EXPECT_EQ(rig.sweep_calls, c.sweeps.size());
    EXPECT_EQ(rig.printed, c.printed) << c.sweeps.size();
  }
}

TEST(BoardReader, TheOverlayIsEmptyBeforeTheFirstGoodSweepAndKeptThroughFailures) {
  Rig rig;
  // One answer for each of the three passes: a failure with nothing to fall back on, a good sweep,
  // then a failure that must keep its claims.
  rig.sweeps = {std::nullopt, LiveClaims{{"ab-1234", "s1"}}, std::nullopt};
  Reader r(rig.sources(), {});
  ASSERT_TRUE(r.pass());
  ASSERT_EQ(rig.sent.size(), 1u);
  EXPECT_TRUE(rig.sent[0].claims.empty());
  rig.now += 10s;
  ASSERT_TRUE(r.pass());
  ASSERT_EQ(rig.sent.size(), 2u);
  rig.now += 10s;
  // A failed sweep changes nothing a client sees, so the version has to move as well for a third
  // board to be sent and its claims checked.
  rig.versions = {Version{2, 0}};
  rig.snapshots = {kTwoNodes};
  ASSERT_TRUE(r.pass());
  ASSERT_EQ(rig.sent.size(), 3u);
  EXPECT_EQ(rig.sent[2].claims, (LiveClaims{{"ab-1234", "s1"}})) << "a failed sweep keeps the last good overlay";
}

// With an outside tracker the reader makes up its own version, a generation number that rises
// every 10 seconds, and never probes the store.
TEST(BoardReader, TheTrackerIsReadAtMostOncePerGeneration) {
  Rig rig;
  rig.tracks = {std::nullopt, kOneNode};
  Reader r(rig.sources(true), {});
  ASSERT_TRUE(r.pass());
  EXPECT_EQ(rig.tracker_calls, 1u);
  EXPECT_EQ(rig.version_calls, 0u);
  // These passes run from 1 s to 9 s after the first, all within generation 1, whose single read
  // has already been spent on the failure.
  for (int i = 0; i < 9; ++i) {
    rig.now += 1s;
    ASSERT_TRUE(r.pass());
  }
  EXPECT_EQ(rig.tracker_calls, 1u) << "a failed read is not retried within its 10 s";
  // At 10 s generation 2 begins and allows one more read, which succeeds.
  rig.now += 1s;
  ASSERT_TRUE(r.pass());
  EXPECT_EQ(rig.tracker_calls, 2u);
  // Generation 2 is now held, so this pass has no reason to read.
  rig.now += 1s;
  ASSERT_TRUE(r.pass());
  EXPECT_EQ(rig.tracker_calls, 2u);
  ASSERT_FALSE(rig.sent.empty());
  EXPECT_EQ(rig.sent.back().cards.size(), 1u);
}

// The first pass has a board to send, and the refusal of that send becomes the result of pass().
TEST(BoardReader, AGoneCoreEndsThePass) {
  Rig rig;
  rig.core_gone = true;
  Reader r(rig.sources(), {});
  EXPECT_FALSE(r.pass());
}

TEST(BoardReaderRun, AnAttachPassesAtOnceAndClosingTheCountEndsTheThreadSilently) {
  Rig rig;
  ClientCount count;
  Sources src = rig.sources();
  std::promise<void> first_send;
  // Copied out because the wrapper replaces src.send and still has to call the original.
  auto plain_send = src.send;
  src.send = [&, plain_send](msg::Backlog m) {
    const bool ok = plain_send(std::move(m));
    // The promise may be set only once, as a second set_value would throw; the test on the size
    // limits it to the first accepted board.
    if (rig.sent.size() == 1) first_send.set_value();
    return ok;
  };
  // A tick period far beyond the test: only the count's change can start the pass.
  Reader r(std::move(src), {});
  std::thread t([&] { r.run(count, std::chrono::hours(1)); });
  count.publish(1);
  EXPECT_EQ(first_send.get_future().wait_for(60s), std::future_status::ready);
  // The rig has no lock, so its counters are read only after the count is closed and the thread
  // joined.
  count.close();
  t.join();
  // Holds even if two passes ran: the rig's clock stands still, so the next sweep is never due,
  // and an unchanged board is not sent twice.
  EXPECT_EQ(rig.sweep_calls, 1u);
  // The first tick is immediate: an attach before it may meet it as a second pass.
  EXPECT_GE(rig.version_calls, 1u);
  EXPECT_LE(rig.version_calls, 2u);
  EXPECT_EQ(rig.sent.size(), 1u);
  EXPECT_TRUE(rig.printed.empty());
}

TEST(BoardReaderRun, NoClientMeansNoCallsAndAStoppedCoreEndsTheThread) {
  {
    Rig rig;
    ClientCount count;
    Reader r(rig.sources(), {});
    std::thread t([&] { r.run(count, std::chrono::milliseconds(2)); });
    // Long enough for many 2 ms ticks, each of which must find the count at 0 and skip its pass.
    std::this_thread::sleep_for(150ms);
    count.close();
    t.join();
    EXPECT_EQ(rig.version_calls + rig.sweep_calls + rig.node_calls, 0u);
    EXPECT_TRUE(rig.sent.empty());
  }
  Rig rig;
  rig.core_gone = true;
  ClientCount count;
  // Published before run() starts, so its first wake already finds a client and makes a pass.
  count.publish(1);
  Reader r(rig.sources(), {});
  r.run(count, std::chrono::milliseconds(2));  // returns by itself once the Core refuses
  // The sweep comes before the send within a pass, so it was made although the board was refused.
  EXPECT_EQ(rig.sweep_calls, 1u);
}

}  // namespace
}  // namespace jiv::mux_server::board_reader

namespace jiv::mux_server::board_reader {
namespace {

TEST(BoardReader, AJobThatEndsAbnormallyCountsAsAFailedOne) {
  Rig rig;
  Sources src = rig.sources();
  // Both exceptions derive from std::exception, which is what the reader catches around a source
  // call and turns into "no result".
  src.sweep = []() -> std::optional<LiveClaims> { throw std::bad_alloc(); };
  src.version = []() -> std::optional<Version> { throw std::runtime_error("no thread"); };
  Reader r(std::move(src), {});
  ASSERT_TRUE(r.pass());
  EXPECT_EQ(rig.node_calls, 0u) << "no version against none held: nothing to read";
  // The pass still goes on to send a board, although it has neither a version nor claims.
  ASSERT_EQ(rig.sent.size(), 1u);
  EXPECT_TRUE(rig.sent[0].claims.empty());
}

}  // namespace
}  // namespace jiv::mux_server::board_reader
