#pragma once
// What both OpenCode drivers share: the outcome of a turn, the sender envelope,
// and the effort set as OpenCode's per-model "variant" in its own state file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "drivers/claude/ask_outcome.h"

namespace jiv::opencode_ask {

/// The outcome a turn hands its caller: stdout text, stderr text, exit code.
using AskOutcome = claude_ask::AskOutcome;

/// The model whose variant an effort sets when no model is given.
inline constexpr std::string_view kDefaultVariantModel = "zai-coding-plan/glm-5.3";

/// The prompt unchanged when its first word is a verb token, else "[from: {from}]\n\n{prompt}".
std::string opencode_envelope(std::string_view prompt, std::string_view from_name);

/// What a model's "variant" entry held before a write: its JSON text, or none when absent.
struct PriorVariant {
  std::optional<std::string> json;
};

/// Sets `variant` for `model` in $HOME/.local/state/opencode/model.json.
Result<PriorVariant, std::string> apply_opencode_variant(std::string_view model, std::string_view variant);

/// Sets `variant` for `model` in the model state at `path`, under its lock.
Result<PriorVariant, std::string> apply_opencode_variant_at(const std::filesystem::path& path, std::string_view model,
                                                            std::string_view variant);

/// Puts back what `prior` recorded for `model`, unless another writer changed the
/// entry away from `variant` since (their setting then stands).
Result<void, std::string> restore_opencode_variant_at(const std::filesystem::path& path, std::string_view model,
                                                      std::string_view variant, const PriorVariant& prior);

/// The model state path under HOME, or none without HOME.
std::optional<std::filesystem::path> opencode_model_state_path();

}  // namespace jiv::opencode_ask
