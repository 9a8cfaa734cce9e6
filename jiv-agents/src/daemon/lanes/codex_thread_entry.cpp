/*
 * Fills in the registry row for a Codex agent whose thread has already started, and resolves the
 * directory a node's lane works in. The row joins what the caller asked for with what the started
 * thread reports, and keeps requested and resolved values in separate fields. The directory comes
 * from the launch-workdir decision, where a hold is passed on as the error.
 */
#include "daemon/lanes/codex_thread_entry.h"

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "daemon/lanes/spawn_provenance.h"
#include "daemon/lanes/thread_requests.h"
#include "harness/provider/codex_roots.h"
#include "spawn/dispatch/launch_workdir.h"

namespace jiv::lanes {

using Json = nlohmann::ordered_json;

namespace {

// Treats an empty string as not given, so optional row fields are either unset or hold real text.
std::optional<std::string> nonempty(const std::optional<std::string>& v) {
  if (v && !v->empty()) return v;
  return std::nullopt;
}

}  // namespace

state::RegistryEntry build_codex_thread_entry(const ThreadEntryInputs& in, const LaneThread& thread,
                                              const std::optional<std::string>& spawn_id) {
  static const Json kNoParams = Json::object();
  // With no params an empty object stands in, so the lookups below need no null check; it is
  // static, so the reference stays valid.
  const Json& params = in.params ? *in.params : kNoParams;
  const auto lineage = thread_lineage(params, in.provenance);
  auto e = state::RegistryEntry::make(thread.conn.thread_id, lineage);
  e.name = in.name;
  e.short_id.clear();
  e.legacy_provider.clear();
  e.harness = "codex";
  e.codex_session_id = thread.conn.thread_id;
  e.session_id.reset();
  e.provider = "openai";
  e.route_provider_id = "openai";
  e.status = state::AgentStatus::Live;
  e.host_mode = "interactive";
  e.substrate = "thread";
  e.origin = "spawn";
  e.last_message_at = time_text::now_rfc3339_like();
  e.created_at = time_text::now_rfc3339_like();
  // An empty model still sets `model` and its basis here, whereas the two fields below stay unset
  // for it.
  if (in.model) {
    e.model = *in.model;
    e.model_basis = "requested";
  }
  e.model_name = nonempty(in.model);
  e.requested_model = nonempty(in.model);
  if (in.effort) e.effort = *in.effort;
  e.requested_effort = nonempty(in.effort);
  e.node = nonempty(in.node);
  // A missing, non-string or empty reason leaves the row's field as it was.
  if (auto it = params.find("node_reason");
      it != params.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    e.node_reason = it->get<std::string>();
  e.cwd = text::utf8_lossy(in.cwd);
  e.project_root = e.cwd;
  e.git_grant = provider::git_common_dir(e.cwd);
  e.harness_args = in.harness_args;
  // Blank counts as no account: "  " gives "default", and " a1 " gives "a1".
  std::string account = in.account ? std::string(text::trim(*in.account)) : std::string();
  e.account_record_id = account.empty() ? "default" : account;
  e.launch_account.reset();
  e.log_path = thread.rollout_path;
  e.predecessor_session_ids.clear();
  e.granted_writable_roots = thread.writable_roots;
  e.sandbox_posture = std::string(sandbox_text(thread.posture.sandbox));
  e.requested_permission_mode = nonempty(thread.posture.mode);
  // "unknown" records that the thread reported no sandbox type, rather than passing the requested
  // one off as resolved.
  e.resolved_sandbox = thread.resolved_sandbox_type.value_or("unknown");
  e.turn_policy_source = thread.resolved_sandbox_policy ? "resolved" : "requested";
  if (in.role) {
    e.role_level = in.role->level;
    e.role_scope = in.role->scope;
    // The grantor is the spawning session, or "human" when the lineage names none.
    e.role_grantor = lineage.spawned_by_session.value_or("human");
  }
  // A spawn id passed without provenance is not recorded.
  if (in.provenance) {
    e.spawn_id = spawn_id;
    e.spawn_provenance = state::JsonBox(spawn_contract::to_json(*in.provenance));
  }
  return e;
}

Result<std::string, std::string> ensure_node_workdir(const std::string& cwd, const std::string& node,
                                                     const std::string& harness) {
  Json payload = Json::object();
  payload["recorded_cwd"] = text::utf8_lossy(cwd);
  payload["node"] = node;
  payload["harness"] = harness;
  auto [answer, _] = launch_workdir::decide(payload);
  if (answer.is_object()) {
    // The hold is checked first, so it wins even when a workdir is present too.
    if (auto h = answer.find("hold"); h != answer.end() && h->is_string()) return Err(h->get<std::string>());
    if (auto w = answer.find("workdir");
        w != answer.end() && w->is_string() && !w->get_ref<const std::string&>().empty())
      return w->get<std::string>();
  }
  // Also reached for an answer that isn't an object, a hold or workdir that isn't a string, and an
  // empty workdir.
  return Err(std::string("launch-workdir answered neither a workdir nor a hold"));
}

}  // namespace jiv::lanes
