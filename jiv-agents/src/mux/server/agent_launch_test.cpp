// The Core's delivery of a launch's outcome: delivered and settled, held in
// flight while the client's queue refuses it, and given up after the last retry.
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/pty/pty.h"
#include "mux/server/core.h"

namespace jiv::mux_server::agent_launch_rig {
namespace {

using proto::AgentLaunchUpdate;
using proto::LaunchState;

struct Rig {
  std::shared_ptr<Published> published = std::make_shared<Published>();
  Core core{"dev", jiv::testing::tree() / "dev.sock", published};
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  std::shared_ptr<Outbox> box = std::make_shared<Outbox>();
  mux_pty::PaneChannels channels;
  Rig() {
    core.set_runtime(inbox, [](std::function<void()> f) { f(); });
    // A workspace with a pane to attach to.
    auto child = mux_pty::LocalPty::spawn_cmd_with_permit({"sh", "-c", "exec cat"}, 24, 80, std::nullopt, "dev", 1,
                                                          channels, {});
    EXPECT_TRUE(child);
    EXPECT_TRUE(core.register_pane(1, std::make_unique<mux_pty::PtyShell>(std::move(*child)), 24, 80, ""));
    core.add_workspace("/w", 1);
    core.handle_msg(msg::Attach{"/w", "/w", box, 1, 24, 80});
    // The attach waits for the read of what the first attach restores: nothing is stored.
    core.handle_msg(msg::RestoreRead{});
  }
  ~Rig() { core.drop_pane_entry(1); }
  // Every AgentLaunch message queued for the client so far, as its JSON text.
  std::vector<std::string> updates() {
    std::vector<std::string> out;
    while (box->queued() > 0) {
      auto step = box->next();
      if (step.kind != Outbox::Step::Kind::message) continue;
      if (step.msg.variant != proto::ServerVariant::AgentLaunch) continue;
      out.push_back(std::get<proto::RawJson>(step.msg.fields.at(0).data).text);
    }
    return out;
  }
};

proto::AgentLaunchRequest refused_request(uint64_t id) {
  proto::AgentLaunchRequest r;
  r.request_id = id;
  r.cwd = "/";
  r.harness = " ";
  return r;
}

TEST(AgentLaunchCore, ARefusedRequestIsSettledAndAnsweredOnce) {
  Rig rig;
  rig.core.agent_launch(1, refused_request(4));
  rig.core.agent_launch(1, refused_request(4));
  EXPECT_EQ(rig.updates(), (std::vector<std::string>{R"({"request_id":4,"state":{"kind":"refused","reason":"no harness selected"}})",
                                                     R"({"request_id":4,"state":{"kind":"refused","reason":"no harness selected"}})"}))
      << "the repeat gets the remembered refusal";
  EXPECT_EQ(rig.core.launch_desk().in_flight_or_done(1, 4), LaunchState::refused("no harness selected"));
}

TEST(AgentLaunchCore, DeliveryRetriesWhileRefusedAndGivesUpAfterTheLast) {
  Rig rig;
  const AgentLaunchUpdate done{9, LaunchState::launched("w1")};
  rig.core.agent_launch_update(1, done, 0);
  EXPECT_EQ(rig.updates().size(), 1u);
  EXPECT_EQ(rig.core.launch_desk().in_flight_or_done(1, 9), LaunchState::launched("w1"));
  // A queue that takes nothing more: the outcome waits in flight for a retry.
  rig.box->close();
  const AgentLaunchUpdate next{10, LaunchState::unknown("u")};
  rig.core.agent_launch_update(1, next, 3);
  EXPECT_FALSE(rig.core.launch_desk().in_flight_or_done(1, 10)) << "not settled while a retry is pending";
  rig.core.agent_launch_update(1, next, 25);
  EXPECT_EQ(rig.core.launch_desk().in_flight_or_done(1, 10), LaunchState::unknown("u")) << "given up and settled";
  // A client that left: the outcome is settled at once.
  rig.core.agent_launch_update(2, AgentLaunchUpdate{11, LaunchState::refused("r")}, 0);
  EXPECT_EQ(rig.core.launch_desk().in_flight_or_done(2, 11), LaunchState::refused("r"));
}

}  // namespace
}  // namespace jiv::mux_server::agent_launch_rig
