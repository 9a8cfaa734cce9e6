#include "daemon/reconcile/handler.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "daemon/lanes/thread_actors.h"

namespace jiv::reconcile {
namespace {

state::RegistryEntry row(std::string name) {
  state::RegistryEntry r;
  r.name = std::move(name);
  r.harness = "codex";
  return r;
}

// The periodic sweep never waits on the thread table: while another thread
// holds it every row counts as held, and once it is free the table answers.
TEST(SweepProber, ABusyThreadTableAnswersEveryRowHeld) {
  daemon::Ctx ctx{std::nullopt, paths::AgentsHome::at("/nowhere"), {}, {}, std::nullopt, {}, {}};
  EXPECT_FALSE(sweep_prober(ctx)(row("a"))) << "no table: no lane";

  ctx.thread_actors = std::make_shared<daemon::ThreadActorTable>();
  const auto probe = sweep_prober(ctx);
  EXPECT_FALSE(probe(row("a")));

  // The table asks its check under its own lock: the test holds the lock there.
  std::promise<void> inside, release;
  auto released = release.get_future().share();
  std::thread holder([&] {
    ctx.thread_actors->insert_if("x", nullptr, [&] {
      inside.set_value();
      released.wait();
      return false;
    });
  });
  inside.get_future().wait();
  EXPECT_TRUE(probe(row("a")));
  EXPECT_TRUE(probe(row("b")));
  release.set_value();
  holder.join();
  EXPECT_FALSE(probe(row("a")));
  EXPECT_FALSE(ctx.thread_actors->try_has("x").value_or(true)) << "the refused insert filed nothing";
}

}  // namespace
}  // namespace jiv::reconcile
