#include "daemon/lanes/thread_requests.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "drivers/codex/codex_inject.h"
#include "drivers/codex/codex_thread_args.h"
#include "harness/provider/codex_roots.h"
#include "os/env/env.h"

namespace jiv::lanes {

using codex_posture::CodexApprovalPolicy;
using codex_posture::CodexSandboxMode;


namespace {

void put_text(Json& params, const char* key, const std::optional<std::string>& v) {
  if (v && !v->empty()) params[key] = *v;
}

void put_config(Json& params, const Json* config) {
  if (config && config->is_object() && !config->empty()) params["config"] = *config;
}

Json text_input(std::string_view text) { return Json::array({Json{{"type", "text"}, {"text", std::string(text)}}}); }

}  // namespace

std::string thread_start_request_with_options(uint64_t id, std::string_view cwd,
                                              const std::optional<std::string>& model,
                                              const codex_posture::CodexPosture& posture,
                                              const std::optional<std::string>& project_id, const Json* config) {
  Json params = Json::object();
  params["cwd"] = std::string(cwd);
  params["sandbox"] = std::string(sandbox_text(posture.sandbox));
  params["approvalPolicy"] = std::string(approval_text(posture.approval));
  put_text(params, "model", model);
  put_text(params, "projectId", project_id);
  put_config(params, config);
  return codex_inject::rpc_request_json(id, "thread/start", params);
}

std::string thread_resume_request_with_options(uint64_t id, std::string_view thread_id, std::string_view cwd,
                                               const std::optional<std::string>& model,
                                               const codex_posture::CodexPosture& posture, const Json* config) {
  Json params = Json::object();
  params["threadId"] = std::string(thread_id);
  params["excludeTurns"] = true;
  params["cwd"] = std::string(cwd);
  params["sandbox"] = std::string(sandbox_text(posture.sandbox));
  params["approvalPolicy"] = std::string(approval_text(posture.approval));
  put_text(params, "model", model);
  put_config(params, config);
  return codex_inject::rpc_request_json(id, "thread/resume", params);
}

namespace {

std::optional<Json> turn_policy(const std::vector<std::string>& roots, const Json* resolved,
                                const codex_posture::CodexPosture& posture) {
  if (resolved) {
    const Json* type = codex_inject::member_of(*resolved, "type");
    if (type && type->is_string() && type->get_ref<const std::string&>() == "workspaceWrite")
      return codex_thread::sandbox_policy_with_roots(*resolved, roots);
    return *resolved;
  }
  if (posture.sandbox == CodexSandboxMode::DangerFullAccess) return Json{{"type", "dangerFullAccess"}};
  if (roots.empty()) return std::nullopt;
  Json p = Json::object();
  p["type"] = posture.sandbox == CodexSandboxMode::ReadOnly ? "readOnly" : "workspaceWrite";
  p["writableRoots"] = roots;
  p["networkAccess"] = true;
  return p;
}

}  // namespace

std::string turn_start_request_json_full(uint64_t id, std::string_view thread_id, std::string_view prompt,
                                         const std::optional<std::string>& effort,
                                         const std::vector<std::string>& writable_roots,
                                         const Json* resolved_sandbox_policy,
                                         const codex_posture::CodexPosture& posture) {
  Json params = Json::object();
  params["threadId"] = std::string(thread_id);
  params["input"] = text_input(prompt);
  put_text(params, "effort", effort);
  if (auto policy = turn_policy(writable_roots, resolved_sandbox_policy, posture)) params["sandboxPolicy"] = *policy;
  return codex_inject::rpc_request_json(id, "turn/start", params);
}

Result<std::string, std::string> parse_turn_start_response_value(const Json& reply) {
  if (const Json* err = codex_inject::member_of(reply, "error")) {
    const Json* m = codex_inject::member_of(*err, "message");
    if (m && m->is_string() && !m->get_ref<const std::string&>().empty()) return Err(m->get<std::string>());
    return Err(std::string("unknown app-server error"));
  }
  const Json* id = codex_inject::member_path(reply, {"result", "turn", "id"});
  if (id && id->is_string() && !id->get_ref<const std::string&>().empty()) return id->get<std::string>();
  return Err(std::string("turn id was not confirmed"));
}

std::string turn_steer_request_json(uint64_t id, std::string_view thread_id, std::string_view expected_turn_id,
                                    std::string_view text) {
  Json params = Json::object();
  params["threadId"] = std::string(thread_id);
  params["expectedTurnId"] = std::string(expected_turn_id);
  params["input"] = text_input(text);
  return codex_inject::rpc_request_json(id, "turn/steer", params);
}

std::string turn_interrupt_request_json(uint64_t id, std::string_view thread_id, std::string_view turn_id) {
  Json params = Json::object();
  params["threadId"] = std::string(thread_id);
  params["turnId"] = std::string(turn_id);
  return codex_inject::rpc_request_json(id, "turn/interrupt", params);
}

std::vector<std::string> granted_roots(const std::filesystem::path& cwd, const std::vector<std::string>& extra) {
  std::vector<std::string> out = extra;
  auto add = [&](const std::string& r) {
    if (!r.empty() && std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
  };
  if (auto common = provider::git_common_dir(cwd)) add(*common);
  for (const auto& r : provider::codex_cache_roots()) add(r);
  return out;
}

namespace {

// A whole number of milliseconds, held at the longest setting so a deadline
// made from it cannot run past the clock's range.
std::optional<std::chrono::milliseconds> env_ms(const char* name) {
  auto v = env::var(name);
  if (!v) return std::nullopt;
  auto n = text::parse_decimal<uint64_t>(*v);
  if (!n) return std::nullopt;
  auto cap = static_cast<uint64_t>(kLongestSetting.count());
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(*n, cap)));
}

}  // namespace

std::chrono::milliseconds thread_turn_refresh() {
  auto v = env_ms("JIV_THREAD_TURN_REFRESH_MS");
  if (!v || v->count() == 0) return std::chrono::seconds(45);
  return *v;
}

std::chrono::milliseconds interrupt_total_bound() {
  return env_ms("JIV_CODEX_INTERRUPT_BOUND_MS").value_or(std::chrono::seconds(110));
}

std::chrono::milliseconds ask_wait() { return env_ms("JIV_CODEX_ASK_WAIT_MS").value_or(std::chrono::seconds(90)); }

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration d) {
  using Clock = std::chrono::steady_clock;
  auto now = Clock::now();
  if (d <= Clock::duration::zero()) return now;
  if (d > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + d;
}

}  // namespace jiv::lanes
