#include "registry/cleanup/row_safety.h"

#include "base/json_text/json_text.h"
#include "journal/events/events.h"
#include "registry/state/update.h"

namespace jiv::row_safety {

namespace fs = std::filesystem;

namespace {

bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

bool prefix_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool hex_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::optional<std::string> dispatch_node_id(std::string_view name) {
  size_t a = name.find('-');
  if (a == std::string_view::npos) return std::nullopt;
  std::string_view kind = name.substr(0, a);
  if (kind != "target" && kind != "reconcile") return std::nullopt;
  std::string_view rest = name.substr(a + 1);
  size_t b = rest.find('-');
  if (b == std::string_view::npos) return std::nullopt;
  std::string_view prefix = rest.substr(0, b);
  std::string_view tail = rest.substr(b + 1);
  std::string_view number = tail.substr(0, tail.find('-'));
  if (!all_of(prefix, prefix_char) || !all_of(number, hex_char)) return std::nullopt;
  return std::string(prefix) + "-" + std::string(number);
}

fs::path accounting_journal(const fs::path& agents_home) {
  fs::path parent = agents_home.parent_path();
  return (parent.empty() ? agents_home : parent) / "events.jsonl";
}

std::optional<std::string> record_dead_dispatch(const fs::path& agents_home, const state::RegistryEntry& row,
                                                const std::string& node_id,
                                                const std::optional<std::string>& session_key) {
  events::EventEmitter emitter(accounting_journal(agents_home), "daemon");
  json_text::Json data = json_text::Json::object();
  data["unit_id"] = node_id;
  data["session_id"] = session_key.value_or(row.short_id);
  data["iteration"] = 0;
  data["exit_code"] = 1;
  data["short_id"] = row.short_id;
  data["reason"] = "agent-row-reaped-no-termination";
  auto r = emitter.emit("node_failed", data);
  if (!r) return r.error().message();
  return std::nullopt;
}

std::optional<std::string> restore_unaccounted_row(const fs::path& agents_home, const state::RegistryEntry& row) {
  auto restored = state::update_registry(agents_home / "registry.json", [&](state::Registry& reg) {
    for (const auto& r : reg.agents)
      if (r.name == row.name) return false;
    reg.agents.push_back(row);
    return true;
  });
  if (!restored) return restored.error().message();
  if (!*restored) return "could not restore " + row.name + ": a replacement row now owns that name";
  return std::nullopt;
}

}  // namespace jiv::row_safety
