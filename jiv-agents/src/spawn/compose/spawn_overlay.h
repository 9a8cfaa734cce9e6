#pragma once
// The spawn-overlay resolver: one spawn decision per payload, selected by its
// `kind` (overlay defaults, fallback links, pane groups, vendors, Codex routes,
// team steps, the whole composition), and the door verb that prints it.

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::cli_args {
struct SpawnAxes;
}

namespace jiv::spawn_overlay {

using json_text::Json;

/// The answer of the resolution the payload's `kind` selects, or a one-line error text.
Result<Json, std::string> resolve(Json payload);

/// The door: reads the payload, prints the answer (exit 0) or the error (exit 2).
int run_spawn_overlay(std::span<const std::string> args);

/// Harness-keyed overlay defaults: a refusal, the effective axes and the args bundle.
Json resolve_overlay(const Json& payload);

/// Each element of an array as one token: strings as they are, other values as compact JSON.
std::vector<std::string> overlay_args(const Json& array);

/// The fallback table checked and its links normalised; failures are the `error` member.
Json resolve_fallback(const Json& payload);

/// A link's id ("{provider}/{choice}[@account]") and the spawn flags that select it.
std::pair<std::string, std::vector<std::string>> mint_link(const Json& link);

/// Whether a pane group can be honoured: {"inject": ["--tab", group]} or {"skipped": message}.
Json resolve_pane_group(const Json& payload);

/// The vendor a model name implies ("anthropic", "openai", "google", "zai", "deepseek").
std::optional<std::string> implied_vendor(const std::optional<std::string>& model);

/// The vendor of a spawn's lane, from its route, provider or harness.
std::optional<std::string> resolve_lane_vendor_by_lane(const cli_args::SpawnAxes& axes,
                                                       const std::optional<std::string>& harness,
                                                       const std::optional<std::string>& env_harness,
                                                       const std::optional<std::string>& argv_head);

/// The lane vendor where the model's own vendor outranks the harness.
std::optional<std::string> resolve_lane_vendor(const cli_args::SpawnAxes& axes,
                                               const std::optional<std::string>& harness,
                                               const std::optional<std::string>& env_harness,
                                               const std::optional<std::string>& argv_head);

/// Whether the model's vendor fits the lane: ok, warn or refuse, with the event to journal.
Result<Json, std::string> resolve_model_vendor(const Json& payload);

/// Whether a routed provider can carry a Codex spawn, with its config arguments and environment.
Json resolve_codex_route_kind(const Json& payload);

}  // namespace jiv::spawn_overlay
