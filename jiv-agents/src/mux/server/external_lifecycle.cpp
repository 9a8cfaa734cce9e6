// Outside agents' stops and removals. The server never signals such an agent:
// it asks `claude` to, and keeps each action's progress in the workspace store,
// where it outlives this server. The store's generation names the attempt, so an
// outcome that arrives after a newer attempt began, or after a reconcile settled
// the entry, lands on nothing. The Core never waits on `claude`: each action and
// the start-up reconcile run on a thread of their own and send the reloaded list
// back through the inbox.
#include "mux/server/external_lifecycle.h"

#include <thread>

#include "mux/agents/agent_actions.h"
#include "mux/rows/merge.h"
#include "mux/server/core.h"
#include "mux/store/squad_store.h"

namespace jiv::mux_server {

namespace external_lifecycle {

Outcome judge(std::string_view verb, const Result<bounded_cmd::Output, bounded_cmd::Error>& run) {
  if (!run) return {false, "claude unavailable"};
  if (run->timed_out) return {false, std::string(verb) + " timed out"};
  if (run->success()) return {true, std::nullopt};
  return {false, std::string(verb) + " failed"};
}

std::string notice(std::string_view verb, std::string_view attach_id, const Outcome& outcome) {
  if (!outcome.success) return outcome.reason.value_or(std::string(verb) + " failed");
  return std::string(verb == "stop" ? "stopped " : "removed ") + std::string(attach_id);
}

}  // namespace external_lifecycle

namespace {

using squad_store::ExternalState;

// About two seconds of the lock's own short waits.
constexpr int kCompletionTries = 20;

std::string pretty_name(const std::string& name, const std::string& attach_id) {
  return name.empty() ? attach_id : name;
}

}  // namespace

Result<Core::ExternalTarget, std::string> Core::resolve_external_stop_target(const std::string& attach_id) const {
  for (const auto& row : agent_rows_)
    if (row.external && row.attach_id == attach_id) return ExternalTarget{row.name, row.cwd};
  for (const auto& e : external_lifecycle_)
    if (e.attach_id == attach_id &&
        (e.state == ExternalState::stopping || e.state == ExternalState::failed || e.state == ExternalState::unknown))
      return ExternalTarget{e.name, e.cwd};
  return Err(attach_id + " is no longer a live external row");
}

void Core::stop_external_command(uint64_t client, const std::string& attach_id) {
  if (!squad_store::valid_attach_id(attach_id)) return notice(client, "invalid external id");
  auto target = resolve_external_stop_target(attach_id);
  if (!target) return notice(client, target.error());
  auto begun = squad_store::begin_external_stop(attach_id, target->name, target->cwd);
  if (!begun) return persist_degraded(begun.error().message());
  if (!begun->started) return notice(client, begun->refused);
  refresh_external_lifecycle();
  notice(client, "stopping " + pretty_name(target->name, attach_id) + "…");
  external_action(client, "stop", attach_id, *begun->started, ExternalState::stopping);
}

void Core::remove_external_command(uint64_t client, const std::string& attach_id, const std::string& name) {
  if (!squad_store::valid_attach_id(attach_id)) return notice(client, "invalid external id");
  auto begun = squad_store::begin_external_rm(attach_id);
  if (!begun) return persist_degraded(begun.error().message());
  if (!begun->started) return notice(client, begun->refused);
  refresh_external_lifecycle();
  notice(client, "removing " + pretty_name(name, attach_id) + "…");
  external_action(client, "rm", attach_id, *begun->started, ExternalState::removing);
}

void Core::refresh_external_lifecycle() {
  external_lifecycle_ = squad_store::load().external_lifecycle;
  push_layout(true);
}

void Core::external_action(uint64_t client, std::string verb, std::string attach_id, uint64_t generation,
                           squad_store::ExternalState begun) {
  if (!inbox_) return;
  bounded_cmd::Command cmd("claude", {verb, attach_id});
  // The agent lives under the account whose row carries it; `claude` finds it only there.
  if (auto dir = attach_account_ctx(attach_id)) cmd.env["CLAUDE_CONFIG_DIR"] = *dir;
  cmd.keep_cap = 64 * 1024;
  const auto limit = verb_timeout_.value_or(mux_agents::agent_actions::kVerbTimeout);
  std::thread([inbox = inbox_, client, verb = std::move(verb), attach_id = std::move(attach_id), generation, begun,
               cmd = std::move(cmd), limit]() mutable {
    namespace el = external_lifecycle;
    // A program missing from the search path is told apart from one that ran and failed.
    const auto run = bounded_cmd::search_env_path("claude")
                         ? bounded_cmd::output_until(std::move(cmd), std::chrono::steady_clock::now() + limit)
                         : Result<bounded_cmd::Output, bounded_cmd::Error>(Err(bounded_cmd::Error{0, "not found"}));
    const el::Outcome outcome = el::judge(verb, run);
    // A completion that cannot be written leaves the entry begun for the next
    // reconcile to judge, which comes only with the next start. One lost to a
    // busy lock (another writer's synced write outlasting the lock's short
    // wait) is tried again: this thread holds nothing up by waiting.
    for (int attempt = 0; attempt < kCompletionTries; ++attempt) {
      auto done = squad_store::complete_external(attach_id, generation, begun, outcome.success, outcome.reason);
      if (done || done.error().kind != squad_store::StoreError::Kind::would_block) break;
    }
    (void)inbox->send_waiting(msg::LifecycleUpdate{client, squad_store::load().external_lifecycle,
                                                   {el::notice(verb, attach_id, outcome)}});
  }).detach();
}

void Core::reconcile_external_lifecycle() {
  squad_store::LifecycleSnapshot snapshot;
  for (const auto& e : external_lifecycle_) snapshot.emplace(e.attach_id, e.generation);
  if (snapshot.empty() || !inbox_) return;
  std::thread([inbox = inbox_, snapshot = std::move(snapshot)] {
    std::set<std::string> wanted;
    for (const auto& [id, g] : snapshot) wanted.insert(id);
    // Each isolated account's agents are listed only under its own configuration,
    // so every account is asked: one left out would make its agents look removed.
    const auto observed = agents_view::observe_externals(wanted);
    auto notes = squad_store::reconcile_lifecycle(snapshot, [&](std::vector<squad_store::ExternalLifecycle> known) {
      return agents_view::reconcile_external(std::move(known), observed);
    });
    (void)inbox->send_waiting(msg::LifecycleUpdate{std::nullopt, squad_store::load().external_lifecycle,
                                                   notes ? std::move(*notes) : std::vector<std::string>{}});
  }).detach();
}

void Core::lifecycle_update(msg::LifecycleUpdate m) {
  external_lifecycle_ = std::move(m.list);
  push_layout(false);
  for (const auto& text : m.notices) {
    if (m.client)
      notice(*m.client, text);
    else
      notice_all(text);
  }
}

}  // namespace jiv::mux_server
