#pragma once
// A Core with a background runtime and one attached, sized client, for tests
// that drive the Core's own loop until a condition holds. A poke every few
// milliseconds lets the loop look again, so a condition set by a background task
// is seen without waiting for the loop's tick.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/server/core.h"

namespace jiv::mux_server::core_rig {

// The Core takes its shells from SHELL when it is made, so this is set first.
struct ShellIs {
  explicit ShellIs(const char* shell) { ::setenv("SHELL", shell, 1); }
};

struct AttachedCore {
  ShellIs shell{"/bin/sh"};
  std::shared_ptr<Published> published = std::make_shared<Published>();
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  Core core{"dev", jiv::testing::tree() / "dev.sock", published};
  std::shared_ptr<Outbox> box = std::make_shared<Outbox>();
  // Whether any message the loop handled asked the server to stop.
  bool stopped = false;

  /// `before` sets the Core up before its first client attaches (and so before its start-up restore).
  AttachedCore(uint16_t rows, uint16_t cols, const std::function<void(Core&)>& before = {}) {
    core.set_runtime(inbox, [](std::function<void()> job) { std::thread(std::move(job)).detach(); });
    if (before) before(core);
    core.handle_msg(msg::Attach{"/r", "/r", box, 1, rows, cols});
    EXPECT_TRUE(until([&] { return core.pane_count() == 1 && !core.clients().empty(); }));
  }

  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (done()) return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::atomic<bool> over{false};
    std::thread poke([&] {
      while (!over) {
        (void)inbox->try_send(msg::Notice{0, ""});
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    LoopOptions o;
    o.published = published;
    o.tick = std::chrono::milliseconds(50);
    Loop loop(core, *inbox, o, [&](CoreMsg m) {
      stopped = core.handle_msg(std::move(m)) || stopped;
      return done() || std::chrono::steady_clock::now() > deadline;
    });
    (void)loop.run();
    over = true;
    poke.join();
    return done();
  }

  const squad::Squad& squad() const { return core.workspaces().squads.front(); }

  /// The notices the client was sent since the last look (the other messages are passed over).
  std::vector<std::string> take_notices() {
    std::vector<std::string> out;
    for (auto step = box->next(); step.kind != Outbox::Step::Kind::wait && step.kind != Outbox::Step::Kind::stop;
         step = box->next())
      if (step.kind == Outbox::Step::Kind::message && step.msg.variant == proto::ServerVariant::Notice)
        out.push_back(std::get<std::string>(step.msg.fields[0].data));
    return out;
  }
};

}  // namespace jiv::mux_server::core_rig
