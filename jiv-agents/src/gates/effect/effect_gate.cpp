#include "gates/effect/effect_gate.h"

#include <nlohmann/json.hpp>

#include "base/time_text/time_text.h"
#include "config/agents_config/agents_config.h"
#include "home/state_layout/state_layout.h"
#include "hooks/core/outputs.h"
#include "hooks/core/payload.h"
#include "gates/effect/effect_store.h"
#include "store/store_conn/store_conn.h"

namespace jiv::effect_gate {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

std::string refusal(const std::string& why) {
  return "[jiv effect gate] the approvals store cannot be used (" + why +
         "); every effect is refused until it can. Check the state root's db/approvals.db.";
}

}  // namespace

std::string effect_of(std::string_view tool) {
  if (tool == "Bash") return "shell";
  if (tool == "Edit" || tool == "Write" || tool == "NotebookEdit" || tool == "MultiEdit" || tool == "apply_patch")
    return "file-write";
  return "tool";
}

std::optional<fs::path> approvals_store(const fs::path& cwd) {
  auto path = default_db_path(cwd);
  if (!path) return std::nullopt;
  return *path;
}

std::optional<std::string> judge(const Json& payload, const fs::path& cwd) {
  auto store = approvals_store(cwd);
  if (!store) return refusal("no state root");
  auto conn = open_db(*store);
  if (!conn) return refusal(conn.error());
  auto made = conn->exec(
      "CREATE TABLE IF NOT EXISTS effect_requests (id INTEGER PRIMARY KEY, ts_ms INTEGER NOT NULL, "
      "tool TEXT NOT NULL, effect TEXT NOT NULL, cwd TEXT NOT NULL, session_id TEXT NOT NULL)");
  if (!made) return refusal(made.error().message());
  std::string tool = hook::str_field(payload, "tool_name");
  auto put =
      conn->run("INSERT INTO effect_requests (ts_ms, tool, effect, cwd, session_id) VALUES (?1, ?2, ?3, ?4, ?5)",
                time_text::now_unix_ms(), tool, effect_of(tool), cwd.string(), hook::str_field(payload, "session_id"));
  if (!put) return refusal(put.error().message());
  return std::nullopt;
}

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
