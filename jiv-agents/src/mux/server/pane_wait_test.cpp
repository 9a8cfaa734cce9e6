// A pane's change feed: the newest value only, the feed's end when the pane's
// sender goes, and what the output drain publishes on it.
#include "mux/server/pane_wait.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/regex/regex_engine.h"
#include "base/testkit/test_env.h"
#include "mux/server/core.h"

namespace jiv::mux_server {
namespace {

using namespace std::chrono_literals;
using Wake = WaitReceiver::Wake;

// A deadline already past turns wait_until into a check that does not block.
std::chrono::steady_clock::time_point passed() { return std::chrono::steady_clock::now() - 1s; }
// Long enough that a passing test does not reach it; it bounds how long a failing one hangs.
std::chrono::steady_clock::time_point far() { return std::chrono::steady_clock::now() + 60s; }

TEST(MuxPaneWait, AReceiverSeesOnlyTheNewestValueAndEachOnce) {
  WaitSender tx;
  auto before = tx.subscribe();
  EXPECT_EQ(before->wait_until(passed()), Wake::timeout) << "what was there at subscription is not news";
  tx.publish([](WaitTick& t) { t.block_seq = 1; });
  // The second publish replaces the first before anything is taken, so block 1 is never seen and
  // there is one wake for both.
  tx.publish([](WaitTick& t) { t.block_seq = 2; });
  ASSERT_EQ(before->wait_until(far()), Wake::changed);
  EXPECT_EQ(before->take().block_seq, 2u);
  EXPECT_EQ(before->wait_until(passed()), Wake::timeout) << "a value taken is seen";
  // A late subscriber has no wake pending, yet take() still gives it the current value.
  auto later = tx.subscribe();
  EXPECT_EQ(later->take().block_seq, 2u);
  EXPECT_EQ(tx.receiver_count(), 2u);
  later.reset();
  EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST(MuxPaneWait, DroppingTheSenderEndsTheFeedAfterItsLastValue) {
  auto tx = std::make_unique<WaitSender>();
  auto rx = tx->subscribe();
  // Publish and wait may come in either order: the version differs from the seen one in both
  // cases, so the waiter gets the change.
  std::thread waiter([&] { EXPECT_EQ(rx->wait_until(far()), Wake::changed); });
  tx->publish([](WaitTick& t) { t.exited = true; });
  waiter.join();
  tx->publish([](WaitTick& t) { t.block_seq = 9; });
  tx.reset();
  // Nothing has been taken from this receiver yet, so the unseen value outranks the closed flag.
  // Only after take() does the same call report the end.
  EXPECT_EQ(rx->wait_until(far()), Wake::changed) << "the value before the end is read first";
  EXPECT_EQ(rx->take().block_seq, 9u);
  EXPECT_EQ(rx->wait_until(far()), Wake::closed);
}

// Drives a real Core with panes whose child is a silent sleep, so the screen text comes from
// output() alone. The published state is declared before the Core because the Core's initializer
// uses it.
struct FeedRig {
  std::shared_ptr<Published> published = std::make_shared<Published>();
  Core core{"dev", jiv::testing::tree() / "dev.sock", published};
  mux_pty::PaneChannels channels;
  // A failed ASSERT here leaves only this helper, not the test that called it.
  void pane(uint64_t id) {
    auto child = mux_pty::LocalPty::spawn_cmd_with_permit({"sleep", "600"}, 24, 80, std::nullopt, "dev", id, channels,
                                                          {});
    ASSERT_TRUE(child);
    ASSERT_TRUE(core.register_pane(id, std::make_unique<mux_pty::PtyShell>(std::move(*child)), 24, 80, ""));
  }
  // Hands the bytes to the Core's drain under the pane's id, as if its child had written them.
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
  // The escape sequences are shell integration marks: C starts a command's output and D ends it,
  // with an optional exit status. The first block has number 0, the same as having no block yet,
  // so the exit kind tells them apart. The second C moves to block 1 and resets the exit to
  // NotFinished; a D without a number gives NoStatus.
  const std::vector<Step> steps = {
      {"hello\r\n", 0, {}, "hello"},
      {"\x1b]133;C\x07running\r\n", 0, {}, "running"},
      {"\x1b]133;D;3\x07", 0, {BlockExit::Kind::Status, 3}, "running"},
      {"\x1b]133;C\x07next\r\n", 1, {}, "next"},
      {"\x1b]133;D\x07", 1, {BlockExit::Kind::NoStatus, 0}, "next"},
  };
  for (const Step& s : steps) {
    rig.output(3, s.bytes);
    // Each step must produce a wake of its own, since the value of the step before has already
    // been taken.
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
  // Registering the id again drops the old feed without a last value, so its receiver gets closed
  // straight away. Dropping the pane entry below publishes an exited value first, and the end
  // comes after it.
  rig.pane(4);
  EXPECT_EQ(first->wait_until(far()), Wake::closed) << "a new pane under the id has a feed of its own";
  auto second = rig.core.wait_feed(4)->subscribe();
  rig.core.drop_pane_entry(4);
  EXPECT_EQ(second->wait_until(far()), Wake::changed) << "a dropped pane's last value says it exited";
  EXPECT_TRUE(second->take().exited);
  EXPECT_EQ(second->wait_until(far()), Wake::closed);
  EXPECT_EQ(rig.core.wait_feed(4), nullptr);
}

// ---- The wait itself ----

using Kind = proto::WaitOutcome::Kind;

// Holds a sender and builds plans on it, so a test can play the pane without a Core. Call plan()
// before screen(): the plan subscribes at that moment, and changes published earlier do not wake
// it.
struct WaitRig {
  WaitSender tx;
  WaitPlan plan(std::string screen, uint64_t timeout_ms) {
    WaitPlan p;
    p.feed = tx.subscribe();
    p.start_text = std::make_shared<const std::string>(std::move(screen));
    p.timeout_ms = timeout_ms;
    return p;
  }
  void screen(std::string text, uint64_t seq = 0, BlockExit exit = {}) {
    // Text, block number and exit go out in one publish, so a wait cannot see a new screen paired
    // with an old block. Capturing by reference works because the callback runs before publish
    // returns.
    tx.publish([&](WaitTick& t) {
      t.screen = std::make_shared<const std::string>(text);
      t.block_seq = seq;
      t.block_exit = exit;
    });
  }
};

std::shared_ptr<const regex::Regex> wait_pattern(std::string_view p) {
  auto r = compile_wait_pattern(p);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : nullptr;
}

// The 5 ms poll replaces the default of 100 ms, so tests that depend on polling end quickly.
std::optional<proto::WaitOutcome> wait_out(WaitPlan p, std::function<bool()> gone = [] { return false; }) {
  return run_wait(std::move(p), gone, 5ms);
}

TEST(MuxPaneWait, PatternsAreCheckedBeforeTheCoreSeesThem) {
  struct Case {
    std::string pattern;
    std::string refusal_starts;  ///< empty: compiles
  };
  // The last two rows sit on the limit: 4096 bytes compile and 4097 are refused. The second row
  // passes the length check and is refused by the regex compiler.
  const std::vector<Case> cases = {
      {"ready\\s+\\$", ""},
      {"(unbalanced", "bad --pattern: "},
      {std::string(kWaitPatternMax, 'a'), ""},
      {std::string(kWaitPatternMax + 1, 'a'), "bad --pattern: pattern longer than 4096 bytes"},
  };
  for (const Case& c : cases) {
    auto r = compile_wait_pattern(c.pattern);
    if (c.refusal_starts.empty()) {
      EXPECT_TRUE(r) << c.pattern.substr(0, 20);
    } else {
      ASSERT_FALSE(r) << c.pattern.substr(0, 20);
      EXPECT_TRUE(r.error().starts_with(c.refusal_starts)) << r.error();
      // Only the row expecting the bare prefix needs this; starts_with alone would accept a
      // refusal without a reason.
      if (c.refusal_starts == "bad --pattern: ") {
        EXPECT_GT(r.error().size(), c.refusal_starts.size()) << "the compiler's reason follows";
      }
    }
  }
}

// The timeout is 0, so this holds only while the starting text is searched before any deadline is
// looked at.
TEST(MuxPaneWait, AMatchOnTheStartingScreenAnswersAtOnceWhateverElseWasAsked) {
  WaitRig rig;
  WaitPlan p = rig.plan("$ make\nbuild ok\n", 0);
  p.pattern = wait_pattern("build (ok|failed)");
  p.quiet_ms = 60000;
  p.command_done = true;
  EXPECT_EQ(wait_out(std::move(p)), (proto::WaitOutcome{Kind::Matched, {}})) << "even with no time at all";
}

TEST(MuxPaneWait, NoTimeAtAllIsATimeoutEvenWithAChangeWaiting) {
  WaitRig rig;
  WaitPlan p = rig.plan("", 0);
  p.command_done = true;
  // The plan has subscribed already, so this finished block is unseen and would answer
  // CommandDone. With a timeout of 0 the deadline equals the start, and the loop tests it before
  // it reads the feed.
  rig.screen("done", 1, {BlockExit::Kind::Status, 0});
  EXPECT_EQ(wait_out(std::move(p))->kind, Kind::Timeout);
}

TEST(MuxPaneWait, ALaterScreenThatMatchesAnswersMatched) {
  WaitRig rig;
  WaitPlan p = rig.plan("building", 60000);
  p.pattern = wait_pattern("^ok$");
  // The two screens may arrive as one wake or as two. The first does not match and the second
  // does, so the answer is the same either way.
  std::thread out([&] {
    rig.screen("building\nstill");
    rig.screen("ok");
  });
  EXPECT_EQ(wait_out(std::move(p))->kind, Kind::Matched);
  out.join();
}

TEST(MuxPaneWait, TheLongestTimesAClientCanAskWaitRatherThanWrapIntoATimeout) {
  // The second round gives the quiet window the largest value as well, since it is turned into a
  // deadline separately.
  for (bool quiet : {false, true}) {
    WaitRig rig;
    WaitPlan p = rig.plan("building", UINT64_MAX);
    if (quiet) p.quiet_ms = UINT64_MAX;
    p.pattern = wait_pattern("^ok$");
    std::thread out([&] {
      // Gives the wait time to start, so a deadline that had wrapped into the past would answer
      // before the match arrives.
      std::this_thread::sleep_for(20ms);
      rig.screen("ok");
    });
    EXPECT_EQ(wait_out(std::move(p))->kind, Kind::Matched) << quiet;
    out.join();
  }
}

TEST(MuxPaneWait, AnUnchangingPaneIsQuietAndAChangingOneRunsIntoTheDeadline) {
  {
    WaitRig rig;
    WaitPlan p = rig.plan("", 60000);
    p.quiet_ms = 50;
    EXPECT_EQ(wait_out(std::move(p))->kind, Kind::Quiet);
  }
  WaitRig rig;
  WaitPlan p = rig.plan("", 600);
  // Shorter than the deadline, so only the changes pushing it back keep the wait from going quiet.
  p.quiet_ms = 300;
  // Publishes about every 5 ms, each moving the quiet deadline to 300 ms after the wake, so the
  // fixed deadline at 600 ms is reached first. The thread uses the rig and the flag by reference
  // and must be joined before they go out of scope.
  std::atomic<bool> stop{false};
  std::thread out([&] {
    for (int i = 0; !stop; ++i) {
      rig.screen(std::to_string(i));
      std::this_thread::sleep_for(5ms);
    }
  });
  EXPECT_EQ(wait_out(std::move(p))->kind, Kind::Timeout);
  stop = true;
  out.join();
}

TEST(MuxPaneWait, CommandDoneWaitsForABlockNewerThanTheOneFinishedAtTheStart) {
  struct Case {
    std::optional<uint64_t> baseline;
    std::vector<std::pair<uint64_t, BlockExit>> ticks;
    proto::WaitOutcome want;
  };
  const std::vector<Case> cases = {
      // The block that had finished is seen again, then a new one runs and ends.
      {4, {{4, {BlockExit::Kind::Status, 1}}, {5, {}}, {5, {BlockExit::Kind::Status, 7}}}, {Kind::CommandDone, 7}},
      // Without a block at the start the first block to finish ends the wait.
      {std::nullopt, {{0, {}}, {0, {BlockExit::Kind::NoStatus, 0}}}, {Kind::CommandDone, std::nullopt}},
  };
  for (const Case& c : cases) {
    WaitRig rig;
    WaitPlan p = rig.plan("", 60000);
    p.command_done = true;
    p.baseline = c.baseline;
    std::thread out([&] {
      for (const auto& [seq, exit] : c.ticks) {
        rig.screen("x", seq, exit);
        // Spaces the ticks so the wait can usually see each one. If some collapse, the result
        // holds, because only the last tick of each row qualifies.
        std::this_thread::sleep_for(10ms);
      }
    });
    EXPECT_EQ(wait_out(std::move(p)), c.want);
    out.join();
  }
}

TEST(MuxPaneWait, APaneThatGoesAnswersExitedAndARequesterThatLeftGetsNothing) {
  auto tx = std::make_unique<WaitSender>();
  WaitPlan p;
  p.feed = tx->subscribe();
  p.timeout_ms = 60000;
  // The feed closes without any value saying the pane exited; the close alone must give
  // PaneExited. The plan owns its receiver, so destroying the sender during the wait leaves the
  // shared state alive.
  std::thread gone([&] { tx.reset(); });
  EXPECT_EQ(wait_out(std::move(p))->kind, Kind::PaneExited);
  gone.join();

  WaitRig rig;
  std::atomic<int> asked{0};
  // Nothing is published, so each pass asks once and then sleeps one poll. The first three answers
  // are false and the fourth is true, hence a count of 4.
  EXPECT_EQ(wait_out(rig.plan("", 60000), [&] { return ++asked > 3; }), std::nullopt);
  EXPECT_EQ(asked.load(), 4) << "asked again on each poll until it was gone";
}

TEST(MuxPaneWait, APatternThatBacktracksWithoutEndCountsAsNoMatch) {
  // The final b makes the pattern fail at the end, and the nested repeats then try a huge number
  // of ways to split the 5000 letters until the match limit stops them.
  const std::string line = std::string(5000, 'a') + "b";
  auto p = wait_pattern("(a+)+$");
  EXPECT_FALSE(wait_pattern_found(*p, line));
  EXPECT_EQ(p->search(line).error().kind, regex::RegexError::Kind::MatchLimit) << "the engine gave up, not refused";
  WaitRig rig;
  WaitPlan plan = rig.plan(line, 50);
  plan.pattern = p;
  std::thread out([&] { rig.screen(line + "\n" + line); });
  // Neither the starting text nor the new screen counts as a match, so the wait goes on to its 50
  // ms deadline instead of failing.
  EXPECT_EQ(wait_out(std::move(plan))->kind, Kind::Timeout);
  out.join();
}

}  // namespace
}  // namespace jiv::mux_server
