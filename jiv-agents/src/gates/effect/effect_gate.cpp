#include "gates/effect/effect_gate.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/agents_config/agents_config.h"
#include "gates/effect/effect_requests.h"
#include "gates/effect/effect_store.h"
#include "gates/effect_map/effect_map.h"
#include "home/state_layout/state_layout.h"
#include "hooks/core/outputs.h"
#include "hooks/core/payload.h"

namespace jiv::effect_gate {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

std::string text_or(const Json& payload, const char* key, std::string fallback) {
  if (!payload.is_object()) return fallback;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return fallback;
  return it->get<std::string>();
}

bool inside(const fs::path& dir, const fs::path& path) {
  std::error_code ec;
  const fs::path d = fs::weakly_canonical(dir, ec);
  if (ec) return false;
  const fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  auto [end, at] = std::mismatch(d.begin(), d.end(), p.begin(), p.end());
  return end == d.end() && at != p.end();
}

}  // namespace

Result<fs::path, std::string> store_of(const Json& payload, const fs::path& cwd) {
  auto it = payload.is_object() ? payload.find("db") : payload.end();
  if (!payload.is_object() || it == payload.end() || !it->is_string()) return default_db_path(cwd);
  const fs::path db = it->get<std::string>();
  auto root = agents_config::state_dir(cwd);
  if (!root || !inside(state_layout::place(*root, "approvals.db").parent_path(), db))
    return Err("db " + db.string() + " is outside the state root");
  return db;
}

std::optional<std::string> judge(const Json& payload, const fs::path& cwd, time_text::Clock::time_point now) {
  if (!payload.is_object()) return std::nullopt;
  auto name = payload.find("tool_name");
  if (name == payload.end() || !name->is_string()) return std::nullopt;
  const std::string tool = name->get<std::string>();
  auto input = payload.find("tool_input");
  const auto effect = effect_map::map_tool_call(tool, input == payload.end() ? Json(nullptr) : *input);
  if (!effect) return std::nullopt;
  switch (effect_map::classify(effect->effect_class)) {
    case effect_map::EffectDisposition::allow: return std::nullopt;
    case effect_map::EffectDisposition::deny:
      return fmt::format("effect-guard: {} is denied by core policy (effect class {}); this call cannot be approved",
                         tool, effect->effect_class);
    case effect_map::EffectDisposition::require_approval: break;
  }
  const std::string principal = text_or(payload, "session_id", "unknown-session");
  const std::string effect_id = text_or(payload, "tool_use_id", "tool-" + effect->action_digest.substr(0, 16));
  EffectRequest request = hook_request(principal, effect_id, *effect, now);
  request.request_id = "hook-" + request.request_digest().substr(0, 16);

  const auto unreadable = [&](const std::string& why) {
    return fmt::format("effect-guard: the approvals store is unreadable ({}); refusing {} to {}", why, tool,
                       effect->destination);
  };
  auto path = store_of(payload, cwd);
  if (!path) return unreadable(path.error());
  auto conn = open_db(*path);
  if (!conn) return unreadable(conn.error());
  auto digest = submit(*conn, *path, hook::guard_journal(cwd), request);
  if (!digest)
    return fmt::format("effect-guard: the request could not be recorded ({}); refusing {} to {}", digest.error(), tool,
                       effect->destination);
  auto approved = verdict(*conn, cwd, *digest, now);
  if (approved && *approved) return std::nullopt;
  const std::string suffix = approved ? std::string() : " (verdict unread: " + approved.error() + ")";
  return fmt::format(
      "effect-guard: {} to {} needs approval (effect class {}, request {}).\nApprove: jiv inbox approvals decide {} "
      "--as <principal> --approve\nRetry the same call unchanged once approved; an edited call files a new request.{}",
      tool, effect->destination, effect->effect_class, *digest, *digest, suffix);
}

std::optional<std::string> judge(const Json& payload, const fs::path& cwd) { return judge(payload, cwd, time_text::now()); }

int run_hook() {
  auto in = hook::read_stdin_payload();
  Json payload = hook::tool_payload(in);
  fs::path cwd = hook::payload_cwd(payload);
  auto r = judge(payload, cwd);
  hook::emit_guard_decision(cwd, "effect-guard", hook::str_field(payload, "tool_name"), r.has_value());
  if (!in.fault.empty()) hook::say_unreadable("effect-guard", in.fault, r ? "refusing" : "allowing");
  if (r) return hook::emit_block(*r);
  return hook::emit_allow();
}

std::string run_op(std::string_view, const nlohmann::ordered_json&) {
  return R"({"error":"the effect gate door is not built into this jiv-agents yet"})";
}

}  // namespace jiv::effect_gate
