// The sideline's agent verbs: stop, remove, rename, mail and reap. The Core does
// the cheap checks (the target resolved against its rows and panes, the label and
// the mail text), acts on a pane of its own at once, and hands every registry
// row's verb to a task that runs the system's own program for it; the task's one
// line comes back through the inbox for the client that asked. The Core never
// waits on a child.
#include <thread>

#include "mux/agents/agent_actions.h"
#include "mux/agents/lifecycle_target.h"
#include "mux/server/core.h"
#include "mux/session/session.h"
#include "registry/row/row_guards.h"

namespace jiv::mux_server {

namespace {

namespace aa = mux_agents::agent_actions;
namespace lt = mux_agents::lifecycle_target;

constexpr const char* kLabelRule = "label must be 1-64 letters, numbers, underscores, hyphens, or apostrophes";

}  // namespace

Result<Core::FullTarget, std::string> Core::resolve_lifecycle_full(std::string_view label,
                                                                   const std::optional<std::string>& session_id,
                                                                   std::optional<uint64_t> pane) const {
  lt::PaneLabels labels;
  for (const auto& [id, entry] : panes_) labels.emplace(id, pane_row_label(entry));
  auto target = lt::resolve_target(agent_rows_, labels, label, session_id, pane);
  if (!target) return Err(std::move(target.error()));
  if (const auto* row = std::get_if<const mux_agents::RegistryAgent*>(&*target)) return FullTarget{(*row)->name};
  return FullTarget{std::get<uint64_t>(*target)};
}

Result<const mux_agents::RegistryAgent*, std::string> Core::resolve_lifecycle_target(std::string_view label) const {
  // These commands carry no pane id, so the first pane that shows the label
  // stands for a pane's own row: it is refused as a pane row, not as nothing.
  lt::PaneLabels labels;
  std::optional<uint64_t> pane;
  for (const auto& [id, entry] : panes_)
    if (std::string shown = pane_row_label(entry); shown == label && !pane) {
      pane = id;
      labels.emplace(id, std::move(shown));
    }
  auto target = lt::resolve_target(agent_rows_, labels, label, std::nullopt, pane);
  if (!target) return Err(std::move(target.error()));
  if (const auto* row = std::get_if<const mux_agents::RegistryAgent*>(&*target)) return *row;
  return Err(std::string("pane rows are not renamable"));
}

bool Core::stop_agent_command(uint64_t client, const std::string& name, const std::optional<std::string>& session_id,
                              std::optional<uint64_t> pane) {
  auto target = resolve_lifecycle_full(name, session_id, pane);
  if (!target) {
    notice(client, target.error());
    return false;
  }
  if (const auto* id = std::get_if<uint64_t>(&*target))
    stop_pane_child(client, *id, name);
  else
    agent_action(client, std::get<std::string>(*target));
  return false;
}

bool Core::remove_agent_command(uint64_t client, const std::string& name, const std::optional<std::string>& session_id,
                                std::optional<uint64_t> pane) {
  auto target = resolve_lifecycle_full(name, session_id, pane);
  if (!target) {
    notice(client, target.error());
    return false;
  }
  if (const auto* id = std::get_if<uint64_t>(&*target)) return remove_pane_row(client, *id, name);
  remove_agent_action(client, std::get<std::string>(*target));
  return false;
}

void Core::rename_agent_command(uint64_t client, const std::string& name, const std::string& new_name) {
  if (!state::is_valid_registry_label(new_name)) {
    notice(client, kLabelRule);
    return;
  }
  if (auto row = resolve_lifecycle_target(name); !row) {
    notice(client, row.error());
    return;
  }
  agent_rename_action(client, name, new_name);
}

void Core::mail_agent_command(uint64_t client, const std::string& name, const std::string& text) {
  if (auto row = resolve_lifecycle_target(name); !row) {
    notice(client, row.error());
    return;
  }
  auto clean = aa::sanitize_mail_text(text);
  if (!clean) {
    notice(client, clean.error());
    return;
  }
  mail_agent(client, name, std::move(*clean));
}

void Core::reap_agents_command(uint64_t client) {
  notice(client, "reaping exited agents…");
  reap_action(client);
}

std::string Core::agents_program() const { return agents_program_ ? agents_program_() : std::string("jiv-agents"); }

void Core::start_verb_task(uint64_t client, std::function<std::string()> body) {
  if (!inbox_) return;
  std::thread([inbox = inbox_, client, body = std::move(body)] {
    // A closed inbox means the server is going: the line has no one to reach.
    (void)inbox->send_waiting(msg::Notice{client, body()});
  }).detach();
}

void Core::agent_action(uint64_t client, std::string name) {
  start_verb_task(client, [program = agents_program(), limit = verb_timeout_.value_or(aa::kVerbTimeout), name] {
    return aa::render_agent_verb("stop", name, aa::run_agent_verb(program, limit, "stop", name));
  });
}

void Core::remove_agent_action(uint64_t client, std::string name) {
  start_verb_task(client, [program = agents_program(), limit = verb_timeout_.value_or(aa::kVerbTimeout), name] {
    return aa::measure_remove_notice(name, aa::run_agent_verb(program, limit, "rm", name));
  });
}

void Core::agent_rename_action(uint64_t client, std::string name, std::string new_name) {
  start_verb_task(client,
                  [program = agents_program(), limit = verb_timeout_.value_or(aa::kVerbTimeout), name, new_name] {
                    return aa::run_agent_rename(program, limit, name, new_name);
                  });
}

void Core::mail_agent(uint64_t client, std::string name, std::string text) {
  start_verb_task(client,
                  [program = mux_session::jiv_bin(), limit = verb_timeout_.value_or(aa::kVerbTimeout), name, text] {
                    return aa::run_mail(program, limit, name, text);
                  });
}

void Core::reap_action(uint64_t client) {
  start_verb_task(client, [program = agents_program(), limit = verb_timeout_.value_or(aa::kVerbTimeout)] {
    return aa::run_reap(program, limit);
  });
}

}  // namespace jiv::mux_server
