#include "client/rpc/ask_route.h"

#include "drivers/codex_exec/codex_followup.h"
#include "drivers/jivane/jivane_harness.h"

namespace jiv::ask_route {

namespace {

std::string harness_of(const state::RegistryEntry& row) {
  return row.harness && !row.harness->empty() ? *row.harness : row.legacy_provider;
}

}  // namespace

bool daemon_answers(const state::Registry& registry, const json_text::Json& params, const std::string& name) {
  if (!params.is_object() || params.contains("provider")) return false;
  // The Claude, Codex, agy, zcode and OpenCode runners look the name up this way.
  const state::RegistryEntry* row = registry.find_name_or_full_session_id(name);
  if (!row || harness_of(*row) != "codex" || !codex_ask::is_codex_thread_target(registry, name)) return false;
  // The Gemini and native runners look it up their own ways, and may find another row.
  if (const auto* g = registry.find(name); g && harness_of(*g) == "gemini") return false;
  if (const auto* j = jivane_harness::ask_target_row(registry, name); j && harness_of(*j) == "jivane") return false;
  return true;
}

}  // namespace jiv::ask_route
