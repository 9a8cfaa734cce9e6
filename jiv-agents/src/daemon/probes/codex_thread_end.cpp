#include "daemon/probes/codex_thread_end.h"

#include <memory>
#include <mutex>

namespace jiv::daemon {

namespace {

// The one installed set of operations: written once at start-up, read by every stop and removal.
std::mutex g_ops_mutex;
std::shared_ptr<const CodexThreadOps> g_ops;

CodexThreadOps nothing_hosted() {
  CodexThreadOps ops;
  ops.hosted = [](const Ctx&, const std::string&) { return false; };
  ops.ensure = [](const Ctx&, const state::RegistryEntry& row) -> Result<void, std::string> {
    return Err("codex thread '" + row.name + "' resume refused: this daemon hosts no Codex thread lane");
  };
  ops.interrupt = [](const Ctx&, const std::string&, std::chrono::milliseconds) {
    return InterruptAnswer{InterruptAnswer::Kind::actor_gone, {}};
  };
  ops.shutdown = [](const Ctx&, const std::string&) {};
  ops.remove = [](const Ctx&, const std::string&) {};
  return ops;
}

}  // namespace

void install_codex_thread_ops(CodexThreadOps ops) {
  std::lock_guard<std::mutex> g(g_ops_mutex);
  g_ops = std::make_shared<const CodexThreadOps>(std::move(ops));
}

const CodexThreadOps& codex_thread_ops() {
  static const CodexThreadOps none = nothing_hosted();
  std::lock_guard<std::mutex> g(g_ops_mutex);
  return g_ops ? *g_ops : none;
}

}  // namespace jiv::daemon

namespace jiv::daemon::rm_teardown {

ThreadEnd end_codex_thread_confirmed(const Ctx& ctx, const state::RegistryEntry& row) {
  return end_codex_thread_confirmed(ctx, codex_thread_ops(), row);
}

ThreadEnd end_codex_thread_confirmed(const Ctx& ctx, const CodexThreadOps& ops, const state::RegistryEntry& row) {
  if (!ops.hosted(ctx, row.name)) {
    auto attached = ops.ensure(ctx, row);
    if (!attached) return {true, "thread not hosted here and the re-attach refused: " + attached.error()};
  }
  return end_codex_thread(ctx, ops, row.name);
}

ThreadEnd end_codex_thread(const Ctx& ctx, const CodexThreadOps& ops, const std::string& name) {
  if (!ops.hosted(ctx, name)) {
    ops.remove(ctx, name);
    return {false, "no-turn"};
  }
  auto answer = ops.interrupt(ctx, name, kInterruptLimit);
  std::string label;
  switch (answer.kind) {
    case InterruptAnswer::Kind::no_answer:
      // The actor stays hosted: the turn may still be running.
      return {true, "interrupt-failed-turn-still-running: stop exchange timed out"};
    case InterruptAnswer::Kind::still_running:
      return {true, "timeout-turn-still-running"};
    case InterruptAnswer::Kind::actor_gone:
      label = "actor-gone";
      break;
    case InterruptAnswer::Kind::interrupted:
      label = answer.how_ended;
      break;
    case InterruptAnswer::Kind::no_turn:
      label = "no-turn";
      break;
  }
  ops.shutdown(ctx, name);
  ops.remove(ctx, name);
  return {false, label};
}

}  // namespace jiv::daemon::rm_teardown
