#include "mux/server/control.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/server/core.h"
#include "mux/server/outbox.h"

namespace jiv::mux_server {
namespace {

proto::ServerMsg ok() { return server_msg(proto::ServerVariant::Ok); }

TEST(ControlReply, TheFirstAnswerIsTheOneAndItRingsOnce) {
  auto slot = std::make_shared<ControlReply>();
  int rings = 0;
  slot->on_settled([&] { ++rings; });
  {
    ReplySender sender(slot);
    sender.send(control_err(4, "first"));
    sender.send(ok());
  }
  EXPECT_EQ(rings, 1) << "a later answer and the sender's end ring nothing more";
  auto answer = slot->take();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, control_err(4, "first"));
  EXPECT_FALSE(slot->take()) << "taken once";
}

TEST(ControlReply, ASenderDroppedUnansweredSettlesWithoutAnAnswer) {
  auto slot = std::make_shared<ControlReply>();
  int rings = 0;
  slot->on_settled([&] { ++rings; });
  { ReplySender sender(slot); }
  EXPECT_EQ(rings, 1);
  EXPECT_TRUE(slot->settled());
  EXPECT_FALSE(slot->take());
}

TEST(ControlReply, AnAskerThatLeftGetsNothingAndTheSenderSeesItGone) {
  auto slot = std::make_shared<ControlReply>();
  int rings = 0;
  slot->on_settled([&] { ++rings; });
  {
    ReplySender sender(slot);
    EXPECT_FALSE(sender.closed());
    slot->leave();
    EXPECT_TRUE(sender.closed());
    sender.send(ok());
    EXPECT_FALSE(slot->take());
  }
  // Nor is it rung afterwards, when the sender goes without an answer: its
  // connection, and the executor the ring posts to, may be gone by then.
  EXPECT_EQ(rings, 0);
}

TEST(ControlReply, ARingAskedForAfterTheAnswerRingsAtOnce) {
  auto slot = std::make_shared<ControlReply>();
  ReplySender(slot).send(ok());
  int rings = 0;
  slot->on_settled([&] { ++rings; });
  EXPECT_EQ(rings, 1);
  EXPECT_TRUE(slot->take());
}

// Everything the other end of a socket pair holds now.
std::string drained(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(ControlReply, AnAnswerGoesStraightToTheAskersSocketAndWhatDidNotFitIsLeftToWrite) {
  const proto::ServerMsg big = control_err(4, std::string(300000, 'x'));
  struct Case {
    const char* name;
    proto::ServerMsg answer;
    bool leave_first;
  } cases[] = {{"a small answer", ok(), false}, {"one larger than the socket holds", big, false},
               {"an asker that left first", ok(), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto slot = std::make_shared<ControlReply>();
    slot->deliver_to(fds[0]);
    if (c.leave_first) slot->leave();
    ReplySender(slot).send(c.answer);
    const std::string got = drained(fds[1]);
    const auto rest = slot->take_unwritten();
    if (c.leave_first) {
      EXPECT_EQ(got, "");
      EXPECT_FALSE(rest);
    } else {
      ASSERT_TRUE(rest);
      EXPECT_EQ(got + *rest, *proto::encode_msg(c.answer)) << "the frame, written once, in order";
      EXPECT_FALSE(got.empty());
    }
    EXPECT_FALSE(slot->take()) << "no second copy for the connection to write";
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

TEST(ControlReply, AnAnswerGivenDuringAHoldIsWrittenAndRungWhenTheHoldEnds) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto slot = std::make_shared<ControlReply>();
  int rings = 0;
  slot->on_settled([&] { ++rings; });
  slot->deliver_to(fds[0]);
  {
    AnswerHold hold;
    ReplySender(slot).send(ok());
    EXPECT_EQ(drained(fds[1]), "") << "nothing written while held";
    EXPECT_EQ(rings, 0);
    EXPECT_FALSE(slot->settled()) << "the asker does not write it itself meanwhile";
  }
  EXPECT_EQ(rings, 1);
  EXPECT_EQ(drained(fds[1]), *proto::encode_msg(ok()));
  EXPECT_EQ(slot->take_unwritten(), std::optional<std::string>(""));
  ::close(fds[0]);
  ::close(fds[1]);
}

// The answer the Core gives one verb, through the same dispatch a connection uses.
proto::ServerMsg answer_of(Core& core, proto::ControlVerb verb, bool readable = true) {
  auto slot = std::make_shared<ControlReply>();
  msg::Control m;
  m.verb = std::move(verb);
  m.reply = std::make_shared<ReplySender>(slot);
  if (readable) m.guard = std::make_shared<const GuardReading>(std::vector<mux_agents::RegistryAgent>{});
  (void)core.control(m);
  m.reply.reset();
  auto a = slot->take();
  return a ? *a : server_msg(proto::ServerVariant::Bye, {std::string("no answer")});
}

TEST(ControlVerbs, AgentRowReceiptsTellEachRowsPaneWorkspaceAndWhyItIsShownSo) {
  Core core("dev", jiv::testing::tree() / "dev.sock", std::make_shared<Published>());
  const proto::ControlVerb get{proto::ControlVariant::AgentRowsGet, {}};
  EXPECT_EQ(answer_of(core, get, false), control_err(7, "agent registry unavailable; no row set to publish"));
  mux_agents::RegistryAgent live, gone, elsewhere, resumable;
  live.name = "ann";
  live.harness = "claude";
  gone.name = "bo\"b";
  gone.exited = true;
  elsewhere.name = "cy";
  elsewhere.mux = mux_agents::MuxBinding{"other", 3};
  resumable.name = "dee";
  resumable.harness = "claude";
  resumable.harness_session_id = "s1";
  resumable.exited = true;
  core.set_agent_rows({live, gone, elsewhere, resumable});
  const auto a = answer_of(core, get, false);
  ASSERT_EQ(a.variant, proto::ServerVariant::AgentRowsReceipt) << "rows the feed delivered answer without a reading";
  const auto& rows = std::get<proto::List>(a.fields.at(0).data).items;
  ASSERT_EQ(rows.size(), 3u) << "another mux session's row is not this server's";
  // Paneless rows say why they cannot be resumed; an exited row that can be carries no reason.
  EXPECT_EQ(std::get<proto::RawJson>(rows[0].data).text,
            R"({"name":"ann","harness":"claude","exited":false,"tombstone":false,"reason":"session id is missing",)"
            R"("resumable":false})");
  EXPECT_EQ(std::get<proto::RawJson>(rows[1].data).text,
            R"({"name":"bo\"b","exited":true,"tombstone":false,"reason":"harness is missing","resumable":false})");
  EXPECT_EQ(std::get<proto::RawJson>(rows[2].data).text,
            R"({"name":"dee","harness":"claude","exited":true,"tombstone":false,"resumable":true})");
}

TEST(ControlVerbs, ClaimsAndKillsOfAMissingPaneAndNotYetBuiltVerbsAnswerOnce) {
  Core core("dev", jiv::testing::tree() / "dev.sock", std::make_shared<Published>());
  using V = proto::ControlVariant;
  EXPECT_EQ(answer_of(core, {V::PaneKill, {uint64_t{5}, proto::Value()}}), control_err(1, "no such pane: 5"));
  EXPECT_EQ(answer_of(core, {V::PaneClaim, {uint64_t{5}, uint64_t{1}}}), control_err(1, "no such pane: 5"));
  EXPECT_EQ(answer_of(core, {V::PaneRelease, {uint64_t{5}}}), ok());
  EXPECT_EQ(answer_of(core, {V::WorkspaceRestore, {false, proto::Value(), proto::Value()}}),
            control_err(15, "startup restore has not run in this session yet: attach once, then re-run"))
      << "no client has attached yet";
  EXPECT_EQ(answer_of(core, {V::SquadReload, {}}),
            server_msg(proto::ServerVariant::SquadReloaded, {uint64_t{0}, uint64_t{0}, uint64_t{0}}))
      << "nothing live, nothing reloaded";
}

}  // namespace
}  // namespace jiv::mux_server
