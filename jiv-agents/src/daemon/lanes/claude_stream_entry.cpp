#include "daemon/lanes/claude_stream_entry.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "daemon/context/registry_access.h"
#include "daemon/lanes/spawn_provenance.h"
#include "drivers/claude/claude_adopt.h"
#include "drivers/claude/claude_drive.h"
#include "harness/capabilities/harness_capabilities.h"
#include "registry/row/row_helpers.h"
#include "resume/pin/resume_pin.h"

namespace jiv::lanes {

using Json = nlohmann::ordered_json;

namespace {

bool is_claude_row(const state::RegistryEntry& r) { return daemon::effective_harness(r) == "claude"; }

bool names_session(const state::RegistryEntry& r, const std::string& id) {
  return r.claude_session_uuid == std::optional<std::string>(id) ||
         r.harness_session_id == std::optional<std::string>(id);
}

std::optional<std::string> filled(const std::optional<std::string>& v) {
  if (v && !v->empty()) return v;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> claude_stream_json_resume_argv(const std::string& session_id) {
  auto words = harness_capabilities::render_session_argv("claude", "headless_resume", session_id);
  // The packaged contract renders this form; its words are the fallback's too.
  std::vector<std::string> argv =
      words ? *words : std::vector<std::string>{"claude", "-p", "--resume", session_id};
  for (const char* w : {"--input-format", "stream-json", "--output-format", "stream-json",
                        "--include-partial-messages", "--replay-user-messages"})
    argv.emplace_back(w);
  return argv;
}

Result<std::vector<std::string>, std::string> stream_child_argv(const std::string& session_id,
                                                                const state::Registry& registry) {
  std::optional<resume_pin::RowPins> pins;
  for (auto it = registry.agents.rbegin(); it != registry.agents.rend(); ++it) {
    const auto& row = *it;
    if (!is_claude_row(row) || !names_session(row, session_id)) continue;
    if (row.route_settings_path && !row.route_settings_path->empty())
      return Err(row.name + " runs on a recorded route that the adopt lane cannot carry; resume it with jiv agents resume " +
                 row.name + ", which restores the route");
    if (row.launch_account && !row.launch_account->empty() && *row.launch_account != "default")
      return Err(row.name + " launched on account " + *row.launch_account +
                 ", which the adopt lane cannot carry; resume it with jiv agents resume " + row.name);
    pins = resume_pin::RowPins::from_json(state::encode_entry(row));
    break;
  }
  auto transcript = claude_drive::find_transcript_in(claude_drive::claude_projects_dir(), session_id);
  auto decided = resume_pin::resolve(pins, transcript, /*routed=*/false, session_id,
                                     [](std::string_view model) { return claude_adopt::provider_from_route_settings(model); });
  if (auto* refused = std::get_if<resume_pin::Unpinned>(&decided)) return Err(refused->refusal);
  const auto& pin = std::get<resume_pin::Pin>(decided);
  auto argv = claude_stream_json_resume_argv(session_id);
  resume_pin::append_axes(argv, pin.model, pin.effort);
  return argv;
}

std::string stream_claim_holder(const std::string& short_id) { return "stream:" + short_id; }

std::vector<std::string> claude_stream_worker_args(const std::string& short_id, const std::filesystem::path& home,
                                                   const std::filesystem::path& cwd, const std::string& session_id,
                                                   const std::string& holder,
                                                   const std::vector<std::string>& child_argv) {
  std::vector<std::string> out = {"--stream", "--short-id", short_id, "--home", text::utf8_lossy(home.string()),
                                  "--cwd", text::utf8_lossy(cwd.string()), "--session-uuid", session_id,
                                  "--holder", holder, "--"};
  out.insert(out.end(), child_argv.begin(), child_argv.end());
  return out;
}

state::RegistryEntry build_claude_stream_entry(const StreamEntryInputs& in, const std::optional<std::string>& spawn_id) {
  static const Json kNoParams = Json::object();
  const Json& params = in.params ? *in.params : kNoParams;
  auto e = state::RegistryEntry::make(in.session_id, thread_lineage(params, in.provenance));
  e.name = in.name;
  e.short_id = in.short_id;
  e.legacy_provider.clear();
  e.harness = "claude";
  e.claude_session_uuid = in.session_id;
  e.session_id.reset();
  e.cwd = text::utf8_lossy(in.cwd);
  e.project_root = e.cwd;
  e.predecessor_session_ids.clear();
  e.launch_account = state::launch_account_from_env();
  e.launch_account_source = state::launch_account_source_from_env();
  e.account_record_id = e.launch_account;
  e.node = filled(in.node);
  if (auto it = params.find("node_reason");
      it != params.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    e.node_reason = it->get<std::string>();
  e.host_mode = "interactive";
  e.status = state::AgentStatus::Live;
  e.last_message_at = time_text::now_rfc3339_like();
  e.created_at = time_text::now_rfc3339_like();
  e.pid = in.worker_pid;
  e.pid_start_time = in.worker_start_time;
  e.log_path = text::utf8_lossy(in.timeline.string());
  e.origin = "spawn";
  if (in.provenance) {
    e.spawn_id = spawn_id;
    e.spawn_provenance = state::JsonBox(spawn_contract::to_json(*in.provenance));
  }
  return e;
}

bool hosts_session_live(const state::RegistryEntry& row, const std::string& session_id) {
  using S = state::AgentStatus;
  const bool live = row.status == S::Spawning || row.status == S::Ready || row.status == S::Idle ||
                    row.status == S::Busy || row.status == S::Live || row.status == S::Restarting;
  return live && is_claude_row(row) && names_session(row, session_id);
}

}  // namespace jiv::lanes
