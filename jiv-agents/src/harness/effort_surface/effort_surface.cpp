/*
 * Turns a harness name and an effort into that harness's command-line tokens or a refusal text,
 * and decides whether the harness can start on a substrate. The spellings are fixed in code; the
 * packaged contract only picks between two refusal wordings and settles the thread substrates.
 * compat() joins both answers in one JSON object.
 */
#include "harness/effort_surface/effort_surface.h"

#include "drivers/claude/claude_ask.h"
#include "harness/capabilities/harness_capabilities.h"

namespace jiv::effort_surface {

namespace hc = harness_capabilities;

namespace {

// Gives a pointer into the contract's own map. Null covers both an unreadable contract and a
// missing row, so callers cannot tell the two apart.
const hc::HarnessCapabilities* packaged_row(std::string_view harness) {
  auto contract = hc::packaged_cache().get();
  if (!contract) return nullptr;
  const auto& rows = contract->get().harness;
  auto it = rows.find(std::string(harness));
  return it == rows.end() ? nullptr : &it->second;
}

Refusal no_surface(std::string_view harness) {
  return Refusal{"harness " + claude_ask::py_repr(harness) + " has no reasoning-effort surface; omit --effort"};
}

}  // namespace

bool is_declared(std::string_view harness) { return packaged_row(harness) != nullptr; }

std::string spawn_state(std::string_view harness) {
  const auto* row = packaged_row(harness);
  if (!row) return "unmeasured";
  auto it = row->features.find("spawn");
  return it == row->features.end() ? "unmeasured" : it->second.state;
}

// Names match exactly: codex with "high" gives -c and model_reasoning_effort=high, while "Claude"
// falls through to the last refusal. The empty check comes first, so even opencode, which adds no
// tokens, refuses an empty effort.
EffortAnswer effort_tokens(std::string_view harness, std::string_view effort) {
  using Tokens = std::vector<std::string>;
  if (effort.empty()) return Refusal{"--effort requires a value"};
  std::string e(effort);
  if (harness == "claude" || harness == "agy") return Tokens{"--effort", e};
  if (harness == "codex") return Tokens{"-c", "model_reasoning_effort=" + e};
  if (harness == "grok") return Tokens{"--reasoning-effort", e};
  if (harness == "pi") return Tokens{"--thinking", e};
  // OpenCode takes the effort through its model variant, so nothing is added here.
  if (harness == "opencode") return Tokens{};
  if (harness == "gemini") return no_surface(harness);
  if (harness == "cursor-agent")
    return Refusal{"harness 'cursor-agent' has no --effort flag; effort is encoded in the selected --model value"};
  // A harness with a row but no spelling above, such as zcode, is told to omit the flag; without a
  // row the last text applies.
  if (is_declared(harness)) return no_surface(harness);
  return Refusal{"--effort is not available for harness " + claude_ask::py_repr(harness) +
                 ": jiv has no capability row for it, so there is no measured mapping to the vendor's own flag "
                 "spelling. Pass the vendor's own flag after '--' instead."};
}

bool substrate_compatible(std::string_view substrate, std::string_view harness) {
  if (substrate == "pane" || substrate == "headless") return true;
  if (substrate != "thread" && substrate != "bg") return false;
  // With no row, or no readable contract, claude alone still counts as able to use thread and bg.
  if (!is_declared(harness)) return harness == "claude";
  return spawn_state(harness) == "native";
}

json_text::Json compat(const json_text::Json& request) {
  using json_text::Json;
  // A member of another type counts as missing, so "substrate": 3 adds nothing to the answer.
  auto text_member = [&](const char* key) -> const Json* {
    if (!request.is_object()) return nullptr;
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? &*it : nullptr;
  };
  std::string harness;
  if (const Json* h = text_member("harness")) harness = h->get<std::string>();
  Json out = Json::object();
  if (const Json* effort = text_member("effort")) {
    auto answer = effort_tokens(harness, effort->get<std::string>());
    Json e = Json::object();
    if (const auto* tokens = std::get_if<std::vector<std::string>>(&answer))
      e["tokens"] = *tokens;
    else
      e["refusal"] = std::get<Refusal>(answer).text;
    out["effort"] = std::move(e);
  }
  if (const Json* substrate = text_member("substrate"))
    out["substrate"] = Json{{"compatible", substrate_compatible(substrate->get<std::string>(), harness)}};
  return out;
}

}  // namespace jiv::effort_surface
