#include "mux/server/control.h"

#include <gtest/gtest.h>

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
  ReplySender sender(slot);
  EXPECT_FALSE(sender.closed());
  slot->leave();
  EXPECT_TRUE(sender.closed());
  sender.send(ok());
  EXPECT_FALSE(slot->take());
}

TEST(ControlReply, ARingAskedForAfterTheAnswerRingsAtOnce) {
  auto slot = std::make_shared<ControlReply>();
  ReplySender(slot).send(ok());
  int rings = 0;
  slot->on_settled([&] { ++rings; });
  EXPECT_EQ(rings, 1);
  EXPECT_TRUE(slot->take());
}

}  // namespace
}  // namespace jiv::mux_server
