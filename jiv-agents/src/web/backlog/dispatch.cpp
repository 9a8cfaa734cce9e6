#include <chrono>

#include "base/json_text/json_text.h"
#include "mux/agents/child_run.h"
#include "mux/agents/launch_outcome.h"
#include "mux/agents/spawn_argv.h"
#include "mux/journal/journal.h"
#include "mux/session/session.h"
#include "web/backlog/backlog.h"

namespace jiv::web {

namespace {

namespace dl = mux_agents::dispatch_launch;

// The read of the node and the spawn share one budget: a slow read leaves the
// spawn what is left, so a dispatch never outlasts it.
constexpr auto kDispatchBudget = std::chrono::seconds(75);

struct Identity {
  std::string id;
  std::string slug;
};

// The node a `backlog get` answer names: its string `id`, with its slug when it has one.
std::optional<Identity> node_identity(std::string_view out) {
  const auto v = json_text::parse(out);
  if (!v || !v->is_object()) return std::nullopt;
  const auto id = json_text::str_member(*v, "id");
  if (!id || id->empty()) return std::nullopt;
  return Identity{*id, json_text::str_member(*v, "slug").value_or("")};
}

}  // namespace

std::string run_dispatch_one(const std::string& node, bool blueprint) {
  const auto deadline = dl::Clock::now() + kDispatchBudget;
  const std::string jiv = mux_session::jiv_bin();
  const auto read = dl::run_jiv_captured(kDispatchBudget, deadline, {jiv, "backlog", "get", node});
  if (!read || !read->success) return "grab work failed: the node read produced no answer";
  const auto identity = node_identity(read->stdout_text);
  if (!identity) return "grab work failed: the node record carried no id";
  const auto argv = blueprint ? dl::plan_spawn_argv(jiv, identity->id, std::nullopt)
                              : dl::dispatch_spawn_argv(jiv, identity->id, std::nullopt);
  const auto run = dl::run_jiv_captured_full(kDispatchBudget, deadline, argv);
  if (!run) return "grab work: timed out";
  dl::note_spawn_refused(argv, run->code, run->stdout_text, run->stderr_text, [](const json_text::Json& e) {
    (void)mux_journal::append_agents_event(mux_journal::pane_send_audit_events_path(), e);
  });
  return dl::dispatch_notice(run->success, run->stdout_text, run->stderr_text, identity->id, identity->slug);
}

}  // namespace jiv::web
