#include "hooks/write_gate/write_gate.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/time_text/time_text.h"
#include "claims/store/audit_events.h"
#include "client/verbs/drive_authority.h"
#include "home/paths/paths.h"
#include "home/state_layout/state_path.h"
#include "hooks/core/outputs.h"
#include "hooks/core/payload.h"
#include "hooks/write_gate/guards.h"
#include "journal/event_store/append.h"
#include "os/env/env.h"

namespace jiv::write_gate {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kStateGuard = "graph-write-protect";
constexpr std::string_view kConfigGuard = "claude-config-write-guard";
constexpr std::string_view kGeneratedGuard = "generated-write-guard";

constexpr std::string_view kProtected[] = {"graph.json", "target-state.md", "graph.db", ".jiv/artifacts/"};
constexpr std::string_view kTestDirs[] = {"/test/", "/tests/", "/fixtures/"};

// The generated-file guard's git calls all share this much of the turn.
constexpr auto kGitBudget = std::chrono::seconds(6);

const char* const kParseFailure =
    "graph-write-protect: payload references a protected state file but could not be parsed; blocking fail-closed.";
const char* const kConfigReason =
    "Do not edit an jiv config.toml by hand. Run `jiv config set <key> <value>` (add `--local` for a repo file). It "
    "checks the key against the schema. A hand-added key that is not in the schema prints a warning on every jiv "
    "call. If `jiv config set` refuses the key, the key is not modeled yet: file a node with `jiv backlog idea`.";
const char* const kRetiredGraph =
    "graph.json is retired; do not recreate it. Mutate the graph.db store via `jiv backlog` commands.";
const char* const kGraphStore =
    "graph.db is the authoritative store; direct writes to it or its WAL files are blocked. Mutate via `jiv backlog` "
    "commands.";
const char* const kManifest =
    "target-state.md is an immutable session manifest; direct Edit/Write is blocked. The only legal post-init write is "
    "first-fill of an empty plan_path via `jiv do state set --field plan_path`. Use `jiv do state` / `jiv do target` "
    "verbs, not a hand edit.";
const char* const kShellTail =
    " (this Bash write to a protected state file is blocked; use `jiv backlog` / `jiv do state`).";

const char* const kConfigTarget = R"([^[:space:];|&<>]*\.jiv/config\.toml)";
const char* const kConfigBare = R"(\.jiv/config\.toml)";
const char* const kStateTarget =
    R"([^[:space:];|&<>]*\.jiv/(graph\.json|target-state\.md|graph\.db(-wal|-shm)?)|[^[:space:];|&<>]*/spaces/[^[:space:];|&<>]*target-state\.md)";
const char* const kStateBare = R"(\.jiv/(graph\.json|target-state\.md|graph\.db(-wal|-shm)?)|/spaces/[^;|&]*target-state\.md)";

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool names_protected(std::string_view raw) {
  for (auto n : kProtected)
    if (contains(raw, n)) return true;
  return false;
}

// A test fixture may carry its own project files; the exemption holds only when
// the protected component itself sits below the test directory, so a step back
// out of one ("tests/../.jiv/...") is no way past the checks.
bool below_test_dir(std::string_view path) {
  std::size_t first = std::string_view::npos;
  for (auto t : kTestDirs) first = std::min(first, path.find(t));
  if (first == std::string_view::npos) return false;
  auto jiv = path.rfind(".jiv/");
  return jiv == std::string_view::npos || jiv > first;
}

std::string tool_label(const std::string& tool) {
  if (tool.empty()) return "unknown";
  for (char c : tool)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '|')) return "unknown";
  return tool;
}

fs::path journal_dir() {
  std::error_code ec;
  fs::path d = fs::current_path(ec);
  return ec ? fs::path(".") : d;
}

int allow_all(const fs::path& dir, const std::string& label) {
  for (auto g : {kStateGuard, kConfigGuard, kGeneratedGuard}) hook::emit_guard_decision(dir, g, label, false);
  return hook::emit_allow();
}

int refuse(const fs::path& dir, std::string_view guard, const std::string& label, const std::string& reason) {
  hook::emit_guard_decision(dir, guard, label, true);
  (void)hook::emit_block(reason);
  return 0;
}

bool quick_allow(const Payload& p) {
  if (names_protected(p.raw)) return false;
  if (auto cfg = env::var("CLAUDE_CONFIG_DIR"); cfg && !contains(*cfg, ".claude")) return false;
  if (env::is_set("JIV_STATE_DIR") || env::is_set("JIV_HOME")) return false;
  for (std::string_view s : {".claude", "CLAUDE_CONFIG_DIR", ".jiv", "JIV_STATE_DIR", "JIV_HOME"})
    if (contains(p.raw, s)) return false;
  return p.file_path.empty() && p.command.empty();
}

std::optional<std::string> config_refusal(const Payload& p) {
  if (!contains(p.file_path_norm, ".jiv/config.toml") && !contains(p.command_norm, ".jiv/config.toml"))
    return std::nullopt;
  if (contains(p.command, "*** Begin Patch")) {
    for (const auto& t : write_targets("", p.command))
      if (config_toml_write(resolved_for_rules(t, p.cwd))) return std::string(kConfigReason);
    return std::nullopt;
  }
  if (p.tool_name == "Edit" || p.tool_name == "Write") {
    if (config_toml_write(resolved_for_rules(p.file_path, p.cwd))) return std::string(kConfigReason);
  } else if (p.tool_name == "Bash") {
    if (bash_writes(p.command_norm, kConfigTarget, kConfigBare)) return std::string(kConfigReason);
  }
  return std::nullopt;
}

std::optional<std::string> state_refusal(const Payload& p, const fs::path& dir) {
  if (!names_protected(p.raw)) return std::nullopt;
  if (p.tool_name.empty()) return std::string(kParseFailure);
  if (p.tool_name == "Bash") {
    if (bash_writes(p.command_norm, kStateTarget, kStateBare)) return std::string(kManifest) + kShellTail;
    return std::nullopt;
  }
  if (p.tool_name != "Edit" && p.tool_name != "Write") return std::nullopt;
  const std::string fp = norm(resolved_for_rules(p.file_path, p.cwd));
  if (below_test_dir(fp)) return std::nullopt;
  if (ends_with(fp, ".jiv/graph.json")) return std::string(kRetiredGraph);
  if (contains(fp, ".jiv/graph.db")) return std::string(kGraphStore);
  if (ends_with(fp, ".jiv/target-state.md") || (contains(fp, "/.jiv/spaces/") && ends_with(fp, "target-state.md"))) {
    if (drive_authority_active())
      emit_event(dir, "gate_edit_forged_during_drive", Json{{"file_path", p.file_path}, {"reason", "drive_authority_active"}});
    return std::string(kManifest);
  }
  if (contains(fp, "/.jiv/artifacts/") && ends_with(fp, ".md") && drive_authority_active())
    emit_event(dir, "operator_initiated",
               Json{{"action_type", "artifact_edited_operator_initiated"},
                    {"file_path", p.file_path},
                    {"last_operator_edit", time_text::now_rfc3339_like()},
                    {"reason", "drive_authority_active"}});
  return std::nullopt;
}

}  // namespace

std::string resolved_for_rules(std::string_view path, std::string_view cwd) {
  if (path.empty()) return {};
  std::string p(path);
  if (p[0] != '/') {
    if (auto full = abs_of(p, cwd)) p = *full;
  }
  std::string out = fs::path(p).lexically_normal().string();
  return out;
}

bool config_toml_write(std::string_view path) {
  const std::string n = norm(path);
  return ends_with(n, ".jiv/config.toml") && !below_test_dir(n);
}

bool drive_authority_active() {
  auto self = env::var("JIV_AGENTS_SELF_SHORT_ID");
  if (!self || self->empty()) return false;
  auto home = paths::AgentsHome::from_env_opt();
  if (!home) return false;
  auto sessions = client_verbs::active_drive_sessions(home->path());
  bool active = false;
  for (const auto& s : sessions)
    if (s.short_id == *self) active = true;
  if (env::is_set("JIV_GUARD_TRACE"))
    std::fprintf(stderr, "write-gate: drive check self=%s windows=%zu active=%s\n", self->c_str(), sessions.size(),
                 active ? "true" : "false");
  return active;
}

void emit_event(const fs::path& dir, std::string_view type, const Json& data) {
  fs::path journal = state_path::resolve("events", dir).value_or(paths::events_path(dir));
  Json event = Json::object();
  event["ts"] = time_text::now_rfc3339_like();
  event["source"] = "hook";
  event["type"] = std::string(type);
  event["data"] = data;
  auto r = claims::append_event_line(journal, event);
  if (!r && env::is_set("JIV_GUARD_TRACE"))
    std::fprintf(stderr, "write-gate: audit append refused: %s\n", r.error().c_str());
}

int run(std::span<const std::string>) {
  // The decisions of all three guards go into the journal in one commit.
  event_store::AppendBatch batch;
  const fs::path dir = journal_dir();
  std::string raw = hook::read_stdin_payload().text;
  std::string fault;
  Json v = hook::parse_payload(raw, &fault);
  if (!fault.empty()) {
    if (names_protected(raw)) return refuse(dir, kStateGuard, "unknown", kParseFailure);
    return allow_all(dir, "unknown");
  }
  Payload p = make_payload(std::move(raw), v);
  const std::string label = tool_label(p.tool_name);
  if (quick_allow(p)) return allow_all(dir, label);
  if (auto why = config_refusal(p)) return refuse(dir, kStateGuard, label, *why);
  if (auto why = state_refusal(p, dir)) return refuse(dir, kStateGuard, label, *why);
  hook::emit_guard_decision(dir, kStateGuard, label, false);
  if (auto why = config_section(p)) return refuse(dir, kConfigGuard, label, *why);
  hook::emit_guard_decision(dir, kConfigGuard, label, false);
  if (auto why = generated_section(p, std::chrono::steady_clock::now() + kGitBudget))
    return refuse(dir, kGeneratedGuard, label, *why);
  hook::emit_guard_decision(dir, kGeneratedGuard, label, false);
  return hook::emit_allow();
}

}  // namespace jiv::write_gate
