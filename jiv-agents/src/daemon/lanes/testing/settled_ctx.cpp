#include "daemon/lanes/testing/settled_ctx.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/lanes/row_writes.h"
#include "daemon/lanes/thread_actors.h"

namespace jiv::lane_testing {

using namespace std::chrono_literals;

namespace {

// Far above what an actor's shutdown or a queued write takes; only a hang meets it.
constexpr auto kEndLimit = 30s;

}  // namespace

void settle(const daemon::Ctx& ctx) {
  if (ctx.thread_actors) {
    for (const auto& name : ctx.thread_actors->names()) {
      auto actor = ctx.thread_actors->remove(name);
      if (!actor) continue;
      (void)actor->shutdown();  // an actor that has ended already says so: nothing to stop
      auto end = std::chrono::steady_clock::now() + kEndLimit;
      while (actor->alive() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
      EXPECT_FALSE(actor->alive()) << "the actor of " << name << " did not end";
    }
  }
  EXPECT_TRUE(lanes::row_writes::drain(std::chrono::duration_cast<std::chrono::milliseconds>(kEndLimit)))
      << "the row writes of the test's turns were not all made";
}

}  // namespace jiv::lane_testing
