/*
 * Checks the pane keeper piece by piece: the argument parser, the bounded output ring, the ending
 * of a child, and the answers a Keeper gives from its state. The ring tests build on one another:
 * first the count of bytes that finish a cut escape sequence, then the trimming, which must never
 * leave half a sequence, then the replay that reports how much fell off. The child test forks a
 * real process, while the Keeper objects get descriptors of -1 and child pid 0, so no terminal
 * stands behind them.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/child_processes.h"
#include "protocol/keeper_frame/keeper_frame.h"
#include "worker/pane_keeper/pane_keeper.h"

namespace pk = jiv::pane_keeper;

TEST(KeeperArgs, ParseTable) {
  using W = std::vector<std::string>;
  // Bad values are refused while the words are read, before the check for required options:
  // `--rows x` is reported although --sock is missing too. 65536 is one past the 16-bit maximum.
  struct Case {
    W args;
    std::string refusal;
  } refusals[] = {
      {{"--pane", "--sock", "s", "--session", "m", "--pane-key", "1"}, "missing provider argv after `--`"},
      {{"--pane", "--session", "m", "--pane-key", "1", "--", "sh"}, "missing --sock"},
      {{"--pane", "--sock", "s", "--pane-key", "1", "--", "sh"}, "missing --session"},
      {{"--pane", "--sock", "s", "--session", "m", "--", "sh"}, "missing --pane-key"},
      {{"--pane", "--sock"}, "--sock needs a value"},
      {{"--pane", "--rows", "x", "--", "sh"}, "--rows needs a number"},
      {{"--pane", "--cols", "65536", "--", "sh"}, "--cols needs a number"},
      {{"--pane", "--ring-bytes", "-1", "--", "sh"}, "--ring-bytes needs a number"},
      {{"--pane", "--bogus", "--", "sh"}, "unknown arg: --bogus"},
  };
  for (const auto& c : refusals) {
    auto r = pk::parse_pane_args(c.args);
    ASSERT_FALSE(r.has_value()) << c.refusal;
    EXPECT_EQ(r.error(), c.refusal);
  }
  // The last --sock before `--` wins, and the words after `--` reach the child's argv untouched,
  // even one spelled --sock. A ring of 1000 bytes is raised to 1024, and so is the 0 below.
  auto ok = pk::parse_pane_args({"--keeper", "--sock", "a", "--sock", "b", "--session", "m", "--pane-key", "3",
                                 "--rows", "+0", "--ring-bytes", "1000", "--", "sh", "--sock", "x"});
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->sock, "b");
  EXPECT_EQ(ok->rows, 0);
  EXPECT_EQ(ok->cols, 80);
  EXPECT_EQ(ok->ring_bytes, 1024u);
  EXPECT_EQ(ok->argv, (W{"sh", "--sock", "x"}));
  EXPECT_EQ(ok->cwd, std::filesystem::temp_directory_path());
  EXPECT_EQ(pk::parse_pane_args({"--pane", "--sock", "a", "--session", "m", "--pane-key", "3", "--ring-bytes", "0",
                                 "--", "sh"})
                ->ring_bytes,
            1024u);
}

TEST(KeeperRing, EscapeTailTable) {
  // `want` is the number of leading bytes of `following` that still belong to a sequence begun in
  // `dropped`. ESC [ 3 followed by "1mrest" gives 2, for "1m"; an unfinished sequence claims
  // everything, so "le never ends" gives 13.
  struct Case {
    std::string dropped, following;
    std::size_t want;
  } cases[] = {
      {"abc", "def", 0},
      {"x\x1b[3", "1mrest", 2},
      {"x\x1b]0;tit", "le\aplain", 3},
      {"x\x1b]0;tit", "le\x1b\\plain", 4},
      {"x\x1b]0;tit", "le never ends", 13},
      {"x\x1b", "7rest", 1},
      {"x\x1b[0m", "rest", 0},
      {"x\x1b", "", 0},
      {"x\x1b(", "Brest", 1},
      {"x\x1b]0;t\x1b\\y", "rest", 0},
      {"x\x1b[1", "2;3", 3},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pk::split_escape_tail(c.dropped, c.following), c.want) << c.dropped << "|" << c.following;
}

TEST(KeeperRing, TrimsToItsLimitAndCountsWhatFellOff) {
  // 1000 + 100 bytes exceed the limit of 1024 by 76. Taking the count also resets it, hence 0 the
  // second time.
  pk::Ring r(1024);
  r.push(std::string(1000, 'a'));
  r.push(std::string(100, 'b'));
  EXPECT_EQ(r.size(), 1024u);
  EXPECT_EQ(r.take_dropped(), 76u);
  EXPECT_EQ(r.take_dropped(), 0u);

  // A sequence cut by the trim is dropped through its final byte.
  pk::Ring cut(1024);
  // 1020 + 3 + 3 bytes make 1026, so two letters go and the sequence, now whole, stays.
  cut.push(std::string(1020, 'a') + "\x1b[3");
  cut.push("1mZ");
  EXPECT_EQ(cut.contents(), std::string(1018, 'a') + "\x1b[31mZ");
  // 2044 bytes are 1020 too many, and that cut falls after ESC [. The remaining "31m" would show
  // as plain text, so three more bytes go and "Z" leads.
  cut.push(std::string(1020, 'c'));
  EXPECT_EQ(cut.contents(), "Z" + std::string(1020, 'c'));
  EXPECT_EQ(cut.take_dropped(), 2u + 1020u + 3u);

  // A chunk larger than the ring keeps its last bytes, never mid-sequence.
  pk::Ring big(1024);
  big.push("old");
  // The last 1024 of these 3030 bytes begin inside the title, at "tle". Those 3 bytes, the 20 y's
  // and the bell are dropped as well, which leaves the 1000 z's.
  std::string chunk = std::string(2000, 'x') + "\x1b]0;title" + std::string(20, 'y') + "\a" + std::string(1000, 'z');
  big.push(chunk);
  EXPECT_EQ(big.contents(), std::string(1000, 'z'));
  EXPECT_EQ(big.take_dropped(), 3 + chunk.size() - 1000);

  // An operating system command that never ends in the kept bytes empties the ring.
  pk::Ring open_osc(1024);
  open_osc.push(std::string(2000, 'x') + "\x1b]0;" + std::string(1500, 't'));
  EXPECT_EQ(open_osc.size(), 0u);
}

TEST(KeeperRing, ManySmallPushesKeepTheNewestBytesInOrder) {
  pk::Ring r(1024);
  // The pushes add up to 23890 bytes, so the ring's contents are replaced many times over.
  std::string all;
  for (int i = 0; i < 5000; ++i) {
    std::string s = std::to_string(i) + ",";
    r.push(s);
    all += s;
  }
  EXPECT_EQ(r.contents(), all.substr(all.size() - 1024));
}

TEST(KeeperChild, OrphanPollAndEndChild) {
  struct Case {
    const char* value;
    long want;
  } cases[] = {{nullptr, 30000}, {"0", 30000}, {"abc", 30000}, {"+500", 500}, {"200", 200}};
  for (const auto& c : cases) {
    if (c.value)
      ::setenv("JIV_KEEPER_ORPHAN_POLL_MS", c.value, 1);
    else
      ::unsetenv("JIV_KEEPER_ORPHAN_POLL_MS");
    EXPECT_EQ(pk::orphan_poll().count(), c.want) << (c.value ? c.value : "unset");
  }
  ::unsetenv("JIV_KEEPER_ORPHAN_POLL_MS");

  pk::end_child(0);  // nothing to signal

  // A child that ignores SIGTERM is killed once the probes run out.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t p = ::fork();
  if (p == 0) {
    ::signal(SIGTERM, SIG_IGN);
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  jiv::testing::ChildProcesses guard;
  guard.adopt(p);
  char c;
  // Waits until the child has set SIGTERM to ignored; a signal sent earlier would end it and the
  // test would see the wrong one.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // Reaps on a thread of its own, so that the wait is already running while end_child works
  // through its probes.
  std::thread reaper([&] {
    int status = 0;
    ::waitpid(p, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
  });
  pk::end_child(static_cast<uint32_t>(p), std::chrono::milliseconds(10), 5);
  reaper.join();
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(KeeperState, IdentifyAnswersAndTheReplayOfWhatFellOff) {
  jiv::json_text::Json info = jiv::json_text::Json::object();
  info["v"] = 2;
  pk::Keeper k(1024, info, -1, -1, 0, std::nullopt);
  EXPECT_TRUE(k.replay_frames().empty());  // nothing kept, nothing dropped: Info alone
  // 1024 + 500 bytes in a ring of 1024 push out 500 of the a's, so 524 of them stay in front of
  // the b's.
  k.record_output(std::string(1024, 'a'));
  k.record_output(std::string(500, 'b'));
  auto frames = k.replay_frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], jiv::pane_keeper::encode(jiv::pane_keeper::kOutput,
                                                "\r\n[keeper: 500 byte(s) of earlier output fell off the ring]\r\n"));
  EXPECT_EQ(frames[1], jiv::pane_keeper::encode(jiv::pane_keeper::kOutput, std::string(524, 'a') + std::string(500, 'b')));
  EXPECT_EQ(k.replay_frames().size(), 1u);  // the notice only once
  // Without a fingerprint of its own program there is neither build nor drift.
  auto a = k.identify_answer(false);
  EXPECT_EQ(a.dump(), R"({"v":2,"subscriber":false})");

  auto self = jiv::drift::ExeFingerprint::current();
  ASSERT_TRUE(self);
  // Each copy differs from the running program in one field: a path that cannot be found gives
  // "unknown", a size off by one gives "drifted".
  auto gone = *self;
  gone.path = "/no/such/program";
  pk::Keeper deleted(1024, info, -1, -1, 0, gone);
  EXPECT_EQ(deleted.identify_answer(true)["drift"], "unknown");
  auto replaced = *self;
  replaced.size += 1;
  pk::Keeper drifted(1024, info, -1, -1, 0, replaced);
  EXPECT_EQ(drifted.identify_answer(true)["drift"], "drifted");
  pk::Keeper fresh(1024, info, -1, -1, 0, self);
  auto f = fresh.identify_answer(true);
  EXPECT_EQ(f["drift"], "fresh");
  EXPECT_EQ(f["build"]["size"], self->size);
}
