/*
 * Drives the server's message loop and its client bookkeeping inside the test process. Each test
 * builds its own core, inbox and published counters. Messages go through the inbox to a running
 * loop, or straight to the core when the loop is not the subject, and a client's replies are read
 * back from its outbox. A loop given a handler feeds it the messages instead, and a true return
 * ends the run. What run() returns names the cause of the stop, which most loop tests check.
 */
#include "mux/server/core.h"

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::mux_server {
namespace {

using proto::ServerVariant;

struct Rig {
  // Declared before core, whose initializer takes it: members are built in declaration order.
  std::shared_ptr<Published> published = std::make_shared<Published>();
  Inbox inbox;
  Core core{"dev", jiv::testing::tree() / "dev.sock", published};
  LoopOptions options() {
    LoopOptions o;
    // The loop reads the same object the core holds, so a count a test sets through the rig is the
    // one the loop acts on.
    o.published = published;
    o.bye_flush = std::chrono::milliseconds(0);
    return o;
  }
  // Headless unless a test says otherwise: a sized client of an empty session starts a shell.
  std::shared_ptr<Outbox> attach(uint64_t id, uint16_t rows = 0, uint16_t cols = 0) {
    // The test keeps its own reference to the box, so it can still read what was queued after the
    // core has dropped the client.
    auto box = std::make_shared<Outbox>();
    core.handle_msg(msg::Attach{"/w", "/w", box, id, rows, cols});
    return box;
  }
};

// Empties the box and returns what it held. A bye is recorded but also ends the drain, so whatever
// follows it stays for the next call.
std::vector<ServerVariant> variants(Outbox& box) {
  std::vector<ServerVariant> out;
  for (;;) {
    auto s = box.next();
    if (s.kind == Outbox::Step::Kind::message || s.kind == Outbox::Step::Kind::bye) out.push_back(s.msg.variant);
    if (s.kind != Outbox::Step::Kind::message) return out;
  }
}

TEST(MuxCoreLoop, QueuedResizesCoalesceToTheLastSizeAndAKeyBetweenComesAfter) {
  Rig rig;
  // Heights run from 10 to 19, with the key queued after height 14. One resize to 19 must come out
  // ahead of the key: resizes merge even across an input that lies between them.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(rig.inbox.try_send(msg::Resize{7, static_cast<uint16_t>(10 + i), 80}));
    if (i == 4) {
      ASSERT_TRUE(rig.inbox.try_send(msg::Input{7, {'k'}}));
    }
  }
  // Queued last, so everything before it has been handled when the loop ends.
  ASSERT_TRUE(rig.inbox.try_send(msg::Kill{}));
  std::vector<std::string> seen;
  Loop loop(rig.core, rig.inbox, rig.options(), [&](CoreMsg m) {
    if (auto* r = std::get_if<msg::Resize>(&m)) {
      seen.push_back("resize " + std::to_string(r->rows));
    }
    if (std::holds_alternative<msg::Input>(m)) seen.push_back("input");
    return std::holds_alternative<msg::Kill>(m);
  });
  EXPECT_EQ(loop.run(), "kill");
  EXPECT_EQ(seen, (std::vector<std::string>{"resize 19", "input"}));
}

// A sender that finds the inbox full keeps its message whole and offers the
// same one again once there is room; the loop then gets it as it was.
TEST(MuxCoreLoop, AMessageRefusedByAFullInboxIsKeptWholeForTheNextTry) {
  Rig rig;
  // Sends until the first refusal, so the test need not know the capacity.
  while (rig.inbox.try_send(msg::Input{1, {}})) {
  }
  const std::string text = "a notice longer than any short string kept inline";
  // The text is too long for a string's inline storage, so if the refused send had moved from it,
  // the check below would find it gone.
  CoreMsg kept = msg::Notice{3, text};
  ASSERT_FALSE(rig.inbox.try_send(kept));
  ASSERT_TRUE(std::holds_alternative<msg::Notice>(kept));
  EXPECT_EQ(std::get<msg::Notice>(kept).text, text);
  bool offered = false;
  std::optional<msg::Notice> seen;
  Loop loop(rig.core, rig.inbox, rig.options(), [&](CoreMsg m) {
    // Offered from inside the handler, when the loop has already taken a message out and so made
    // room. The flag keeps an accepted notice from being sent twice.
    if (!offered) offered = rig.inbox.try_send(kept);
    if (auto* n = std::get_if<msg::Notice>(&m)) seen = *n;
    return seen.has_value();
  });
  // No Kill was sent here: a handler that returns true on a message from the main inbox is
  // reported as "kill".
  EXPECT_EQ(loop.run(), "kill");
  EXPECT_TRUE(offered);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->client, 3u);
  EXPECT_EQ(seen->text, text);
}

TEST(MuxCoreLoop, ASignalKillIsSeenWhileTheMainInboxIsFull) {
  Rig rig;
  std::size_t queued = 0;
  while (rig.inbox.try_send(msg::Input{1, {}})) ++queued;
  ASSERT_EQ(queued, Inbox::kMain);
  // The signal inbox is separate from the main one, so this is accepted although the main inbox
  // has just refused a message.
  ASSERT_TRUE(rig.inbox.try_signal(msg::Kill{}));
  EXPECT_FALSE(rig.inbox.try_signal(msg::Kill{})) << "the signal inbox holds one";
  std::size_t handled = 0;
  Loop loop(rig.core, rig.inbox, rig.options(), [&](CoreMsg m) {
    ++handled;
    return std::holds_alternative<msg::Kill>(m);
  });
  // The reason depends on the inbox the message came by: the same Kill is "kill" from the main
  // inbox and "signal" from this one.
  EXPECT_EQ(loop.run(), "signal");
  // Some inputs may be taken first, so the bound is loose, but a kill waiting its turn would come
  // after all the queued ones.
  EXPECT_LT(handled, 10u) << "the kill waited behind the main inbox";
}

TEST(MuxCoreLoop, ThePaneChannelsWakeTheLoopAndAreDrainedSoReadersNeverStall) {
  Rig rig;
  auto o = rig.options();
  o.tick = std::chrono::hours(1);  // only the pane queues can wake the loop
  Loop loop(rig.core, rig.inbox, o, [](CoreMsg m) { return std::holds_alternative<msg::Kill>(m); });
  std::thread pane([&] {
    // More than the output channel holds: the reader waits until the loop takes some.
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(rig.inbox.panes.output->send({1, jiv::mux_pty::PaneChunk{}}));
    // Both queues must be seen empty before the kill is sent. Otherwise the loop could stop with
    // output or the exit still waiting, and the test would prove nothing about draining.
    ASSERT_TRUE(rig.inbox.panes.exits->send(1));
    while (rig.inbox.panes.output->size() > 0 || rig.inbox.panes.exits->size() > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(rig.inbox.try_send(msg::Kill{}));
  });
  EXPECT_EQ(loop.run(), "kill");
  pane.join();
}

TEST(MuxCoreLoop, IdleExitOnlyWhenEnabledAndNobodyIsConnected) {
  {
    Rig rig;
    auto o = rig.options();
    o.e2e = true;
    // With no grace the deadline is due at once, so the loop ends by itself without a message.
    o.idle_grace = std::chrono::milliseconds(0);
    EXPECT_EQ(Loop(rig.core, rig.inbox, o).run(), "idle-exit");
  }
  {
    // A live connection re-arms the deadline; the kill behind it ends the loop.
    Rig rig;
    auto o = rig.options();
    o.e2e = true;
    o.idle_grace = std::chrono::milliseconds(0);
    rig.published->live_connections = 1;
    Loop loop(rig.core, rig.inbox, o, [&](CoreMsg m) { return std::holds_alternative<msg::Kill>(m); });
    std::thread later([&] {
      // Gives the zero grace time to run out repeatedly while the connection still counts. A loop
      // that ignored the count would return "idle-exit" before the kill.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      rig.inbox.try_send(msg::Kill{});
    });
    EXPECT_EQ(loop.run(), "kill");
    later.join();
  }
  // No value, or text that is not wholly a number, gives 60000 ms: "5s" is not read as 5. A
  // leading plus is accepted, and "0" is a real zero, not a request for the default.
  EXPECT_EQ(idle_grace_of(std::nullopt).count(), 60000);
  EXPECT_EQ(idle_grace_of("+500").count(), 500);
  EXPECT_EQ(idle_grace_of("0").count(), 0);
  EXPECT_EQ(idle_grace_of("5s").count(), 60000);
}

TEST(MuxCoreLoop, AGoneOwnerEndsTheLoopAtTheFirstCheck) {
  Rig rig;
  // The child is waited for as well as ended, because an unreaped process still holds its pid and
  // could pass for a living owner.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  auto o = rig.options();
  o.lease = test_run::Owner{static_cast<uint32_t>(dead), 12345, std::string("s1")};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Loop(rig.core, rig.inbox, o).run(), "owner-gone");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "jiv mux: sandbox owner s1 is gone; shutting down\n");
}

TEST(MuxCore, AttachGetsAnEmptyLayoutAndKillSaysGoodbyeBeforeTheSessionEnds) {
  Rig rig;
  auto box = rig.attach(3, 0, 0);
  ASSERT_EQ(rig.core.clients().size(), 1u);
  EXPECT_TRUE(rig.core.clients()[0].headless);
  auto first = box->next();
  ASSERT_EQ(first.kind, Outbox::Step::Kind::message);
  ASSERT_EQ(first.msg.variant, ServerVariant::Layout);
  EXPECT_EQ(std::get<uint64_t>(first.msg.get("proto")->data), 109u);
  EXPECT_TRUE(std::get<proto::List>(first.msg.get("squads")->data).items.empty());
  EXPECT_EQ(jiv::testing::read_file(jiv::testing::tree() / "dev.visible.json"), "{\"panes\":[]}");

  ASSERT_TRUE(rig.inbox.try_send(msg::Kill{}));
  // No handler is given, so the kill reaches the core itself, which queues the "killed" goodbye
  // before the loop returns.
  Loop loop(rig.core, rig.inbox, rig.options());
  const std::string reason = loop.run();
  EXPECT_EQ(reason, "kill");
  ::testing::internal::CaptureStderr();
  // Shutdown adds the second goodbye, "session ended", and removes the clients.
  loop.shutdown(reason);
  // A headless client draws nothing, so no layout was captured to write.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "jiv mux: shutting down (kill, 0 panes)\njiv mux: shutdown before the first attach; no layout captured\n");
  std::vector<std::string> reasons;
  for (;;) {
    // The step that breaks out of this loop is already consumed, so the check after it also shows
    // that stop is repeated on later reads.
    auto s = box->next();
    if (s.kind != Outbox::Step::Kind::bye) break;
    reasons.push_back(std::get<std::string>(s.msg.fields[0].data));
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"killed", "session ended"}));
  EXPECT_TRUE(rig.core.clients().empty());
  EXPECT_EQ(box->next().kind, Outbox::Step::Kind::stop);
}

TEST(MuxCore, AFullQueueDropsAClientOnAReliableMessageButNotOnANotice) {
  Rig rig;
  // Client 2 is there to show what the others see. Its outbox is emptied after both attaches, so
  // the single layout found at the end can only come from dropping client 1.
  auto one = rig.attach(1);
  auto two = rig.attach(2);
  (void)variants(*two);
  // Fills the queue through the box itself, so the core has not yet met a refusal when it sends.
  while (one->try_push(server_msg(ServerVariant::Notice, {std::string("x")})) == Outbox::Push::queued) {}
  rig.core.send_best_effort(1, server_msg(ServerVariant::Notice, {std::string("lost")}));
  ASSERT_EQ(rig.core.clients().size(), 2u) << "a notice to a full queue is only discarded";

  ::testing::internal::CaptureStderr();
  rig.core.send_reliable(1, server_msg(ServerVariant::Copy, {std::string("text")}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "jiv mux: client 1 reliable channel wedged on Copy; dropping it\n");
  ASSERT_EQ(rig.core.clients().size(), 1u);
  EXPECT_EQ(rig.core.clients()[0].id, 2u);
  EXPECT_EQ(variants(*two), (std::vector<ServerVariant>{ServerVariant::Layout})) << "the others get a new layout";
}

TEST(MuxCore, PublishedCountsFollowAttachAndLeave) {
  Rig rig;
  rig.attach(1);
  rig.attach(2);
  rig.core.publish_client_count();
  EXPECT_EQ(rig.published->clients.load(), 2u);
  // The two ways of leaving, a lost connection and a detach, must lower the count alike.
  rig.core.handle_msg(msg::ClientGone{1});
  rig.core.handle_msg(msg::Detach{2});
  rig.core.publish_client_count();
  EXPECT_EQ(rig.published->clients.load(), 0u);
}

}  // namespace
}  // namespace jiv::mux_server
