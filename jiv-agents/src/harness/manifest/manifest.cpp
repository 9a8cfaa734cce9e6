// The built-in readiness manifests, reduced to what the harness contract checks:
// each rule's id and state, in evaluation order (highest priority first).

#include "harness/manifest/manifest.h"

#include <utility>

namespace jiv::manifest {
namespace {

struct Builtin {
  std::string_view harness;
  uint32_t min_engine_version;
  std::vector<std::pair<std::string_view, std::string_view>> rules;
};

const std::vector<Builtin>& builtins() {
  static const std::vector<Builtin> table = {
      {"claude",
       0,
       {{"osc_title_working", "working"},
        {"composer_working", "working"},
        {"transcript_viewer", "idle"},
        {"live_blocked_form", "blocked"},
        {"permission_prompt", "blocked"},
        {"live_prompt_box", "idle"},
        {"osc_title_idle", "idle"}}},
      {"codex",
       0,
       {{"approval_prompt", "blocked"},
        {"trust_prompt", "blocked"},
        {"auth_wall", "blocked"},
        {"busy", "working"},
        {"idle_prompt", "idle"}}},
      {"gemini",
       0,
       {{"trust_prompt", "blocked"}, {"auth_wall", "blocked"}, {"busy", "working"}, {"idle_prompt", "idle"}}},
      {"agy", 0, {{"auth_wall", "blocked"}, {"busy", "working"}, {"idle_prompt", "idle"}}},
      {"opencode",
       1,
       {{"permission_required", "blocked"},
        {"interrupt_hint_working", "working"},
        {"progress_bar_working", "working"}}},
      {"pi", 1, {{"working_spinner", "working"}, {"idle_status_bar", "idle"}}},
      {"cursor-agent", 1, {{"idle_plan_build", "idle"}}},
      {"grok", 1, {{"waiting_for_response_working", "working"}, {"idle_status_bar", "idle"}}},
      // Comments-only documents: they exist so that every contract harness has a
      // manifest, and they never match.
      {"zcode", 0, {}},
      {"jivane", 0, {}},
  };
  return table;
}

}  // namespace

Result<std::optional<Manifest>, ManifestError> load_manifest(std::string_view harness) {
  for (const auto& b : builtins()) {
    if (b.harness != harness) continue;
    Manifest m;
    m.min_engine_version = b.min_engine_version;
    for (const auto& [id, state] : b.rules) m.rules.push_back({std::string(id), std::string(state)});
    return std::optional<Manifest>(std::move(m));
  }
  return std::optional<Manifest>();
}

}  // namespace jiv::manifest
