// A stop signal: a Core that says it stopped keeps every pane child; a stalled
// one costs the server-owned children their lives, never the keepers' ones.
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/child_processes.h"
#include "base/testkit/test_env.h"
#include "mux/server/core.h"
#include "mux/server/server.h"

namespace jiv::mux_server {
namespace {

using namespace std::chrono_literals;

bool running(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

TEST(MuxShutdown, AStalledCoreCostsOnlyTheServerOwnedChildren) {
  jiv::testing::ChildProcesses kids;
  const pid_t plain = kids.sleeper(), kept = kids.sleeper();
  Inbox inbox;  // nothing takes its messages: the Core is stuck
  std::atomic<bool> acked{false};
  PaneChildren roster;
  roster.members = {{plain, false}, {kept, true}};
  EXPECT_TRUE(stop_or_reap(inbox, acked, roster, 200ms));
  EXPECT_TRUE(reaped(plain)) << "the server-owned child was left behind";
  EXPECT_TRUE(running(kept)) << "a keeper's child outlives the server";
}

TEST(MuxShutdown, ACoreThatStopsInTimeKeepsEveryChild) {
  jiv::testing::ChildProcesses kids;
  const pid_t plain = kids.sleeper();
  auto roster = std::make_shared<PaneChildren>();
  roster->members = {{plain, false}};
  auto published = std::make_shared<Published>();
  Core core("dev", jiv::testing::tree() / "dev.sock", published, roster);
  Inbox inbox;
  std::atomic<bool> acked{false};
  LoopOptions o;
  o.published = published;
  o.shutdown_acked = &acked;
  o.bye_flush = 0ms;
  std::thread loop([&] {
    Loop l(core, inbox, o);
    l.shutdown(l.run());
  });
  // The window is long: only a Core that never answers could exhaust it.
  EXPECT_FALSE(stop_or_reap(inbox, acked, *roster, 60s));
  loop.join();
  EXPECT_TRUE(running(plain));
}

}  // namespace
}  // namespace jiv::mux_server
